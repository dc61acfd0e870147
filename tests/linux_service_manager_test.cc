// SPDX-License-Identifier: MIT
// What the Linux machine tells systemd, received by a datagram socket of the
// test's own in systemd's place: one datagram of the state's bytes, to a
// path or an abstract name, and nothing where NOTIFY_SOCKET names no socket
// it can speak to or a host call fails.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host/linux/service_manager.h"
#include "tests/host_call_faults.h"

namespace {

// A bound datagram socket, as systemd's notification socket is.
class Receiver {
 public:
  // name: a path, or "@..." for an abstract name.
  explicit Receiver(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~Receiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The next datagram waiting, or "(none)".
  std::string Next() const {
    char buffer[256];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? "(none)" : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/velmorand-notify-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  void TearDown() override {
    ::unlink((folder_ + "/notify").c_str());
    ::rmdir(folder_.c_str());
    ::unsetenv("NOTIFY_SOCKET");
  }
  std::string folder_;
};

TEST_F(ServiceNotify, EachStateIsOneDatagramToAPathOrAnAbstractSocket) {
  for (const std::string& name :
       {folder_ + "/notify", "@velmorand-notify-test-" + std::to_string(getpid())}) {
    SCOPED_TRACE(name);
    Receiver systemd(name);
    ASSERT_TRUE(systemd.bound()) << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    linux_service::TellReady();
    linux_service::TellStopping();
    EXPECT_EQ(systemd.Next(), "READY=1");
    EXPECT_EQ(systemd.Next(), "STOPPING=1");
    EXPECT_EQ(systemd.Next(), "(none)");
  }
}

TEST_F(ServiceNotify, NothingIsSentWhereTheVariableNamesNoSocketItCanSpeakTo) {
  Receiver systemd(folder_ + "/notify");
  ASSERT_TRUE(systemd.bound()) << std::strerror(errno);
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(linux_service::Notify("READY=1"));
  const std::string names[] = {
      "",                               // empty
      "@",                              // an abstract socket without a name
      "notify",                         // relative: not a form of the protocol
      "vsock:2:1234",                   // a form the daemon does not speak
      folder_ + "/absent",              // nobody listens there
      "/" + std::string(200, 'x'),      // longer than a socket's name can be
      "@velmorand-notify-test-nobody",  // no such abstract socket
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_FALSE(linux_service::Notify("READY=1"));
  }
  EXPECT_EQ(systemd.Next(), "(none)");
}

TEST_F(ServiceNotify, AFailedHostCallSendsNothingAndTheNextStateGoesOut) {
  std::string name = folder_ + "/notify";
  Receiver systemd(name);
  ASSERT_TRUE(systemd.bound()) << std::strerror(errno);
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  for (const char* call : {"socket", "connect", "send"}) {
    SCOPED_TRACE(call);
    {
      HostCallFaults faults({{call, 1, EACCES}});
      EXPECT_FALSE(linux_service::Notify("READY=1"));
    }
    EXPECT_EQ(systemd.Next(), "(none)");
    EXPECT_TRUE(linux_service::Notify("STOPPING=1"));
    EXPECT_EQ(systemd.Next(), "STOPPING=1");
  }
}

}  // namespace

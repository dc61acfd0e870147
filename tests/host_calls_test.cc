// SPDX-License-Identifier: MIT
// The host calls' faults by path: each use is found by the path it acts on,
// whether named, reached below a folder, held open or held as
// /proc/self/fd/N; a use that does not fail leaves errno alone.
#include "platform/host/instruments/host_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "tests/harness.h"
#include "tests/host_call_faults.h"

namespace {

// Builds a scratch folder with two one-byte files, a and b, then checks which uses of the host
// calls a set of fault rows makes fail, and with what errno. The fixture's own set-up and clean-up
// go through the plain system calls and stay out of the rows' counts. The rows last as long as the
// HostCallFaults object in a test's body, so they are gone before TearDown runs.
class HostCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal, since mkdtemp writes the chosen name over the X's.
    char folder[] = "/tmp/velmorand-host-calls-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    for (const char* name : {"/a", "/b"}) std::ofstream(folder_ + name) << "x";
    dir_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_, 0);
  }
  void TearDown() override {
    ::close(dir_);
    for (const char* name : {"/a", "/b"}) ::unlink((folder_ + name).c_str());
    ::rmdir(folder_.c_str());
  }

  // The errno of the use, 0 where it did not fail.
  static int ErrorOf(const std::function<int()>& use) {
    // Cleared first, so that a negative result which set no errno reads as 0, not as an earlier
    // call's error.
    errno = 0;
    return use() < 0 ? errno : 0;
  }

  std::string folder_;
  int dir_ = -1;
};

TEST_F(HostCalls, AFaultByPathFailsOnlyTheUsesOfThatPath) {
  // Some of its paths name a held descriptor through /proc/self/fd.
  SKIP_IF_MISSING(MissingProc());
  struct Case {
    const char* what;
    std::function<int(const std::string& folder, int dir, const char* name)> use;
  };
  const Case cases[] = {
      {"open by path",
       [](const std::string& folder, int, const char* name) {
         int fd = host::open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
         if (fd >= 0) ::close(fd);
         return fd;
       }},
      {"open below a folder",
       [](const std::string&, int dir, const char* name) {
         int fd = host::openat(dir, name, O_RDONLY | O_CLOEXEC);
         if (fd >= 0) ::close(fd);
         return fd;
       }},
      {"a stat of a held file",
       [](const std::string& folder, int, const char* name) {
         // Opened by the plain call, so that the stat is the one use here that a row can meet.
         int fd = ::open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
         struct stat st;
         int result = host::fstat(fd, &st);
         ::close(fd);
         return result;
       }},
      {"a stat of a held file by /proc/self/fd",
       [](const std::string& folder, int, const char* name) {
         int fd = ::open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
         struct stat st;
         int result = host::stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &st);
         ::close(fd);
         return result;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The label picks the row's call: "open" also stands for openat, and "stat" for fstat.
    const char* call = std::string(c.what).starts_with("open") ? "open" : "stat";
    // One failure from the first match on: b's first use is seen as 1 and fails, its second as 2,
    // past the row's end. The uses of a do not match and leave the count alone. Each case gets new
    // rows, counting from 0.
    HostCallFaults faults({{call, "*/b", EACCES}});
    auto use = [&](const char* name) { return ErrorOf([&] { return c.use(folder_, dir_, name); }); };
    EXPECT_EQ(use("a"), 0);
    EXPECT_EQ(use("b"), EACCES);
    EXPECT_EQ(use("a"), 0);
    EXPECT_EQ(use("b"), 0) << "one use fails, as the row says";
  }
}

TEST_F(HostCalls, ARowCountsTheUsesOfItsPathAndLeavesErrnoAlone) {
  // Of b's four stats below, the second and third fail; fstatat counts in the same row as stat.
  // The other row has no path, so the open of a is its first use and the open of b its second,
  // which fails.
  HostCallFaults faults({{"stat", "*/b", EIO, 2, 2}, {"open", 2, ENOENT}});
  struct stat st;
  std::string a = folder_ + "/a";
  std::string b = folder_ + "/b";
  // A value that neither row sets, so that any change to it shows.
  errno = EXDEV;
  EXPECT_EQ(host::stat(b.c_str(), &st), 0);
  EXPECT_EQ(errno, EXDEV) << "a use that does not fail keeps errno";
  EXPECT_EQ(host::stat(a.c_str(), &st), 0);
  EXPECT_EQ(ErrorOf([&] { return host::stat(b.c_str(), &st); }), EIO);
  EXPECT_EQ(ErrorOf([&] { return host::fstatat(dir_, "b", &st, 0); }), EIO);
  EXPECT_EQ(host::stat(b.c_str(), &st), 0);
  // By count: every open counts, whatever its path.
  int fd = host::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(ErrorOf([&] { return host::open(b.c_str(), O_RDONLY | O_CLOEXEC); }), ENOENT);
}

}  // namespace

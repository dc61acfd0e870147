// Standard output under a service manager: on the stream that
// JOURNAL_STREAM names each message leaves at once, as on a console; on any
// other pipe or socket it waits for a full block or for the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/expected_output.h"
#include "tests/harness.h"

namespace {

struct JournalCase {
  const char* name;
  bool socket;         // a stream socket, as the journal connects; else a pipe
  const char* naming;  // JOURNAL_STREAM: "self" for the daemon's own stream, "other", or none
  bool lineBuffered;
};

class Journal : public testing::TestWithParam<JournalCase> {};

// Everything readable from fd within a short look.
std::string ReadWhatIsThere(int fd) {
  std::string bytes;
  pollfd fds[1] = {{fd, POLLIN, 0}};
  while (poll(fds, 1, 200) == 1 && (fds[0].revents & POLLIN) != 0) {
    char chunk[512];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

TEST_P(Journal, ShowsEachMessageAtOnceOnlyOnTheJournalsOwnStream) {
  const JournalCase& c = GetParam();
  SimMachine machine;
  int ends[2];
  ASSERT_EQ(c.socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : pipe2(ends, O_CLOEXEC), 0);
  int reader = ends[0];
  int writer = ends[1];
  struct stat info {};
  bool other = c.naming != nullptr && std::string(c.naming) == "other";
  ASSERT_EQ(fstat(other ? reader : writer, &info), 0);
  std::string journal = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(writer, 1);
    setenv("OS2_MACHINE", machine.folder().c_str(), 1);
    if (c.naming != nullptr) {
      setenv("JOURNAL_STREAM", journal.c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    execl(VELMORAND_BINARY, "velmorand.exe", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(writer);
  ASSERT_TRUE(WaitUntilWaiting(machine));
  std::string early = ReadWhatIsThere(reader);
  EXPECT_EQ(early, c.lineBuffered ? kBanner + kStarted : "");

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(early + DrainFd(reader), kBanner + kStarted + kTerminating);
  close(reader);
}

INSTANTIATE_TEST_SUITE_P(Streams, Journal,
                         testing::Values(JournalCase{"JournalSocket", true, "self", true},
                                         JournalCase{"SocketNamedForAnother", true, "other", false},
                                         JournalCase{"PlainSocket", true, nullptr, false},
                                         JournalCase{"PlainPipe", false, nullptr, false}),
                         [](const testing::TestParamInfo<JournalCase>& p) { return p.param.name; });

}  // namespace

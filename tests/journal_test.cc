// SPDX-License-Identifier: MIT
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
#include <vector>

#include "tests/expected_output.h"
#include "tests/harness.h"

namespace {

// Starts the daemon with its output on a pipe or socket whose other end the test reads, and
// compares the bytes that arrive with the expected text. The first suite reads twice, while the
// daemon waits and after it has ended, to tell output sent at once from output held back. The
// second puts standard error on the same stream, reads it to the end and checks which lines carry
// "<3>". Both build JOURNAL_STREAM from what fstat says of a stream's end, and both close the
// parent's writing end before draining, as the reader would otherwise see no end of file.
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
  // The 200 ms start again for each chunk, so this returns once the stream has been silent that
  // long. It cannot wait for end of file, because the daemon still holds the stream open.
  while (poll(fds, 1, 200) == 1 && (fds[0].revents & POLLIN) != 0) {
    char chunk[512];
    ssize_t n = read(fd, chunk, sizeof chunk);
    // A closed stream can keep reporting POLLIN with nothing to read; without this the loop would
    // not end.
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

TEST_P(Journal, ShowsEachMessageAtOnceOnlyOnTheJournalsOwnStream) {
  const JournalCase& c = GetParam();
  SimMachine machine;
  int ends[2];
  // Both kinds fill ends so that [0] can be read and [1] written. Both ends are close-on-exec: the
  // daemon keeps only the copy that dup2 puts at 1, which does not inherit that flag.
  ASSERT_EQ(c.socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : pipe2(ends, O_CLOEXEC), 0);
  int reader = ends[0];
  int writer = ends[1];
  struct stat info {};
  bool other = c.naming != nullptr && std::string(c.naming) == "other";
  // The two ends of a socket pair are separate sockets with inodes of their own, so the reader's
  // numbers name a real socket that is not the daemon's output.
  ASSERT_EQ(fstat(other ? reader : writer, &info), 0);
  // Device and inode in decimal with a colon between, the form in which systemd sets
  // JOURNAL_STREAM.
  std::string journal = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);

  StartReport report;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(writer, 1);
    setenv("OS2_MACHINE", machine.folder().c_str(), 1);
    if (c.naming != nullptr) {
      setenv("JOURNAL_STREAM", journal.c_str(), 1);
    } else {
      // The test may itself run under a service manager, whose value the daemon would inherit.
      unsetenv("JOURNAL_STREAM");
    }
    execl(VELMORAND_BINARY, "velmorand.exe", static_cast<char*>(nullptr));
    // Reached only when execl fails, as it does not return otherwise.
    report.Failed();
  }
  report.Check(pid, VELMORAND_BINARY);
  close(writer);
  // The look at the stream comes only after this: an empty stream then means that the messages are
  // held back, not that the daemon has yet to write them.
  ASSERT_TRUE(WaitUntilWaiting(machine));
  std::string early = ReadWhatIsThere(reader);
  EXPECT_EQ(early, c.lineBuffered ? kBanner + kStarted : "");

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The two reads together must give the whole output in either mode, so nothing is lost or
  // written twice, whenever it left.
  EXPECT_EQ(early + DrainFd(reader), kBanner + kStarted + kTerminating);
  close(reader);
}

// Only the first case expects early output: being a socket is not enough, nor is a JOURNAL_STREAM
// that names another socket.
INSTANTIATE_TEST_SUITE_P(Streams, Journal,
                         testing::Values(JournalCase{"JournalSocket", true, "self", true},
                                         JournalCase{"SocketNamedForAnother", true, "other", false},
                                         JournalCase{"PlainSocket", true, nullptr, false},
                                         JournalCase{"PlainPipe", false, nullptr, false}),
                         [](const testing::TestParamInfo<JournalCase>& p) { return p.param.name; });

// Standard output and standard error on one stream, as a service manager
// connects both. Error lines on standard error get journald's priority
// prefix there, and only there; nothing else changes by a byte (off the
// journal standard output waits for the end).
struct PriorityCase {
  const char* name;
  bool journal;  // JOURNAL_STREAM names the stream
  // Simulator commands run before the daemon starts; with none, the machine's state is made
  // unreadable instead, so that start-up fails.
  std::vector<std::vector<std::string>> before;
  std::vector<std::string> args;
  bool runs;  // the daemon starts and waits; else it ends at start-up
  // The whole stream in order of arrival, with FOLDER standing for the machine's folder.
  std::string bytes;
};

class ErrorPriority : public testing::TestWithParam<PriorityCase> {};

TEST_P(ErrorPriority, MarksOnlyErrorLinesAndOnlyOnTheJournal) {
  const PriorityCase& c = GetParam();
  SimMachine machine;
  for (const auto& command : c.before) ASSERT_EQ(machine.Sim(command), 0);
  if (c.before.empty()) WriteFile(machine.folder() + "/state", "no machine\n");
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  struct stat info {};
  ASSERT_EQ(fstat(ends[1], &info), 0);
  std::string journal = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  StartReport report;
  pid_t pid = fork();
  if (pid == 0) {
    // Both descriptors share one socket, so the bytes read show the order in which the two outputs
    // were really sent.
    dup2(ends[1], 1);
    dup2(ends[1], 2);
    setenv("OS2_MACHINE", machine.folder().c_str(), 1);
    setenv("COMSPEC", INTERPRETER_BINARY, 1);
    if (c.journal) {
      setenv("JOURNAL_STREAM", journal.c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    // execv takes pointers to non-const char and needs the closing null; the strings belong to
    // c.args, which outlives the call.
    std::vector<char*> argv = {const_cast<char*>("velmorand.exe")};
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VELMORAND_BINARY, argv.data());
    report.Failed();
  }
  report.Check(pid, VELMORAND_BINARY);
  close(ends[1]);
  if (c.runs) {
    // A signal sent before the daemon waits could cut off the output that the case expects.
    ASSERT_TRUE(WaitUntilWaiting(machine));
    kill(pid, SIGTERM);
  }
  // Drained before waitpid, so that a daemon with much to write cannot block on a full socket
  // while the test waits for its end.
  std::string bytes = DrainFd(ends[0]);
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.runs ? 0 : 1));
  std::string expected = c.bytes;
  // The search starts over after each replacement, so it ends only if the folder's own path does
  // not contain FOLDER.
  for (std::size_t at; (at = expected.find("FOLDER")) != std::string::npos;) {
    expected.replace(at, 6, machine.folder());
  }
  EXPECT_EQ(bytes, expected);
}

// Begins with the program's name, not with ERROR:, and is expected without a prefix even on the
// journal.
const std::string kNoMachine = "velmorand: FOLDER/state: state line 1: not a machine state\r\n";
const std::string kLvmError = "ERROR: Rediscover_PRMs returned 5\r\n";
// The 5 given here is the code that kLvmError shows; the stick at E is still expected to be added.
const std::vector<std::vector<std::string>> kLvmFails = {{"fail", "Rediscover_PRMs", "5"},
                                                         {"plug", "stick", "E"}};
// The disk check's error line takes the message path, to standard output.
const std::vector<std::vector<std::string>> kCheckFails = {{"fail", "chkdsk", "3"}, {"plug", "stick", "E!"}};

// Off the journal kLvmError comes before the banner, since standard error leaves at once while
// standard output waits for the end. On the journal it stands where it happened, after
// kRefreshing. The disk check's error is on standard output and keeps its place either way; only
// its prefix differs.
INSTANTIATE_TEST_SUITE_P(
    Lines, ErrorPriority,
    testing::Values(PriorityCase{"ErrorLineInAPass",
                                 true,
                                 kLvmFails,
                                 {"-s", "-n"},
                                 true,
                                 kBanner + kRefreshing + "<3>" + kLvmError + Added('E') + kStarted +
                                     kTerminating},
                    PriorityCase{"ErrorLineInAPassOffTheJournal",
                                 false,
                                 kLvmFails,
                                 {"-s", "-n"},
                                 true,
                                 kLvmError + kBanner + kRefreshing + Added('E') + kStarted + kTerminating},
                    PriorityCase{"CheckErrorLineOnStandardOutput",
                                 true,
                                 kCheckFails,
                                 {"-s", "-n", "-c"},
                                 true,
                                 kBanner + kRefreshing + Added('E') + Checking('E') + "<3>" +
                                     CheckFailed('E', 3) + kStarted + kTerminating},
                    PriorityCase{"CheckErrorLineOffTheJournal",
                                 false,
                                 kCheckFails,
                                 {"-s", "-n", "-c"},
                                 true,
                                 kBanner + kRefreshing + Added('E') + Checking('E') + CheckFailed('E', 3) +
                                     kStarted + kTerminating},
                    PriorityCase{"LastErrorLineWithoutItsLineFeed",
                                 true,
                                 {},
                                 {},
                                 false,
                                 kNoMachine + "<3>ERROR: can`t query number devices, rc=13"},
                    PriorityCase{"LastErrorLineOffTheJournal",
                                 false,
                                 {},
                                 {},
                                 false,
                                 kNoMachine + "ERROR: can`t query number devices, rc=13"}),
    [](const testing::TestParamInfo<PriorityCase>& p) { return p.param.name; });

}  // namespace

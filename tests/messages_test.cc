// SPDX-License-Identifier: MIT
// The message path, called in-process: the log file, the pipe-name rule,
// pipes with and without readers, and every silent failure of the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "messages/log_message.h"
#include "tests/harness.h"

namespace {

// The case's own machine, whose pipe folder the pipe names lead to.
const std::string& MachineFolder() {
  // Without this, a write to a FIFO or socket whose reader has gone would kill the test process
  // instead of returning an error.
  signal(SIGPIPE, SIG_IGN);  // as the daemon's process start-up does
  return InProcessMachineFolder();
}

std::string PipeFolder() {
  return MachineFolder() + "/pipes";
}

// LogMessage with standard output and standard error caught.
CapturedHandles LogCaught(const char* text, const char* logName) {
  // Called for its side effect, the ignored SIGPIPE, so that a test which never asks for a folder
  // has it in place before the message goes out.
  MachineFolder();
  return CaptureStandardHandles([&] { LogMessage(text, logName); });
}

// gtest builds a new fixture for each case, so each gets an empty folder of its own and no log
// carries over to the next.
class LogFile : public testing::Test {
 protected:
  void SetUp() override { folder_ = MakeTempFolder(); }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string folder_;
};

TEST_F(LogFile, NewFileHoldsTheMessageWithCrLf) {
  std::string log = folder_ + "/out.log";
  CapturedHandles caught = LogCaught("Refreshing LVM.\n", log.c_str());
  EXPECT_EQ(ReadFile(log), "Refreshing LVM.\r\n");
  // "Refreshing LVM." is 15 bytes and CR LF adds 2. The size pins that the line feed became one
  // pair and that no terminating NUL was written.
  EXPECT_EQ(ReadFile(log).size(), 17u);
  EXPECT_EQ(caught.out, "Refreshing LVM.\r\n");
  EXPECT_EQ(caught.err, "");
}

TEST_F(LogFile, KeepsEarlierContentsAndIsCreatedAnewWhenDeleted) {
  std::string log = folder_ + "/out.log";
  WriteFile(log, "earlier run\r\n");
  LogCaught("Device E:\\ added.\n", log.c_str());
  EXPECT_EQ(ReadFile(log), "earlier run\r\nDevice E:\\ added.\r\n");
  // The second message must open the log by name again. A descriptor kept from the first would
  // still write to the deleted file, and nothing would appear under the name.
  std::filesystem::remove(log);
  LogCaught("Refreshing LVM.\n", log.c_str());
  EXPECT_EQ(ReadFile(log), "Refreshing LVM.\r\n");
}

TEST_F(LogFile, NoNameTouchesNoFile) {
  CapturedHandles caught = LogCaught("Refreshing LVM.\n", nullptr);
  EXPECT_EQ(caught.out, "Refreshing LVM.\r\n");
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

// A privileged process follows a symbolic link on the way to its log only
// when root or its own user owns the link: in a folder anyone may write to,
// another user's link would aim the appends at any file of the system.
struct LinkCase {
  const char* name;
  const char* logName;  // below the fixture's folder
  bool usersLinks;      // the links are another user's; else root's
  bool reaches;         // the message lands in target/log
};

// WithParamInterface rather than TestWithParam, because LogFile already derives from testing::Test
// and a second Test base would make the fixture ambiguous.
class LogLink : public LogFile, public testing::WithParamInterface<LinkCase> {};

TEST_P(LogLink, IsFollowedOnlyWhenRootOrTheProcessOwnsIt) {
  const LinkCase& c = GetParam();
  // Only root can give the links to another user, and only links made by a root process are root's
  // in the other half of the table.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string shared = folder_ + "/shared";
  std::string target = folder_ + "/target";
  std::filesystem::create_directories(shared);
  std::filesystem::create_directories(target);
  // Set explicitly because the umask trims the mode that create_directories gives. The folder ends
  // up writable by everyone, with the sticky bit.
  chmod(shared.c_str(), 01777);
  WriteFile(target + "/log", "kept\r\n");
  std::filesystem::create_symlink(target + "/log", shared + "/log");
  std::filesystem::create_symlink(target + "/missing", shared + "/dangling");
  std::filesystem::create_directory_symlink(target, shared + "/folder");
  std::filesystem::create_symlink("log", shared + "/relative");
  // Following chain takes three links: chain to relative, relative to log, and log to target/log.
  // The middle one has a relative target, resolved against the folder that holds it.
  std::filesystem::create_symlink(shared + "/relative", shared + "/chain");
  for (const char* link : {"log", "dangling", "folder", "relative", "chain"}) {
    if (c.usersLinks) {
      // lchown changes the link itself. chown would follow it, changing the owner of the target
      // and failing on the dangling link. The target stays root's, so only the links' owner varies
      // between cases.
      ASSERT_EQ(lchown((shared + "/" + link).c_str(), 65534, 65534), 0);
    }
  }
  std::string logName = folder_ + "/" + c.logName;
  CapturedHandles caught = LogCaught("Refreshing LVM.\n", logName.c_str());
  EXPECT_EQ(caught.out, "Refreshing LVM.\r\n");
  EXPECT_EQ(caught.err, "");
  std::string expected = c.reaches ? "kept\r\nRefreshing LVM.\r\n" : "kept\r\n";
  // Following the dangling link would create target/missing and leave target/log alone, so here
  // the file's existence is the evidence, not the contents of the log.
  if (std::string(c.logName) == "shared/dangling") {
    EXPECT_EQ(std::filesystem::exists(target + "/missing"), c.reaches);
  } else {
    EXPECT_EQ(ReadFile(target + "/log"), expected);
  }
}

// Four paths run under both owners with opposite results. DotsOnTheWay resolves to target/log
// without crossing a link, so it must get through even though the links lying in shared belong to
// another user.
INSTANTIATE_TEST_SUITE_P(Owners, LogLink,
                         testing::Values(LinkCase{"UsersLinkToAFile", "shared/log", true, false},
                                         LinkCase{"UsersLinkToNoFile", "shared/dangling", true, false},
                                         LinkCase{"UsersLinkToAFolder", "shared/folder/log", true, false},
                                         LinkCase{"UsersChainOfLinks", "shared/chain", true, false},
                                         LinkCase{"RootsLinkToAFile", "shared/log", false, true},
                                         LinkCase{"RootsLinkToNoFile", "shared/dangling", false, true},
                                         LinkCase{"RootsLinkToAFolder", "shared/folder/log", false, true},
                                         LinkCase{"RootsChainOfLinks", "shared/chain", false, true},
                                         LinkCase{"DotsOnTheWay", "shared/../target/./log", true, true}),
                         [](const testing::TestParamInfo<LinkCase>& p) { return p.param.name; });

// Letter case is ignored but the backslashes are exact: "\PIPE" is one character short, and a
// forward slash in either place makes it no pipe. "\PIPE\..\x" still counts as a pipe name, since
// this rule looks only at the prefix and not at where the rest leads.
TEST(PipeNameRule, DecidesTheKindFromTheFirstSixCharacters) {
  struct Case {
    const char* name;
    bool pipe;
  } cases[] = {
      {"\\PIPE\\velmo", true}, {"\\pipe\\velmo", true}, {"\\PiPe\\x", true},
      {"\\PIPE\\", true},      {"/PIPE/velmo", false},  {"\\PIPE/velmo", false},
      {"\\PIPEvelmo", false},  {"\\PIPE", false},       {"", false},
      {"PIPE\\x", false},      {"\\\\PIPE\\x", false},  {"\\P\xC9PE\\x", false},
      {"\\PIPE\\..\\x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPipeName(c.name), c.pipe) << '"' << c.name << '"';
}

// A log that cannot take the message: the console still gets it, nothing is
// reported, nothing blocks.
TEST(LogFailure, IsSilentAndTheConsoleStillGetsTheMessage) {
  std::string folder = MakeTempFolder();
  std::filesystem::create_directories(PipeFolder() + "/inner");
  // A blocking open for writing would wait here for a reader that never comes and hang the test.
  mkfifo((PipeFolder() + "/noreader").c_str(), 0600);
  WriteFile(PipeFolder() + "/regular", "");
  WriteFile(MachineFolder() + "/outside", "");
  std::filesystem::create_symlink(MachineFolder() + "/outside", PipeFolder() + "/link");
  std::filesystem::create_directory_symlink(MachineFolder(), PipeFolder() + "/dirlink");
  // The names fail at different stages: /dev/full opens but refuses the write with ENOSPC, while
  // 5000 characters exceed the limit for a file name. Four of them lead to the file outside the
  // pipe folder, by a link, a linked folder or "..".
  const std::string names[] = {
      "",
      folder + "/missing/out.log",
      folder,
      "/dev/full",
      "\\PIPE\\",
      "\\PIPE\\absent",
      "\\PIPE\\noreader",
      "\\PIPE\\regular",
      "\\PIPE\\link",
      "\\PIPE\\inner",
      "\\PIPE\\..\\outside",
      "\\PIPE\\dirlink\\outside",
      "\\PIPE\\inner\\..\\..\\outside",
      std::string("\\PIPE\\") + std::string(5000, 'x'),
  };
  for (const std::string& name : names) {
    CapturedHandles caught = LogCaught("Refreshing LVM.\n", name.c_str());
    EXPECT_EQ(caught.out, "Refreshing LVM.\r\n") << name;
    EXPECT_EQ(caught.err, "") << name;
  }
  // The console output cannot show a stray write, so the two files that a wrongly accepted name
  // would reach are checked for still being empty.
  EXPECT_EQ(ReadFile(PipeFolder() + "/regular"), "");
  EXPECT_EQ(ReadFile(MachineFolder() + "/outside"), "");
  std::filesystem::remove_all(folder);
}

TEST(LogPipe, FifoReaderGetsEachMessageWhole) {
  std::string path = PipeFolder() + "/fifo";
  MachineFolder();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // The reader comes first, since a non-blocking open for writing fails on a FIFO without one.
  // O_NONBLOCK lets this open return before there is a writer.
  int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  LogCaught("Refreshing LVM.\n", "\\pipe\\fifo");
  LogCaught("Device E:\\ added.\n", "\\PIPE\\fifo");
  char bytes[256];
  ssize_t got = read(reader, bytes, sizeof bytes);
  // A failed read returns -1, which cast to size_t would be a huge length, so it counts as zero
  // bytes.
  EXPECT_EQ(std::string(bytes, got > 0 ? static_cast<std::size_t>(got) : 0),
            "Refreshing LVM.\r\nDevice E:\\ added.\r\n");
  close(reader);
  unlink(path.c_str());
}

TEST(LogPipe, FullFifoLosesTheMessageWithoutBlocking) {
  std::string path = PipeFolder() + "/full";
  MachineFolder();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  int filler = open(path.c_str(), O_WRONLY | O_NONBLOCK);
  char junk[4096] = {};
  // Ends when a write fails because the FIFO is full. Nothing reads from it, so it is still full
  // when the message comes, and a blocking write would hang this thread.
  while (write(filler, junk, sizeof junk) > 0) {
  }
  CapturedHandles caught = LogCaught("Refreshing LVM.\n", "\\PIPE\\full");
  EXPECT_EQ(caught.out, "Refreshing LVM.\r\n");
  close(filler);
  close(reader);
  unlink(path.c_str());
}

TEST(LogPipe, SocketReaderGetsEveryMessageOverAConnectionOfItsOwn) {
  // A socket is connected through /proc/self/fd, below its checked folder.
  SKIP_IF_MISSING(MissingProc());
  std::string path = PipeFolder() + "/sock";
  int listener = ListenAt(path);
  ASSERT_GE(listener, 0);
  LogCaught("Refreshing LVM.\n", "\\PIPE\\sock");
  LogCaught("Device E:\\ added.\n", "\\PIPE\\sock");
  // Both connections have waited in the listener's queue and are accepted in the order they were
  // made. Had the two messages shared one connection, the second accept would block.
  int first = accept(listener, nullptr, nullptr);
  int second = accept(listener, nullptr, nullptr);
  EXPECT_EQ(DrainFd(first), "Refreshing LVM.\r\n");
  EXPECT_EQ(DrainFd(second), "Device E:\\ added.\r\n");
  for (int fd : {first, second, listener}) close(fd);
  unlink(path.c_str());
}

TEST(LogPipe, ReaderThatGoesAwayCostsOnlyTheMessage) {
  SKIP_IF_MISSING(MissingProc());
  std::string path = PipeFolder() + "/gone";
  int listener = ListenAt(path);
  ASSERT_GE(listener, 0);
  // The close may fall before or after the message is written, so the test makes no claim about
  // delivery, only about the console output.
  std::thread reader([listener] {
    int connection = accept(listener, nullptr, nullptr);
    close(connection);  // before reading anything
  });
  CapturedHandles caught = LogCaught("Refreshing LVM.\n", "\\PIPE\\gone");
  // Joined before the listener is closed, so that the thread's accept never works on a closed
  // descriptor.
  reader.join();
  close(listener);  // a socket file with nobody listening: refused
  CapturedHandles refused = LogCaught("Refreshing LVM.\n", "\\PIPE\\gone");
  EXPECT_EQ(caught.out + refused.out, "Refreshing LVM.\r\nRefreshing LVM.\r\n");
  EXPECT_EQ(caught.err + refused.err, "");
  unlink(path.c_str());
}

}  // namespace

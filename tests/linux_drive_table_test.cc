// SPDX-License-Identifier: MIT
// The drive table and its locks against a local user: a lock the user
// held before locks were root's alone, and what is not a file of ours at a
// table's name. Needs root and /dev/loop-control; skips without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/linux/volumes/drive_table.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/linux_hardening_machine.h"

namespace {

namespace fs = std::filesystem;

class LinuxDriveTable : public LinuxHardeningMachine {};

TEST_F(LinuxDriveTable, AUserCannotHoldTheLocksNorKeepAnOldLockHeld) {
  PlugDirtyStick();
  // The user holds each lock as it was before locks were root's alone: 0644,
  // opened by the user while it could be and held for as long as it likes.
  int toUser[2];
  int ready[2];
  ASSERT_EQ(pipe(toUser), 0);
  ASSERT_EQ(pipe(ready), 0);
  for (const char* name : {"lock", "daemon.lock"}) {
    std::string path = folders_.run + "/" + name;
    std::ofstream(path) << "";
    fs::permissions(path, fs::perms(0644));
  }
  pid_t holder = fork();
  if (holder == 0) {
    if (!BecomeUser(kUser)) _exit(99);
    for (const char* name : {"lock", "daemon.lock"}) {
      int fd = open((folders_.run + "/" + name).c_str(), O_RDONLY);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(98);
    }
    (void)!write(ready[1], "x", 1);
    char c;
    (void)!read(toUser[0], &c, 1);  // holds both until the test ends it
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the user could not take the old locks";

  // A restarted daemon gets the machine and gives the letter; chkdsk gets the table.
  EXPECT_EQ(InChild([] { return static_cast<int>(LinuxRediscover()); }), static_cast<int>(NO_ERROR));
  EXPECT_EQ(LinuxDriveMap(), (1u << 2) | (1u << 3));
  for (const char* name : {"lock", "daemon.lock"}) {
    struct stat st;
    ASSERT_EQ(lstat((folders_.run + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  // And the user can no longer open either lock, to hold it afresh.
  EXPECT_EQ(InChild([this] {
              if (!BecomeUser(kUser)) return 99;
              for (const char* name : {"lock", "daemon.lock"}) {
                int fd = open((folders_.run + "/" + name).c_str(), O_RDONLY | O_NONBLOCK);
                if (fd >= 0) return 1;
              }
              return errno == EACCES ? 0 : 2;
            }),
            0);
  (void)!write(toUser[1], "x", 1);
  waitpid(holder, nullptr, 0);
  for (int fd : {toUser[0], toUser[1], ready[0], ready[1]}) close(fd);
}

TEST_F(LinuxDriveTable, WhatIsNotAFileOfOursAtATablesNameIsReplacedWithoutBlocking) {
  struct Case {
    const char* name;
    const char* what;  // fifo, user (a file the user owns), link
    bool folder;       // run/ (true) or state/
    ULONG code;
  };
  const std::vector<Case> cases = {
      {"drives", "fifo", true, ERROR_INVALID_DATA},   {"drives", "user", true, ERROR_INVALID_DATA},
      {"drives", "link", true, ERROR_INVALID_DATA},   {"drives.new", "fifo", true, NO_ERROR},
      {"letters", "fifo", false, ERROR_INVALID_DATA}, {"letters", "user", false, ERROR_INVALID_DATA},
      {"letters.new", "fifo", false, NO_ERROR},
  };
  fs::create_directories(folder_ + "/elsewhere");
  std::ofstream(folder_ + "/elsewhere/table") << "velmorand-drives 1\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as " + c.what);
    for (const std::string& file : {folders_.table(), folders_.remembered()}) fs::remove(file);
    UnplugAll();
    PlugDirtyStick();
    std::string path = (c.folder ? folders_.run : folders_.state) + "/" + c.name;
    std::string kind = c.what;
    if (kind == "fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    if (kind == "user") {
      std::ofstream(path) << (c.folder ? "velmorand-drives 1\n" : "velmorand-letters 1\n");
      ASSERT_EQ(chown(path.c_str(), kUser, kGroup), 0);
    }
    if (kind == "link") fs::create_symlink(folder_ + "/elsewhere/table", path);

    EXPECT_EQ(InChild([] { return static_cast<int>(LinuxRediscover()); }), static_cast<int>(c.code));
    for (const std::string& file : {folders_.table(), folders_.remembered()}) {
      struct stat st;
      ASSERT_EQ(lstat(file.c_str(), &st), 0) << file;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
      EXPECT_EQ(st.st_uid, 0u) << file;
    }
    EXPECT_EQ(LinuxDriveMap(), (1u << 2) | (1u << 3));
    EXPECT_EQ(InChild([] { return static_cast<int>(LinuxRediscover()); }), static_cast<int>(NO_ERROR));
    // The readers of the table never block on what was there either.
    EXPECT_EQ(InChild([] { return LinuxDriveMap() == ((1u << 2) | (1u << 3)) ? 0 : 1; }), 0);
  }
}

}  // namespace

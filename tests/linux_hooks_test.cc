// SPDX-License-Identifier: MIT
// The hooks on loop devices: their order and environment, the user they run
// as, what they write, and that none can hold up a pass or take the
// daemon's terminal. Each case needs root, /dev/loop-control and setpriv's
// users; they skip without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host/linux/control/hooks.h"
#include "platform/host/linux/linux_machine.h"
#include "platform/host/linux/volumes/drive_news.h"
#include "platform/host/linux/volumes/volume_io.h"
#include "platform/host/linux/volumes/volumes.h"
#include "platform/host/machine/machine.h"
#include "tests/harness.h"
#include "tests/linux_loop_machine.h"

namespace {

namespace fs = std::filesystem;

class LinuxHooks : public LinuxLoopMachine {
 protected:
  void SetUp() override {
    LinuxLoopMachine::SetUp();
    if (std::string why = CannotPlug("ext4"); !why.empty()) GTEST_SKIP() << why;
    if (trusted_.path().empty()) GTEST_SKIP() << "no folder that only root can change";
    hooks_ = trusted_.path() + "/hooks.d";
    fs::create_directories(hooks_);
    chmod(hooks_.c_str(), 0755);
    // Where the hooks, run as nobody, write what they saw.
    seen_ = folder_ + "/seen";
    fs::create_directories(seen_);
    chmod(folder_.c_str(), 0755);
    chmod(seen_.c_str(), 0777);
    Settings("");
    // The hooks' lines and the daemon's own on standard error, to a file.
    std::fflush(stderr);
    savedErr_ = dup(STDERR_FILENO);
    int err = open((folder_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(err, STDERR_FILENO);
    close(err);
    linux_volumes::ListenToDriveNews(linux_control::QueueForHooks);
  }

  void TearDown() override {
    if (savedErr_ >= 0) {
      EXPECT_TRUE(linux_control::HooksIdle(60));
      dup2(savedErr_, STDERR_FILENO);
      close(savedErr_);
    }
    unsetenv("OS2_LINUX_SETTINGS");
    LinuxLoopMachine::TearDown();
  }

  // The settings file: the hooks folder, a short limit, and more. A new
  // file each time, since the machine reads one file once.
  void Settings(const std::string& more) {
    std::string file = folder_ + "/machine" + std::to_string(settingsMade_++) + ".conf";
    std::ofstream(file) << "[hooks]\nfolder = " << hooks_ << "\ntime-limit = 2\n" << more;
    chmod(file.c_str(), 0644);
    setenv("OS2_LINUX_SETTINGS", file.c_str(), 1);
  }

  void Hook(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = hooks_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), mode);
  }

  std::string Stderr() { return ReadFile(folder_ + "/stderr"); }

  TrustedFolder trusted_;
  std::string hooks_;
  std::string seen_;
  int savedErr_ = -1;
  int settingsMade_ = 0;
};

TEST_F(LinuxHooks, RunInNameOrderAfterEachMountAndReleaseWithTheDrivesRecord) {
  std::string loop = Stick("ext4");
  std::string line =
      "echo \"$(basename \"$0\") $(id -un) $VELMORAND_EVENT $VELMORAND_LETTER $VELMORAND_DEVICE "
      "$VELMORAND_TYPE [$VELMORAND_LABEL] $VELMORAND_MOUNTPOINT $VELMORAND_CODE\" >>" +
      seen_ + "/log";
  Hook("20-second", line);
  Hook("10-first", line + "\necho said on standard output\necho said on standard error >&2\nexit 3");
  Hook("README", "not a program", 0644);
  Hook(".hidden", line);
  Hook("10-first~", line);
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  std::vector<linux_volumes::DriveEntry> entries = linux_volumes::TableForReading(folders_);
  ASSERT_EQ(entries.size(), 1u);
  LinuxReleaseGone(entries[0].syspath);
  ASSERT_TRUE(linux_control::HooksIdle(60));
  std::string mount = folders_.media + "/D";
  EXPECT_EQ(ReadFile(seen_ + "/log"), "10-first nobody mounted D: " + loop + " ext4 [] " + mount +
                                          " 0\n"
                                          "20-second nobody mounted D: " +
                                          loop + " ext4 [] " + mount +
                                          " 0\n"
                                          "10-first nobody released D: " +
                                          loop + " ext4 [] " + mount +
                                          " 0\n"
                                          "20-second nobody released D: " +
                                          loop + " ext4 [] " + mount + " 0\n");
  std::string err = Stderr();
  for (const char* expected : {"velmorand: hook 10-first: said on standard output\r\n",
                               "velmorand: hook 10-first: said on standard error\r\n",
                               "velmorand: hook 10-first for mounted D: exited with 3\r\n",
                               "velmorand: hook 20-second for released D: exited with 0\r\n"}) {
    EXPECT_NE(err.find(expected), std::string::npos) << expected << " in " << err;
  }
}

TEST_F(LinuxHooks, AHungHookIsKilledAtItsLimitWhileTheNextPassGoesOn) {
  std::string first = Stick("ext4");
  // One reads its standard input, one stops itself, one hangs: none takes
  // the terminal or keeps the next one waiting past its limit.
  Hook("10-reads", "cat; echo read \"$?\" >>" + seen_ + "/log");
  Hook("20-stops", "kill -TSTP $$; kill -STOP $$; echo woke >>" + seen_ + "/log");
  Hook("30-hangs", "sleep 100; echo woke >>" + seen_ + "/log");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  // The hooks of that mount run now; the next stick's pass does not wait.
  std::string second = Stick("ext4");
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(linux_volumes::TableForReading(folders_).size(), 2u);
  // The pass is over while the first mount's hooks still run (6 s at least).
  EXPECT_FALSE(linux_control::HooksIdle(0));
  ASSERT_TRUE(linux_control::HooksIdle(60));
  EXPECT_EQ(ReadFile(seen_ + "/log"), "read 0\nread 0\n");
  std::string err = Stderr();
  for (const char* expected :
       {"velmorand: hook 10-reads for mounted D: exited with 0\r\n",
        "velmorand: hook 20-stops for mounted D: did not end within 2 s and was killed\r\n",
        "velmorand: hook 30-hangs for mounted D: did not end within 2 s and was killed\r\n",
        "velmorand: hook 30-hangs for mounted E: did not end within 2 s and was killed\r\n"}) {
    EXPECT_NE(err.find(expected), std::string::npos) << expected << " in " << err;
  }
}

// What a hook leaves behind when its first process ends: in its own process
// group it is killed at once, and in a session of its own it lives on;
// either way the hook's end is its own, and the next event's hook runs
// right after it, not at a limit.
TEST_F(LinuxHooks, WhatAHookLeavesBehindHoldsNeitherItsOutputNorTheNextEventsHooks) {
  struct Case {
    const char* what;
    std::string leave;  // a shell that writes its pid to $1, then lingers
    bool livesOn;
    const char* says;  // a line of the child's on standard error, or ""
  };
  const Case cases[] = {
      {"a silent child", "sh -c 'echo $$ >\"$1\"; exec sleep 60' sh", false, ""},
      {"a chatty child", "sh -c 'echo $$ >\"$1\"; while :; do echo tick; sleep 0.05; done' sh", false,
       "velmorand: hook 10-leaves: tick\r\n"},
      // It keeps the pipe and writes on; once the copier has stopped, it
      // writes to a pipe with no reader (SIGPIPE ignored here).
      {"a child in a session of its own",
       "setsid sh -c 'trap \"\" PIPE; echo $$ >\"$1\"; while :; do echo tock; sleep 0.05; done' sh", true,
       "velmorand: hook 10-leaves: tock\r\n"},
  };
  std::string loop = Stick("ext4");
  std::size_t errSeen = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string pidFile = seen_ + "/pid" + std::to_string(n);
    std::string log = seen_ + "/log" + std::to_string(n++);
    Hook("10-leaves", "echo \"$VELMORAND_EVENT $VELMORAND_LETTER\" >>" + log +
                          "\n[ \"$VELMORAND_EVENT\" = mounted ] || exit 0\n" + c.leave + " " + pidFile +
                          " &\nwhile [ ! -s " + pidFile + " ]; do sleep 0.01; done\nexit 0");
    // Each case mounts the stick again, and releases it.
    ASSERT_EQ(LinuxRediscover(), NO_ERROR);
    std::vector<linux_volumes::DriveEntry> entries = linux_volumes::TableForReading(folders_);
    ASSERT_EQ(entries.size(), 1u);
    std::string letter = std::string(1, entries[0].letter) + ":";
    LinuxReleaseGone(entries[0].syspath);
    bool idle = linux_control::HooksIdle(20);
    pid_t left = static_cast<pid_t>(std::atoi(ReadFile(pidFile).c_str()));
    ASSERT_GT(left, 1);
    bool lives = StillRunning(left);
    // Ended here, whatever came of it: the daemon's thread then goes on.
    kill(-left, SIGKILL);
    kill(left, SIGKILL);
    EXPECT_TRUE(idle) << "the next event's hook did not run";
    ASSERT_TRUE(linux_control::HooksIdle(20));
    EXPECT_EQ(lives, c.livesOn);
    EXPECT_EQ(ReadFile(log), "mounted " + letter + "\nreleased " + letter + "\n");
    // This case's lines are those after the last case's.
    std::string err = Stderr().substr(errSeen);
    errSeen += err.size();
    for (std::string expected :
         {"velmorand: hook 10-leaves for mounted " + letter + " exited with 0\r\n",
          "velmorand: hook 10-leaves for released " + letter + " exited with 0\r\n", std::string(c.says)}) {
      EXPECT_NE(err.find(expected), std::string::npos) << expected << " in " << err;
    }
  }
}

TEST_F(LinuxHooks, AHookThatAUserCouldChangeIsRefused) {
  std::string loop = Stick("ext4");
  Hook("10-writable", "echo ran >>" + seen_ + "/log", 0757);
  Hook("20-owned", "echo ran >>" + seen_ + "/log");
  ASSERT_EQ(chown((hooks_ + "/20-owned").c_str(), 61001, 61001), 0);
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  ASSERT_TRUE(linux_control::HooksIdle(60));
  // And in a folder that a user may write.
  chmod(hooks_.c_str(), 0777);
  Hook("30-in-open-folder", "echo ran >>" + seen_ + "/log");
  std::vector<linux_volumes::DriveEntry> entries = linux_volumes::TableForReading(folders_);
  ASSERT_EQ(entries.size(), 1u);
  LinuxReleaseGone(entries[0].syspath);
  ASSERT_TRUE(linux_control::HooksIdle(60));
  EXPECT_FALSE(fs::exists(seen_ + "/log"));
  std::string err = Stderr();
  for (std::string name : {"10-writable", "20-owned", "30-in-open-folder"}) {
    std::string expected = "velmorand: hook " + hooks_ + "/" + name +
                           " is not run: it or a folder above it is not root's alone\r\n";
    EXPECT_NE(err.find(expected), std::string::npos) << expected << " in " << err;
  }
}

TEST_F(LinuxHooks, RunAsRootOnlyWhenTheSettingsSaySoAndNotAtAllWhenTurnedOff) {
  std::string loop = Stick("ext4");
  Hook("10-who", "id -un >>" + seen_ + "/log");
  // The machine's own first pass (the start-up pass) hears the hooks too.
  Settings("user = root\n");
  ASSERT_EQ(LinuxMachine()->rediscover(), NO_ERROR);
  ASSERT_TRUE(linux_control::HooksIdle(60));
  EXPECT_EQ(ReadFile(seen_ + "/log"), "root\n");
  Settings("run = no\n");
  std::vector<linux_volumes::DriveEntry> entries = linux_volumes::TableForReading(folders_);
  ASSERT_EQ(entries.size(), 1u);
  LinuxReleaseGone(entries[0].syspath);
  ASSERT_TRUE(linux_control::HooksIdle(60));
  EXPECT_EQ(ReadFile(seen_ + "/log"), "root\n");
}

}  // namespace

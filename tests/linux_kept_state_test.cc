// SPDX-License-Identifier: MIT
// What the Linux machine keeps from one pass to the next (the drive table
// and the letters as read or written, the table's lock file held open, the
// held folders, the mount table), against another root process that
// changes each behind it: the next pass sees the truth. Needs root and
// /dev/loop-control; skips without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/linux/mount_table.h"
#include "platform/host/linux/volumes/drive_table.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/linux_hardening_machine.h"

namespace {

namespace fs = std::filesystem;

class LinuxKeptState : public LinuxHardeningMachine {
 protected:
  // The letter the table gives its first entry; 0 where it has none.
  char TableLetter() {
    std::vector<linux_volumes::DriveEntry> entries;
    std::string error;
    (void)linux_volumes::ReadDriveTable(folders_, &entries, &error);
    return entries.empty() ? 0 : entries.front().letter;
  }

  char RememberedLetter() {
    std::vector<linux_volumes::RememberedLetter> letters = linux_volumes::ReadRemembered(folders_);
    return letters.empty() ? 0 : letters.front().letter;
  }
};

// How another root process changes a file of the daemon's: each keeps the
// size; some keep the inode, some the times as well.
enum class Change { kRename, kRenameSameTimes, kUnlinkAndCreate, kInPlace, kInPlaceSameTimes };

// Gives the first entry of the file at path the letter letter, as how says.
void Rewrite(const std::string& path, char letter, Change how) {
  std::string text;
  ASSERT_TRUE(linux_volumes::ReadWholeFile(path, &text)) << path;
  struct stat old;
  ASSERT_EQ(stat(path.c_str(), &old), 0);
  // The letter, and in the table the mount point that must agree with it.
  std::size_t line = text.find('\n') + 1;
  std::string point = std::string("/") + text[line] + " ";
  text[line] = letter;
  if (std::size_t at = text.find(point, line); at != std::string::npos) text[at + 1] = letter;
  timespec times[2] = {old.st_atim, old.st_mtim};
  if (how == Change::kInPlace || how == Change::kInPlaceSameTimes) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    if (how == Change::kInPlaceSameTimes) {
      ASSERT_EQ(futimens(fd, times), 0);
    }
    close(fd);
    return;
  }
  std::string made = how == Change::kUnlinkAndCreate ? path : path + ".other";
  if (how == Change::kUnlinkAndCreate) {
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
  int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old.st_mode & 07777);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  if (how == Change::kRenameSameTimes) {
    ASSERT_EQ(futimens(fd, times), 0);
  }
  close(fd);
  if (made != path) {
    ASSERT_EQ(rename(made.c_str(), path.c_str()), 0);
  }
}

// Whether a file's change time below folder moves at every write, however
// soon after the last: not so where the kernel's times are coarse (before
// Linux 6.13), which stamps every change within one clock tick alike.
bool FineChangeTimes(const std::string& folder) {
  std::string probe = folder + "/times.probe";
  int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool fine = true;
  for (int i = 0; i < 3 && fine; i++) {
    struct stat before;
    struct stat after;
    fine = fstat(fd, &before) == 0 && pwrite(fd, "x", 1, 0) == 1 && fstat(fd, &after) == 0 &&
           (before.st_ctim.tv_sec != after.st_ctim.tv_sec || before.st_ctim.tv_nsec != after.st_ctim.tv_nsec);
  }
  close(fd);
  unlink(probe.c_str());
  return fine;
}

TEST_F(LinuxKeptState, TheTableAndTheLettersChangedBehindTheMachineAreReadAnew) {
  struct Case {
    const char* what;
    Change how;
    bool justWritten;  // changed at once after this process wrote it, within the clock's tick
  };
  const std::vector<Case> cases = {
      {"renamed over", Change::kRename, false},
      {"renamed over, with the old times", Change::kRenameSameTimes, false},
      {"removed and made again", Change::kUnlinkAndCreate, false},
      {"written in place", Change::kInPlace, false},
      {"written in place, with the old times put back", Change::kInPlaceSameTimes, false},
      {"written in place at once after the machine wrote it", Change::kInPlace, true},
      {"written in place at once, with the times put back", Change::kInPlaceSameTimes, true},
  };
  PlugDirtyStick();
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  ASSERT_EQ(TableLetter(), 'D');
  ASSERT_EQ(RememberedLetter(), 'D');
  char expected[2] = {'D', 'D'};  // the table's, the letters'
  // Where the times are coarse, an edit in place of the same size within
  // the tick of the machine's own write leaves the file's status as it was.
  bool fine = FineChangeTimes(folders_.run) && FineChangeTimes(folders_.state);
  for (const Case& c : cases) {
    if (c.justWritten && !fine) {
      std::printf("skipped: %s: this kernel's change times are coarse\n", c.what);
      continue;
    }
    for (bool table : {true, false}) {
      SCOPED_TRACE(std::string(table ? "the table " : "the letters ") + c.what);
      char& letter = expected[table ? 0 : 1];
      std::string path = table ? folders_.table() : folders_.remembered();
      // Kept by this process: read, or written as a pass writes it.
      if (c.justWritten) {
        std::vector<linux_volumes::DriveEntry> entries;
        std::string error;
        ASSERT_EQ(linux_volumes::ReadDriveTable(folders_, &entries, &error), linux_volumes::TableRead::kRead);
        std::vector<linux_volumes::RememberedLetter> letters = linux_volumes::ReadRemembered(folders_);
        ASSERT_EQ(table ? linux_volumes::WriteDriveTable(folders_, entries)
                        : linux_volumes::WriteRemembered(folders_, letters),
                  0);
      } else {
        ASSERT_EQ(table ? TableLetter() : RememberedLetter(), letter);
      }
      letter++;
      Rewrite(path, letter, c.how);
      EXPECT_EQ(table ? TableLetter() : RememberedLetter(), letter);
      if (table) {
        EXPECT_EQ(LinuxDriveMap(), (1u << 2) | (1u << (letter - 'A')));
      }
    }
  }
}

// Runs take in a child (once a byte comes at go, where given), which reports
// 'h' once it holds the lock, then, after a while, 'r' just before it lets
// go by its exit.
pid_t HoldLockInChild(const std::function<int()>& take, int report, int go = -1) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    alarm(static_cast<unsigned>(kPatience.count()));
    char byte;
    if (go >= 0 && read(go, &byte, 1) != 1) _exit(2);
    if (take() != 0) _exit(1);
    (void)!write(report, "h", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)!write(report, "r", 1);
    _exit(0);
  }
  return child;
}

// The next byte the child reported within wait; 0 where none came.
char Reported(int report, int waitMs) {
  pollfd ready{.fd = report, .events = POLLIN, .revents = 0};
  char got = 0;
  if (poll(&ready, 1, waitMs) != 1 || read(report, &got, 1) != 1) return 0;
  return got;
}

TEST_F(LinuxKeptState, ALockFileReplacedOrAForkedChildNeverGivesTwoHoldersOfTheLock) {
  struct Case {
    const char* what;
    bool rename;       // the name replaced by a rename (or by unlink and create)
    bool childOfOurs;  // the other a forked child of this process, the name untouched
  };
  const std::vector<Case> cases = {
      {"the name renamed over", true, false},
      {"the name removed and made again", false, false},
      {"a forked child of the holder", false, true},
  };
  constexpr int kPatienceMs = static_cast<int>(kPatience.count()) * 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken and let go: the file stays open, as between two passes.
    { ASSERT_EQ(linux_volumes::TableLock(folders_).error(), 0); }
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    if (c.childOfOurs) {
      // The child inherits the open file the parent then locks: the lock
      // on it must not count as the child's.
      int go[2];
      ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
      pid_t child =
          HoldLockInChild([this] { return linux_volumes::TableLock(folders_).error(); }, report[1], go[0]);
      {
        linux_volumes::TableLock mine(folders_);
        ASSERT_EQ(mine.error(), 0);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        EXPECT_EQ(Reported(report[0], 300), 0) << "the child took the lock its parent holds";
      }
      close(go[0]);
      close(go[1]);
      EXPECT_EQ(Reported(report[0], kPatienceMs), 'h') << "the child never got the lock let go";
      int status = 0;
      (void)waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      std::string lock = folders_.run + "/lock";
      std::string made = c.rename ? lock + ".other" : lock;
      if (!c.rename) {
        ASSERT_EQ(unlink(lock.c_str()), 0);
      }
      int fd = open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
      if (c.rename) {
        ASSERT_EQ(rename(made.c_str(), lock.c_str()), 0);
      }
      // The disk check or a second daemon, which finds the new file at the name.
      pid_t other = HoldLockInChild(
          [this] {
            linux_volumes::Descriptor held;
            int error = linux_volumes::TakeLock(folders_, "lock", false, &held);
            if (error == 0) (void)held.release();  // held until the exit
            return error;
          },
          report[1]);
      ASSERT_EQ(Reported(report[0], kPatienceMs), 'h');
      {
        linux_volumes::TableLock mine(folders_);
        EXPECT_EQ(mine.error(), 0);
        // Already said: this process took it only once the other let go.
        EXPECT_EQ(Reported(report[0], 0), 'r') << "this process took the lock while the other held it";
      }
      int status = 0;
      (void)waitpid(other, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    close(report[0]);
    close(report[1]);
  }
}

TEST_F(LinuxKeptState, AHeldFolderReplacedOrCoveredBehindTheMachineIsWalkedToAgain) {
  SKIP_IF_MISSING(CannotPlug("ext4"));
  struct Case {
    const char* what;
    bool media;  // the media folder (or the run folder)
    // link, folder, mount (a folder mounted over it), self or private (bound
    // over itself), again (the mount it lies on let go and made again)
    const char* how;
    bool userFolder;  // what comes in its place is the user's
    bool refused;
  };
  const std::vector<Case> cases = {
      {"media replaced by a link to root's folder", true, "link", false, true},
      {"media replaced by another folder", true, "folder", false, false},
      {"media replaced by the user's folder", true, "folder", true, true},
      {"media covered by root's folder", true, "mount", false, false},
      {"media covered by the user's folder", true, "mount", true, true},
      {"media bound over itself", true, "self", false, false},
      {"media bound over itself, privately", true, "private", false, false},
      {"media's mount let go and made again in its place", true, "again", false, false},
      {"run replaced by a link to root's folder", false, "link", false, true},
      {"run replaced by another folder", false, "folder", false, false},
      {"run covered by root's folder", false, "mount", false, false},
      {"run covered by the user's folder", false, "mount", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case on a machine of its own, with no stick of the last one in.
    // A few rounds: a mount that propagated below a covered folder is
    // reached only once what covers it goes.
    for (int round = 0; round < 4; round++) {
      std::vector<linux_volumes::MountRecord> mounts = linux_volumes::CurrentMounts();
      for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        if (it->mountPoint.starts_with(folder_ + "/root/")) (void)umount2(it->mountPoint.c_str(), MNT_DETACH);
      }
    }
    UnplugAll();
    NewRoot("case" + std::to_string(n++));
    // A pass holds the folders; then another process changes one.
    ASSERT_EQ(LinuxRediscover(), NO_ERROR);
    std::string folder = c.media ? folders_.media : folders_.run;
    std::string how = c.how;
    // For "again": the machine's folders on a mount of a folder of root's
    // (bound, private: nothing propagates to the copy made again).
    std::string store = folder_ + "/store" + std::to_string(n);
    std::string parent = fs::path(folder).parent_path();
    if (how == "again") {
      fs::create_directories(store);
      fs::permissions(store, fs::perms(0755));
      ASSERT_EQ(mount(store.c_str(), parent.c_str(), nullptr, MS_BIND, nullptr), 0);
      ASSERT_EQ(mount(nullptr, parent.c_str(), nullptr, MS_PRIVATE, nullptr), 0);
    }
    std::string other = folder + ".other";
    fs::create_directory(other);
    fs::permissions(other, fs::perms(0755));
    if (c.userFolder) {
      ASSERT_EQ(chown(other.c_str(), kUser, kGroup), 0);
    }
    if (how == "link" || how == "folder") fs::rename(folder, folder + ".old");
    if (how == "link") fs::create_symlink(other, folder);
    if (how == "folder") fs::rename(other, folder);
    if (how == "mount") {
      ASSERT_EQ(mount(other.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
    }
    if (how == "self" || how == "private") {
      // Only the mount a path lands on tells a folder bound over itself from
      // the one it covers, held open from before: where statx does not name
      // two mounts there (user-mode emulation, kernels before 5.8), the
      // machine cannot tell them apart.
      int held = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
      struct statx before {};
      struct statx now {};
      bool told = statx(held, "", AT_EMPTY_PATH, STATX_MNT_ID, &before) == 0 &&
                  statx(AT_FDCWD, folder.c_str(), 0, STATX_MNT_ID, &now) == 0 &&
                  (before.stx_mask & now.stx_mask & STATX_MNT_ID) != 0 && before.stx_mnt_id != now.stx_mnt_id;
      close(held);
      if (!told) {
        std::printf("skipped: %s: statx does not tell the two mounts apart here\n", c.what);
        ASSERT_EQ(umount2(folder.c_str(), MNT_DETACH), 0);
        continue;
      }
    }
    if (how == "private") {
      ASSERT_EQ(mount(nullptr, folder.c_str(), nullptr, MS_PRIVATE, nullptr), 0);
    }
    if (how == "again") {
      ASSERT_EQ(umount2(parent.c_str(), MNT_DETACH), 0);
      ASSERT_EQ(mount(store.c_str(), parent.c_str(), nullptr, MS_BIND, nullptr), 0);
    }
    std::string stick = Stick("ext4", "HELD" + std::to_string(n));
    ASSERT_FALSE(stick.empty());
    testing::internal::CaptureStderr();
    APIRET pass = LinuxRediscover();
    std::string said = testing::internal::GetCapturedStderr();
    if (c.refused) {
      EXPECT_EQ(pass, ERROR_ACCESS_DENIED) << said;
      EXPECT_NE(said.find("refused"), std::string::npos) << said;
      EXPECT_FALSE(fs::exists(other + "/D")) << "a mount made through what replaced the folder";
      EXPECT_FALSE(fs::exists(other + "/drives")) << "the table written through what replaced the folder";
      continue;
    }
    EXPECT_EQ(pass, NO_ERROR) << said;
    // On the folder the path now leads to, as the mount table names it.
    EXPECT_TRUE(Mounted('D'));
    // And reached there: not on a copy of the folder that the path no longer leads to.
    struct stat point;
    struct stat media;
    EXPECT_TRUE(stat((folders_.media + "/D").c_str(), &point) == 0 &&
                stat(folders_.media.c_str(), &media) == 0 && point.st_dev != media.st_dev)
        << "the stick's mount cannot be reached at " << folders_.media << "/D";
    EXPECT_NE(Table().find(" " + folders_.media + "/D "), std::string::npos) << Table();
    EXPECT_FALSE(fs::exists(folder + ".old/D")) << "mounted in the folder moved aside";
    EXPECT_FALSE(fs::exists(folder + ".old/drives")) << "the table written in the folder moved aside";
  }
}

TEST_F(LinuxKeptState, MountsAndUnmountsBehindTheMachineAreInTheNextTable) {
  struct Case {
    const char* what;
    std::function<int(const std::string&, const std::string&)> change;  // on a, with b beside it
    bool atA;  // whether something is mounted at a after it
    bool atB;
  };
  auto inChild = [](const std::function<int()>& body) { return InChild(body); };
  const std::vector<Case> cases = {
      {"mounted",
       [](const std::string& a, const std::string&) { return mount("kept", a.c_str(), "tmpfs", 0, nullptr); },
       true, false},
      {"unmounted", [](const std::string& a, const std::string&) { return umount2(a.c_str(), 0); }, false,
       false},
      {"mounted by another process",
       [inChild](const std::string& a, const std::string&) {
         return inChild([&a] { return mount("kept", a.c_str(), "tmpfs", 0, nullptr); });
       },
       true, false},
      {"moved",
       [](const std::string& a, const std::string& b) {
         return mount(a.c_str(), b.c_str(), nullptr, MS_MOVE, nullptr);
       },
       false, true},
      {"unmounted by another process",
       [inChild](const std::string&, const std::string& b) {
         return inChild([&b] { return umount2(b.c_str(), 0); });
       },
       false, false},
  };
  std::string a = folder_ + "/a";
  std::string b = folder_ + "/b";
  fs::create_directories(a);
  fs::create_directories(b);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)linux_volumes::CurrentMounts();  // kept, as after a pass
    ASSERT_EQ(c.change(a, b), 0) << strerror(errno);
    EXPECT_EQ(MountedAt(a), c.atA);
    EXPECT_EQ(MountedAt(b), c.atB);
    // And a forked child reads its own.
    EXPECT_EQ(InChild([&] { return MountedAt(a) == c.atA && MountedAt(b) == c.atB ? 0 : 1; }), 0);
  }
}

TEST_F(LinuxKeptState, OurMountUndoneBehindTheMachineIsNotLeftInTheTable) {
  SKIP_IF_MISSING(CannotPlug("ext4"));
  ASSERT_FALSE(Stick("ext4", "UNDONE").empty());
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  ASSERT_TRUE(Mounted('D'));
  ASSERT_EQ(umount2((folders_.media + "/D").c_str(), 0), 0);
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  std::vector<linux_volumes::DriveEntry> entries;
  std::string error;
  ASSERT_EQ(linux_volumes::ReadDriveTable(folders_, &entries, &error), linux_volumes::TableRead::kRead);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].state == linux_volumes::VolumeState::kMounted, Mounted('D'))
      << "the table says " << Table();
}

TEST_F(LinuxKeptState, ALockFileChangedWhileHeldIsNotReplacedUnderItsHolder) {
  // Changed by root while the machine holds it, so that it is no longer a
  // lock file of ours; the next taker must still wait for the holder.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  };
  std::string link = folder_ + "/lock.link";
  const std::vector<Case> cases = {
      {"linked elsewhere",
       [&link](const std::string& lock) { ASSERT_EQ(::link(lock.c_str(), link.c_str()), 0); }},
      {"made readable by root's group",
       [](const std::string& lock) { ASSERT_EQ(chmod(lock.c_str(), 0640), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      linux_volumes::TableLock mine(folders_);
      ASSERT_EQ(mine.error(), 0);
      c.change(folders_.run + "/lock");
      EXPECT_EQ(InChild([this] {
                  linux_volumes::Descriptor held;
                  return linux_volumes::TakeLock(folders_, "lock", false, &held);
                }),
                EWOULDBLOCK)
          << "another process took the lock this one holds";
    }
    (void)unlink(link.c_str());
    // Let go: taken, the file made one of ours again.
    EXPECT_EQ(InChild([this] {
                linux_volumes::Descriptor held;
                return linux_volumes::TakeLock(folders_, "lock", false, &held);
              }),
              0);
  }
}

}  // namespace

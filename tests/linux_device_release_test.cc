// SPDX-License-Identifier: MIT
// A device that goes away is released by the Linux machine itself, while the
// read of its USB events goes on without waiting for the volume manager.
// The kernel is made to announce a loop device's removal (a "remove" written
// to its uevent file), which the stream takes as a pulled disk.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>

#include <chrono>
#include <thread>

#include "platform/host/linux/linux_machine.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/linux_loop_machine.h"

namespace {

class LinuxRelease : public LinuxLoopMachine {};

bool Announce(const std::string& syspath, const std::string& action) {
  std::ofstream uevent(syspath + "/uevent");
  uevent << action;
  uevent.flush();
  return uevent.good();
}

TEST_F(LinuxRelease, APulledDiskIsReleasedAfterTheReadThatSawItWhichTheTableLockDoesNotHold) {
  if (std::string why = CannotPlug("ext4"); !why.empty()) GTEST_SKIP() << why;
  std::string loop = Stick("ext4", "", false, "8M");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  ASSERT_TRUE(Mounted('D'));
  int stream = -1;
  if (LinuxMachine()->usbOpenEvents(&stream) != NO_ERROR) GTEST_SKIP() << "no kernel event socket here";
  std::string syspath = "/sys/class/block/" + loop.substr(5);
  char real[PATH_MAX];
  ASSERT_NE(realpath(syspath.c_str(), real), nullptr);

  // Another process holds the table, as a pass or a check would.
  int lock = open((folders_.run + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  pid_t holder = fork();
  if (holder == 0) {
    // The lock goes with the last descriptor of its open file: ours.
    close(hold[1]);
    char byte;
    (void)!read(hold[0], &byte, 1);
    _exit(0);
  }
  close(hold[0]);
  close(lock);  // the child's copy holds it now

  ASSERT_TRUE(Announce(real, "remove"));
  // Every read returns while the lock is held; one of them sees the disk go.
  pollfd readable{stream, POLLIN, 0};
  bool readOnce = false;
  for (int i = 0; i < 100 && !readOnce; i++) {
    if (poll(&readable, 1, 100) != 1) continue;
    UsbEvents events;
    EXPECT_TRUE(LinuxMachine()->usbReadEvents(stream, &events));
    readOnce = true;
  }
  EXPECT_TRUE(readOnce) << "the removal was never readable";
  EXPECT_TRUE(Mounted('D')) << "released although the table was held";

  close(hold[1]);  // the holder ends, and the lock with it
  int status = 0;
  waitpid(holder, &status, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The release unmounts, then writes the table: wait for both.
  while ((Mounted('D') || LinuxDriveMap() != 1u << 2) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(Mounted('D')) << "not released once the table was free";
  EXPECT_EQ(LinuxDriveMap(), 1u << 2);
  LinuxMachine()->usbCloseEvents(stream);
  (void)Announce(real, "add");
}

}  // namespace

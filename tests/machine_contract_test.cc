// SPDX-License-Identifier: MIT
// What every machine behind the platform must do, as one table of rows run
// against each machine. A row that needs a device plugged in runs only on a
// machine that a test can plug devices into.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/host/linux/linux_machine.h"
#include "platform/host/machine/machine.h"
#include "platform/host/sim/sim_machine.h"
#include "platform/timing.h"
#include "tests/harness.h"
#include "tests/linux_loop_machine.h"

namespace {

struct MachineUnderTest {
  const char* name;
  std::function<const MachineOps*()> make;
  // Plugs a USB stick with one clean volume at E:, or null where no test can.
  std::function<bool()> plugStick;
  // Brings one clean volume to the volume manager and returns the letter it
  // is to get, or 0 where no test can (the reason in *why).
  std::function<char(std::string* why)> plugVolume;
  std::function<void()> cleanUp;
};

bool Readable(int fd, int timeoutMs) {
  pollfd fds[1] = {{fd, POLLIN, 0}};
  return poll(fds, 1, timeoutMs) == 1;
}

constexpr ULONG kC = 1u << ('C' - 'A');

// The Linux machine's stand-in for a stick: an ext4 image on a loop device
// that the volume manager is told to take for USB media.
std::vector<std::string> loops;

char PlugLoopVolume(std::string* why) {
  *why = CannotPlug("ext4");
  if (!why->empty()) return 0;
  std::string images = InProcessMachineFolder() + "/images";
  std::filesystem::create_directories(images);
  setenv("OS2_LINUX_LOOP_MEDIA", images.c_str(), 1);
  if (!MakeStickImage(images + "/stick", "ext4", "", false, "8M")) {
    *why = "mkfs.ext4 failed";
    return 0;
  }
  std::string loop = AttachLoop(images + "/stick");
  if (loop.empty()) {
    *why = "losetup failed";
    return 0;
  }
  loops.push_back(loop);
  return 'D';  // the first letter after the root filesystem's C:
}

void UnplugLoopVolumes() {
  std::string root = InProcessMachineFolder();
  std::ifstream mounts("/proc/self/mounts");
  std::vector<std::string> points;
  for (std::string device, point, rest; mounts >> device >> point && std::getline(mounts, rest);) {
    if (point.rfind(root + "/", 0) == 0) points.push_back(point);
  }
  for (auto it = points.rbegin(); it != points.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  // Each gone (its lazy unmount done) before the next row plugs its own.
  for (const std::string& loop : loops) DetachLoop(loop);
  loops.clear();
  unsetenv("OS2_LINUX_LOOP_MEDIA");
}

struct Row {
  const char* name;
  bool needsPlug;  // a USB device plugged in; the volume rows ask plugVolume themselves
  std::function<void(const MachineOps&, const MachineUnderTest&)> check;
};

const Row kRows[] = {
    {"CountsNoDeviceOnAFreshMachine", false,
     [](const MachineOps& m, const MachineUnderTest&) {
       ULONG count = 99;
       ASSERT_EQ(m.usbDeviceCount(&count), NO_ERROR);
       if (m.name == std::string("simulated")) {
         EXPECT_EQ(count, 0u);
       }
     }},
    {"CountsAPluggedStick", true,
     [](const MachineOps& m, const MachineUnderTest& t) {
       ASSERT_TRUE(t.plugStick());
       ULONG count = 0;
       ASSERT_EQ(m.usbDeviceCount(&count), NO_ERROR);
       EXPECT_EQ(count, 1u);
     }},
    {"EventStreamGivesNoAttachUntilAPlug", false,
     [](const MachineOps& m, const MachineUnderTest&) {
       int fd = -1;
       ASSERT_EQ(m.usbOpenEvents(&fd), NO_ERROR);
       // A real machine may see other devices come and go (loop devices of
       // other tests): they wake the stream but are no attach.
       if (Readable(fd, 50)) {
         UsbEvents events;
         EXPECT_TRUE(m.usbReadEvents(fd, &events));
         EXPECT_EQ(events.attached, 0u);
       }
       m.usbCloseEvents(fd);
     }},
    {"AttachMakesTheStreamReadableAndIsDecodedOnce", true,
     [](const MachineOps& m, const MachineUnderTest& t) {
       int fd = -1;
       ASSERT_EQ(m.usbOpenEvents(&fd), NO_ERROR);
       ASSERT_TRUE(t.plugStick());
       ASSERT_TRUE(Readable(fd, 60000));
       UsbEvents events;
       EXPECT_TRUE(m.usbReadEvents(fd, &events));
       EXPECT_EQ(events.attached, 1u);
       EXPECT_EQ(events.detached, 0u);
       EXPECT_FALSE(Readable(fd, 0));
       m.usbCloseEvents(fd);
     }},
    {"FreshMapHoldsCAndRediscoveryFindsNothing", false,
     [](const MachineOps& m, const MachineUnderTest&) {
       EXPECT_EQ(m.driveMap() & 0x3FFFFFFu & ~kC, 0u);
       EXPECT_EQ(m.driveMap() & kC, kC);
       EXPECT_EQ(m.rediscover(), 0u);
       EXPECT_EQ(m.driveMap() & ~kC & 0x3FFFFFFu, 0u);
     }},
    {"RediscoveryBringsAPluggedVolumeIntoTheMap", false,
     [](const MachineOps& m, const MachineUnderTest& t) {
       std::string why;
       char letter = t.plugVolume(&why);
       if (letter == 0) GTEST_SKIP() << why;
       ULONG bit = 1u << (letter - 'A');
       EXPECT_EQ(m.driveMap() & bit, 0u);
       EXPECT_EQ(m.rediscover(), 0u);
       EXPECT_EQ(m.driveMap() & bit, bit);
       EXPECT_EQ(m.queryRoot(letter), NO_ERROR);
       EXPECT_EQ(m.rediscover(), 0u);  // nothing new the second time
       EXPECT_EQ(m.driveMap() & bit, bit);
     }},
    {"RootOfCAnswersAndAnUnusedLetterDoesNot", false,
     [](const MachineOps& m, const MachineUnderTest&) {
       EXPECT_EQ(m.queryRoot('C'), NO_ERROR);
       EXPECT_NE(m.queryRoot('Q'), NO_ERROR);
     }},
    {"ToneTakesItsDurationAndEndsSilent", false,
     [](const MachineOps&, const MachineUnderTest&) {
       auto start = std::chrono::steady_clock::now();
       EXPECT_EQ(DosBeep(300, 100), NO_ERROR);
       EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
       EXPECT_EQ(DosBeep(20, 100), ERROR_INVALID_PARAMETER);
     }},
    {"CheckOfALetterNotInUseReturnsThree", false,
     [](const MachineOps& m, const MachineUnderTest&) {
       ASSERT_EQ(m.rediscover(), 0u);  // the volume manager has its tables
       int code = -1;
       CaptureStandardHandles([&] { code = m.checkDisk('Q', true); });
       EXPECT_EQ(code, 3);
     }},
    {"PipeFolderIsAnAbsolutePath", false,
     [](const MachineOps& m, const MachineUnderTest&) {
       std::string folder = m.pipeFolder();
       ASSERT_FALSE(folder.empty());
       EXPECT_EQ(folder[0], '/');
     }},
};

const MachineUnderTest kMachines[] = {
    {"Simulated", [] { return SimulatedMachine(InProcessMachineFolder()); },
     [] {
       return RunOs2sim(InProcessMachineFolder(), {"plug", "stick", "E"}) == 0;
     },
     [](std::string*) {
       return RunOs2sim(InProcessMachineFolder(), {"plug", "stick", "E"}) == 0 ? 'E' : '\0';
     },
     [] {}},
    {"Linux",
     [] {
       // Its folders below the case's own, never the system's.
       setenv("OS2_LINUX_ROOT", InProcessMachineFolder().c_str(), 1);
       return LinuxMachine();
     },
     nullptr, PlugLoopVolume, UnplugLoopVolumes},
};

class MachineContract : public testing::TestWithParam<std::tuple<MachineUnderTest, Row>> {};

TEST_P(MachineContract, Holds) {
  const auto& [machine, row] = GetParam();
  if (row.needsPlug && !machine.plugStick) GTEST_SKIP() << "no test can plug a device into this machine";
  struct CleanUp {
    const MachineUnderTest& machine;
    ~CleanUp() { machine.cleanUp(); }
  } cleanUp{machine};  // also when a check stops the case early
  const MachineOps* ops = machine.make();
  UseMachine(ops);
  row.check(*ops, machine);
}

INSTANTIATE_TEST_SUITE_P(EveryMachine, MachineContract,
                         testing::Combine(testing::ValuesIn(kMachines), testing::ValuesIn(kRows)),
                         [](const testing::TestParamInfo<std::tuple<MachineUnderTest, Row>>& p) {
                           return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
                         });

}  // namespace

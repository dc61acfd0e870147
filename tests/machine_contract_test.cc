// What every machine behind the platform must do, as one table of rows run
// against each machine. A row that needs a device plugged in runs only on a
// machine that a test can plug devices into.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/host/linux/linux_machine.h"
#include "platform/host/machine.h"
#include "platform/host/sim/sim_machine.h"
#include "platform/timing.h"
#include "tests/harness.h"

namespace {

struct MachineUnderTest {
  const char* name;
  std::function<const MachineOps*()> make;
  // Plugs a stick with one clean volume at E:, or null where no test can.
  std::function<bool()> plugStick;
};

bool Readable(int fd, int timeoutMs) {
  pollfd fds[1] = {{fd, POLLIN, 0}};
  return poll(fds, 1, timeoutMs) == 1;
}

constexpr ULONG kC = 1u << ('C' - 'A');
constexpr ULONG kE = 1u << ('E' - 'A');

struct Row {
  const char* name;
  bool needsPlug;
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
    {"EventStreamIsQuietUntilAnAttach", false,
     [](const MachineOps& m, const MachineUnderTest&) {
       int fd = -1;
       ASSERT_EQ(m.usbOpenEvents(&fd), NO_ERROR);
       EXPECT_FALSE(Readable(fd, 50));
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
    {"RediscoveryBringsAPluggedVolumeIntoTheMap", true,
     [](const MachineOps& m, const MachineUnderTest& t) {
       ASSERT_TRUE(t.plugStick());
       EXPECT_EQ(m.driveMap() & kE, 0u);
       EXPECT_EQ(m.rediscover(), 0u);
       EXPECT_EQ(m.driveMap() & kE, kE);
       EXPECT_EQ(m.queryRoot('E'), NO_ERROR);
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
     }},
    {"Linux",
     [] {
       // Its folders below the case's own, never the system's.
       setenv("OS2_LINUX_ROOT", InProcessMachineFolder().c_str(), 1);
       return LinuxMachine();
     },
     nullptr},
};

class MachineContract : public testing::TestWithParam<std::tuple<MachineUnderTest, Row>> {};

TEST_P(MachineContract, Holds) {
  const auto& [machine, row] = GetParam();
  if (row.needsPlug && !machine.plugStick) GTEST_SKIP() << "no test can plug a device into this machine";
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

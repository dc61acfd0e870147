// SPDX-License-Identifier: MIT
// The Linux volume manager's error paths, reached by failing its host calls
// in this process: the codes of a pass, and its undo when the table cannot
// be written. The first cases need no root; the loop-device ones skip
// without it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/host/instruments/instruments.h"
#include "platform/host/linux/volumes/drive_table.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/linux_loop_machine.h"

namespace {

// The Nth use of a host call (counted from 1) and those after it, up to
// times of them, fail with error.
struct Fault {
  const char* call = "";  // a literal: GCC 12 at -O3 misreads a table of strings as uninitialized
  int nth = 1;
  int error = 0;
  int times = 1;
};

// A row that fails nothing: a call no pass makes.
const Fault kNoFault = {"none", 1, 0, 0};

std::vector<Fault> faults;
std::map<std::string, int> calls;

int FaultOf(const char* call) {
  int n = ++calls[call];
  for (const Fault& f : faults) {
    if (std::strcmp(f.call, call) == 0 && n >= f.nth && n < f.nth + f.times) return f.error;
  }
  return 0;
}

const Instruments kFaultsOnly = {nullptr, nullptr, FaultOf, nullptr};

class LinuxVolumeFaults : public LinuxLoopMachine {
 protected:
  void SetUp() override {
    LinuxLoopMachine::SetUp();
    faults.clear();
    calls.clear();
    InstallInstruments(&kFaultsOnly);
  }

  void TearDown() override {
    InstallInstruments(nullptr);
    LinuxLoopMachine::TearDown();
  }
};

const std::string kCorrupt = "velmorand-drives 1\nD garbage\n";

// The host calls of a pass without media, in order. Each folder is walked to
// from the root a component at a time, once: run/velmorand, var/lib/velmorand,
// media/velmorand, seven opens (on a new machine each one fails, is made and
// opened again: opens 1-14, mkdirs 1-7; none where this process has walked
// to them already). Then, below the folders held since: the daemon's lock,
// opened (15 on a new machine, 1 where the folders are) and locked (1); the
// table's lock, opened (16 or 2) and locked (2); the table read (17 or 3),
// the remembered letters read (18 or 4), the new table opened (19 or 5) and
// renamed (1).
TEST_F(LinuxVolumeFaults, APassWithoutMediaReportsItsFolderFailures) {
  struct Case {
    const char* what;
    Fault fault;
    bool corruptTable;
    APIRET code;
    bool tableRewritten;
  };
  const Case cases[] = {
      {"no right to make the folders", {"mkdir", 1, EACCES}, false, ERROR_ACCESS_DENIED, false},
      {"a folder on a read-only filesystem", {"mkdir", 1, EROFS}, false, ERROR_ACCESS_DENIED, false},
      {"the daemon's lock cannot be opened", {"open", 15, EACCES}, false, ERROR_ACCESS_DENIED, false},
      {"another daemon holds the machine", {"flock", 1, EWOULDBLOCK}, false, ERROR_DRIVE_LOCKED, false},
      {"the daemon's lock fails otherwise", {"flock", 1, EIO}, false, ERROR_WRITE_FAULT, false},
      {"the table's lock cannot be taken", {"flock", 2, ENOLCK}, false, ERROR_WRITE_FAULT, false},
      {"a corrupt table: rebuilt", kNoFault, true, ERROR_INVALID_DATA, true},
      {"a corrupt table whose rebuilt one cannot be opened",
       {"open", 5, EACCES},
       true,
       ERROR_ACCESS_DENIED,
       false},
      {"a corrupt table whose rebuilt one cannot be renamed",
       {"rename", 1, EIO},
       true,
       ERROR_WRITE_FAULT,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case's root is a new machine for the daemon's lock too.
    NewRoot(std::to_string(&c - cases));
    if (c.corruptTable) {
      ASSERT_EQ(linux_volumes::PrepareFolders(folders_), 0);
      std::ofstream(folders_.table()) << kCorrupt;
    }
    faults = {c.fault};
    calls.clear();
    EXPECT_EQ(LinuxRediscover(), c.code);
    faults.clear();
    std::string table = Table();
    if (c.tableRewritten) {
      EXPECT_EQ(table, "velmorand-drives 1\n");
    } else {
      EXPECT_EQ(table, c.corruptTable ? kCorrupt : "");
    }
    EXPECT_EQ(LinuxDriveMap(), 1u << 2);
  }
}

// On a loop device, each case on a machine of its own: after the folders
// and locks as above (opens 1-16) and the table read (17), the device is
// opened once (18) for its probe and the read of its start (pread 1) and
// held until its mount (1); the new table is renamed (1).
TEST_F(LinuxVolumeFaults, APassOverAVolumeReportsWhatFailedAndUndoesAnUnwrittenTable) {
  if (AttachExt4().empty()) GTEST_SKIP() << "needs root, loop devices, losetup and mkfs.ext4";
  struct Case {
    const char* what;
    Fault fault;
    APIRET code;
    std::string state;  // of D: in the table, "" for no entry
  };
  const Case cases[] = {
      {"the device is gone when probed", {"open", 18, ENXIO}, ERROR_NOT_READY, ""},
      {"the probe fails otherwise", {"open", 18, EIO}, ERROR_GEN_FAILURE, ""},
      {"its start cannot be read", {"pread", 1, EIO}, ERROR_GEN_FAILURE, ""},
      {"the device goes while its start is read", {"pread", 1, ENXIO}, ERROR_NOT_READY, ""},
      {"the mount fails", {"mount", 1, EIO}, ERROR_GEN_FAILURE, "failed"},
      {"no right to mount", {"mount", 1, EPERM}, ERROR_ACCESS_DENIED, "failed"},
      {"the device goes while it is mounted", {"mount", 1, ENXIO}, NO_ERROR, ""},
      {"the table cannot be written: the mount is undone", {"rename", 1, EIO}, ERROR_WRITE_FAULT, ""},
      {"nothing fails", kNoFault, NO_ERROR, "mounted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewRoot(std::to_string(&c - cases));
    faults = {c.fault};
    calls.clear();
    EXPECT_EQ(LinuxRediscover(), c.code);
    faults.clear();
    std::string table = Table();
    std::size_t at = table.find("\nD ");
    std::string state;
    if (at != std::string::npos) {
      std::string line = table.substr(at + 1, table.find('\n', at + 1) - at - 1);
      for (const char* s : {"mounted", "dirty", "failed"}) {
        if (line.find(std::string(" ") + s + " ") != std::string::npos) state = s;
      }
    }
    EXPECT_EQ(state, c.state) << table;
    EXPECT_EQ(Mounted('D'), c.state == "mounted");
    EXPECT_EQ(LinuxDriveMap(), c.state.empty() ? 1u << 2 : (1u << 2) | (1u << 3));
  }
}

}  // namespace

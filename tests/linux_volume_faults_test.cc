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

#include "platform/host/linux/volumes/drive_table.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/host_call_faults.h"
#include "tests/linux_loop_machine.h"

namespace {

class LinuxVolumeFaults : public LinuxLoopMachine {};

const std::string kCorrupt = "velmorand-drives 1\nD garbage\n";

// The host calls of a pass without media, by what they act on: the folders
// run/velmorand, var/lib/velmorand and media/velmorand, walked to from the
// root a component at a time (on a new machine each one fails, is made and
// opened again, ROOT/run first); then, below the folders held since, the
// daemon's lock and the table's lock, each opened and locked; the table and
// the remembered letters read; the new table (drives.new) opened and
// renamed over the table.
TEST_F(LinuxVolumeFaults, APassWithoutMediaReportsItsFolderFailures) {
  struct Case {
    const char* what;
    HostCallFaultRow fault;
    bool corruptTable;
    APIRET code;
    bool tableRewritten;
  };
  const Case cases[] = {
      {"no right to make the folders", {"mkdir", "*/run", EACCES}, false, ERROR_ACCESS_DENIED, false},
      {"a folder on a read-only filesystem", {"mkdir", "*/run", EROFS}, false, ERROR_ACCESS_DENIED, false},
      {"the daemon's lock cannot be opened",
       {"open", "*/daemon.lock", EACCES},
       false,
       ERROR_ACCESS_DENIED,
       false},
      {"another daemon holds the machine",
       {"flock", "*/daemon.lock", EWOULDBLOCK},
       false,
       ERROR_DRIVE_LOCKED,
       false},
      {"the daemon's lock fails otherwise", {"flock", "*/daemon.lock", EIO}, false, ERROR_WRITE_FAULT, false},
      {"the table's lock cannot be taken",
       {"flock", "*/velmorand/lock", ENOLCK},
       false,
       ERROR_WRITE_FAULT,
       false},
      {"a corrupt table: rebuilt", kNoHostCallFault, true, ERROR_INVALID_DATA, true},
      {"a corrupt table whose rebuilt one cannot be opened",
       {"open", "*/drives.new", EACCES},
       true,
       ERROR_ACCESS_DENIED,
       false},
      {"a corrupt table whose rebuilt one cannot be renamed",
       {"rename", "*/drives.new", EIO},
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
    {
      HostCallFaults faults({c.fault});
      EXPECT_EQ(LinuxRediscover(), c.code);
    }
    std::string table = Table();
    if (c.tableRewritten) {
      EXPECT_EQ(table, "velmorand-drives 1\n");
    } else {
      EXPECT_EQ(table, c.corruptTable ? kCorrupt : "");
    }
    EXPECT_EQ(LinuxDriveMap(), 1u << 2);
  }
}

// On a loop device, each case on a machine of its own: after the folders,
// locks and table as above, the device is opened once for its probe and the
// read of its start (pread) and held until its mount on media/velmorand/D;
// the new table is renamed.
TEST_F(LinuxVolumeFaults, APassOverAVolumeReportsWhatFailedAndUndoesAnUnwrittenTable) {
  if (std::string why = CannotPlug("ext4"); !why.empty()) GTEST_SKIP() << why;
  std::string loop = Stick("ext4", "", false, "8M");
  struct Case {
    const char* what;
    HostCallFaultRow fault;
    APIRET code;
    std::string state;  // of D: in the table, "" for no entry
  };
  const Case cases[] = {
      {"the device is gone when probed", {"open", loop.c_str(), ENXIO}, ERROR_NOT_READY, ""},
      {"the probe fails otherwise", {"open", loop.c_str(), EIO}, ERROR_GEN_FAILURE, ""},
      {"its start cannot be read", {"pread", loop.c_str(), EIO}, ERROR_GEN_FAILURE, ""},
      {"the device goes while its start is read", {"pread", loop.c_str(), ENXIO}, ERROR_NOT_READY, ""},
      {"the mount fails", {"mount", "*/media/velmorand/D", EIO}, ERROR_GEN_FAILURE, "failed"},
      {"no right to mount", {"mount", "*/media/velmorand/D", EPERM}, ERROR_ACCESS_DENIED, "failed"},
      {"the device goes while it is mounted", {"mount", "*/media/velmorand/D", ENXIO}, NO_ERROR, ""},
      {"the table cannot be written: the mount is undone",
       {"rename", "*/drives.new", EIO},
       ERROR_WRITE_FAULT,
       ""},
      {"nothing fails", kNoHostCallFault, NO_ERROR, "mounted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewRoot(std::to_string(&c - cases));
    {
      HostCallFaults faults({c.fault});
      EXPECT_EQ(LinuxRediscover(), c.code);
    }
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

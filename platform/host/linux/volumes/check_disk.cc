// SPDX-License-Identifier: MIT
// chkdsk on the Linux machine: the volume is looked up under the table's
// lock, checked without it, and mounted again under it.
#include "platform/host/linux/volumes/check_disk.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/diagnostics.h"
#include "platform/host/kernel/drive_letter.h"
#include "platform/host/kernel/privilege.h"
#include "platform/host/kernel/run_child.h"
#include "platform/host/linux/settings.h"
#include "platform/host/linux/volumes/check_plan.h"
#include "platform/host/linux/volumes/drive_news.h"
#include "platform/host/linux/volumes/volume_io.h"
#include "platform/host/linux/volumes/volume_plan.h"

using linux_volumes::DriveEntry;
using linux_volumes::Folders;
using linux_volumes::kCheckOperational;
using linux_volumes::kCheckUncorrected;
using linux_volumes::VolumeState;

namespace {

// The daemon's PATH may lack the system folders where the checkers live.
constexpr const char* kSystemFolders = "/usr/sbin:/sbin:/usr/bin:/bin";

const linux_volumes::Checker* FindChecker(const std::string& type, std::string* path) {
  const linux_volumes::Filesystem* filesystem = linux_volumes::FindFilesystem(type);
  if (filesystem == nullptr) return nullptr;
  for (const linux_volumes::Checker& c : filesystem->checkers) {
    if (c.program == nullptr) break;
    // Found as every program root runs is: a user's folder early in root's
    // PATH cannot put its own e2fsck there.
    *path = FindProgramToRun(std::getenv("PATH"), kSystemFolders, c.program);
    if (!path->empty()) return &c;
  }
  return nullptr;
}

// Without privileges: the checker needs only the device node, and reads
// what a stranger's stick holds. Its verdict, or 128 + the signal that ended it.
int RunChecker(const std::string& path, const linux_volumes::Checker& checker, bool fix,
               const std::string& node) {
  ChildResult result = RunChild(path, {checker.program, fix ? checker.repair : checker.readOnly, node},
                                {.withoutPrivileges = true});
  switch (result.outcome) {
    case ChildResult::Outcome::kExited: return result.code;
    case ChildResult::Outcome::kSignaled:
    case ChildResult::Outcome::kTimedOut: return 128 + result.code;
    case ChildResult::Outcome::kNotStarted: return kCheckOperational;
  }
  return kCheckOperational;
}

DriveEntry* EntryOf(std::vector<DriveEntry>& entries, char letter) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [letter](const DriveEntry& e) { return e.letter == letter; });
  return it == entries.end() ? nullptr : &*it;
}

}  // namespace

int LinuxCheckDisk(char letter, bool fix) {
  letter = DriveLetter(letter);
  Folders folders = linux_volumes::CurrentFolders();
  DriveEntry entry;
  {
    linux_volumes::TableLock lock(folders);
    if (lock.error() != 0) {
      CheckMessage("cannot lock " + folders.run + "/lock: " + std::strerror(lock.error()));
      return kCheckOperational;
    }
    std::vector<DriveEntry> entries = linux_volumes::LoadTable(folders, nullptr);
    DriveEntry* found = EntryOf(entries, letter);
    linux_volumes::CheckFacts facts;
    facts.letter = letter;
    facts.inTable = found != nullptr;
    if (found != nullptr) {
      entry = *found;
      facts.stack = linux_volumes::StackNow(entry, linux_volumes::ReleaseMode::kIdle);
      dev_t device = linux_volumes::DeviceNumber(entry.node);
      facts.stack.mounted = facts.stack.mounted && device != 0 &&
                            makedev(facts.stack.own.major, facts.stack.own.minor) == device;
      if (facts.stack.mounted && facts.stack.stacked.empty())
        facts.rootAnswers = linux_volumes::RootReadable(entry.mountPoint);
    }
    linux_volumes::CheckPlan plan = linux_volumes::PlanCheck(facts);
    if (plan.step == linux_volumes::CheckStep::kStop) {
      CheckMessage(plan.message);
      return plan.code;
    }
    if (plan.step == linux_volumes::CheckStep::kUnmountFirst) {
      // Never detached lazily, which leaves it live for whoever still holds it.
      // A LUKS volume's mapping stays: the check reads the filesystem in it.
      linux_volumes::Released released =
          linux_volumes::ReleaseVolume(folders, entry, linux_volumes::ReleaseMode::kIdle, true);
      int error = released.Freed() ? 0 : released.error != 0 ? released.error : EBUSY;
      if (error != 0) {
        CheckMessage(std::string(1, letter) + ": does not answer but is in use (" + std::strerror(error) +
                     "); it is not checked.");
        return kCheckOperational;
      }
      found->state = VolumeState::kFailed;
      (void)linux_volumes::WriteDriveTable(folders, entries);
    }
  }

  // No checker runs on a volume mounted or still live anywhere: the kernel
  // grants an exclusive open only to a device nothing mounts or claims. The
  // table's entry is checked against what that descriptor holds.
  linux_volumes::Descriptor claim;
  APIRET rc = linux_volumes::OpenDevice(entry.node, O_EXCL, &claim);
  if (rc != NO_ERROR) {
    bool busy = errno == EBUSY;
    std::string line(1, letter);
    if (busy) {
      line += ": is mounted or in use elsewhere; it is not checked.";
    } else {
      line.append(": cannot be opened (").append(std::strerror(errno)).append("); it is not checked.");
    }
    CheckMessage(line);
    return kCheckOperational;
  }
  std::string reason;
  if (linux_volumes::SameVolume(claim.get(), entry, &reason) != NO_ERROR) {
    CheckMessage(std::string(1, letter) + ": is not the volume in the drive table: " + reason +
                 "; it is not checked.");
    return kCheckOperational;
  }

  // The lock is not held during the check: a stick pulled meanwhile must be
  // released at once by the daemon's other thread.
  std::string program;
  int verdict = 0;
  const linux_volumes::Checker* checker = FindChecker(entry.type, &program);
  if (checker != nullptr) {
    // The claim is held through the check, so that nothing mounts the volume
    // meanwhile; a checker that claims the device itself to repair it would
    // find it taken, so it is given up just before: that checker then fails
    // rather than checking a volume someone has mounted in between.
    if (fix && checker->claimsToRepair) claim = linux_volumes::Descriptor();
    verdict = RunChecker(program, *checker, fix, entry.node);
    if (verdict == 1 && fix && checker->oneIsCorrected) verdict = 0;
  } else {
    CheckMessage("no checker for " + entry.type + " volumes; mounting it unchecked.");
  }
  linux_volumes::TellDriveNews(linux_volumes::DriveEvent::kChecked, entry, verdict);
  if (verdict != 0 || !fix) return verdict;
  std::vector<std::uint8_t> start;
  if (claim.valid()) {
    rc = linux_volumes::ReadStart(claim.get(), &start);
  } else {
    rc = linux_volumes::ReadStart(entry.node, &start);
  }
  if (rc != NO_ERROR) return kCheckOperational;
  if (linux_volumes::IsDirty(entry.type, start)) return kCheckUncorrected;
  // The mount opens the device exclusively itself.
  claim = linux_volumes::Descriptor();

  linux_volumes::TableLock lock(folders);
  if (lock.error() != 0) return kCheckOperational;
  std::vector<DriveEntry> entries = linux_volumes::LoadTable(folders, nullptr);
  DriveEntry* again = EntryOf(entries, entry.letter);
  if (again == nullptr || again->syspath != entry.syspath || again->identity != entry.identity ||
      !linux_volumes::StillThere(*again)) {
    CheckMessage(std::string("drive ") + letter + ": went away during the check.");
    return kCheckOperational;
  }
  linux_volumes::Remounted done = linux_volumes::MountAgain(folders, &entries, again);
  rc = done.mount;
  if (done.tableError != 0) {
    CheckMessage("cannot write the drive table " + folders.table());
    return kCheckOperational;
  }
  if (rc != NO_ERROR) {
    CheckMessage(std::string("checked, but ") + letter + ": cannot be mounted: error " + std::to_string(rc));
    return kCheckOperational;
  }
  return 0;
}

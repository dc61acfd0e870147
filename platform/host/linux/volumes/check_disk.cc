// SPDX-License-Identifier: MIT
// chkdsk on the Linux machine: the steps its plan (check_plan.h) names,
// carried out one by one, each recording what it found for the next
// decision. The volume is looked up under the table's lock, checked
// without it, and mounted again under it.
#include "platform/host/linux/volumes/check_disk.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/kernel/diagnostics.h"
#include "platform/host/kernel/drive_letter.h"
#include "platform/host/kernel/privilege.h"
#include "platform/host/kernel/run_child.h"
#include "platform/host/linux/volumes/check_plan.h"
#include "platform/host/linux/volumes/drive_news.h"
#include "platform/host/linux/volumes/volume_io.h"

using linux_volumes::CheckStep;
using linux_volumes::DriveEntry;
using linux_volumes::Folders;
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

DriveEntry* EntryOf(std::vector<DriveEntry>& entries, char letter) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [letter](const DriveEntry& e) { return e.letter == letter; });
  return it == entries.end() ? nullptr : &*it;
}

}  // namespace

int LinuxCheckDisk(char letter, bool fix) {
  Folders folders = linux_volumes::CurrentFolders();
  linux_volumes::CheckFacts facts;
  facts.letter = DriveLetter(letter);
  facts.fix = fix;
  facts.run = folders.run;
  facts.table = folders.table();
  std::optional<linux_volumes::TableLock> lock;
  std::vector<DriveEntry> entries;
  DriveEntry entry;  // as the look under the lock found it
  linux_volumes::HeldDevice claim;
  std::string program;
  for (;;) {
    linux_volumes::CheckPlan plan = linux_volumes::PlanCheck(facts);
    if (!plan.message.empty()) CheckMessage(plan.message);
    switch (plan.step) {
      case CheckStep::kStart:
      case CheckStep::kStop: return plan.code;
      case CheckStep::kLookUp: {
        lock.emplace(folders);
        facts.lockError = lock->error();
        if (facts.lockError != 0) break;
        entries = linux_volumes::LoadTable(folders, nullptr);
        const DriveEntry* found = EntryOf(entries, facts.letter);
        facts.inTable = found != nullptr;
        if (found == nullptr) break;
        entry = *found;
        facts.type = entry.type;
        facts.device = linux_volumes::DeviceNumber(entry.node);
        facts.stack = linux_volumes::StackOf(linux_volumes::CurrentMounts(), entry, facts.device);
        break;
      }
      case CheckStep::kLookAtRoot: facts.rootAnswers = linux_volumes::RootReadable(entry.mountPoint); break;
      case CheckStep::kUnmount:
        // A LUKS volume's mapping stays: the check reads the filesystem in it.
        facts.released =
            linux_volumes::ReleaseVolume(folders, entry, linux_volumes::ReleaseMode::kIdle, true);
        break;
      case CheckStep::kRecordUnmounted:
        EntryOf(entries, facts.letter)->state = VolumeState::kFailed;
        (void)linux_volumes::WriteDriveTable(folders, entries);
        break;
      case CheckStep::kClaim: {
        // The lock is not held during the check: a stick pulled meanwhile
        // must be released at once by the daemon's other thread.
        lock.reset();
        // The kernel grants an exclusive open only to a device nothing
        // mounts or claims; the table's entry is checked against what that
        // descriptor holds.
        linux_volumes::Descriptor opened;
        dev_t number = 0;
        if (linux_volumes::OpenDevice(entry.node, O_EXCL, &opened, &number) != NO_ERROR) {
          facts.claimError = errno != 0 ? errno : EIO;
          break;
        }
        claim = linux_volumes::HeldDevice(std::move(opened), number);
        if (linux_volumes::SameVolume(&claim, entry, &facts.notTheVolume) != NO_ERROR) break;
        facts.notTheVolume.clear();
        facts.checker = FindChecker(entry.type, &program);
        break;
      }
      case CheckStep::kRunChecker: {
        if (plan.releaseClaim) claim = linux_volumes::HeldDevice();
        // Without privileges: the checker needs only the device node, and
        // reads what a stranger's stick holds.
        const linux_volumes::Checker& checker = *facts.checker;
        facts.checkerResult =
            RunChild(program, {checker.program, fix ? checker.repair : checker.readOnly, entry.node},
                     {.withoutPrivileges = true});
        break;
      }
      case CheckStep::kTellVerdict:
        linux_volumes::TellDriveNews(linux_volumes::DriveEvent::kChecked, entry, plan.code);
        break;
      case CheckStep::kReadStart: {
        std::vector<std::uint8_t> start;
        facts.startRead = claim.get() >= 0 ? linux_volumes::ReadStart(claim.get(), &start)
                                           : linux_volumes::ReadStart(entry.node, &start);
        facts.stillDirty = facts.startRead == NO_ERROR && linux_volumes::IsDirty(entry.type, start);
        break;
      }
      case CheckStep::kLookAgain: {
        // The mount opens the device exclusively itself.
        claim = linux_volumes::HeldDevice();
        lock.emplace(folders);
        facts.relockError = lock->error();
        if (facts.relockError != 0) break;
        entries = linux_volumes::LoadTable(folders, nullptr);
        const DriveEntry* again = EntryOf(entries, entry.letter);
        facts.stillThere = again != nullptr && again->syspath == entry.syspath &&
                           again->identity == entry.identity && linux_volumes::StillThere(*again);
        break;
      }
      case CheckStep::kMountAgain:
        facts.remounted = linux_volumes::MountAgain(folders, &entries, EntryOf(entries, entry.letter));
        break;
    }
    facts.done = plan.step;
  }
}

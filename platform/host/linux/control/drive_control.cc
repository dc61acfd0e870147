// SPDX-License-Identifier: MIT
// The list of drives and the safe removal, done by the root daemon for the
// clients of its control socket. Everything on a stick and every process of
// another user is untrusted: names pass through Printable, files are matched
// by device number, never by path.
#include "platform/host/linux/control/drive_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/accounts.h"
#include "platform/host/linux/control/control_request.h"
#include "platform/host/linux/control/drive_record.h"
#include "platform/host/linux/control/eject_plan.h"
#include "platform/host/linux/descriptor.h"
#include "platform/host/linux/mount_table.h"
#include "platform/host/linux/state_files.h"
#include "platform/host/linux/sysfs.h"
#include "platform/host/linux/volumes/volume_manager.h"

namespace linux_control {

namespace {

using linux_volumes::DeviceNumber;
using linux_volumes::DriveEntry;
using linux_volumes::Folders;
using linux_volumes::StateName;
using linux_volumes::VolumeState;

// Disables the device's port, as a desktop's power-off does; where the
// kernel has no such attribute, the device is unbound from its driver.
bool PowerOff(const std::string& usbDevice) {
  if (linux_sysfs::Write(usbDevice + "/remove", "1")) return true;
  return linux_sysfs::Write(usbDevice + "/driver/unbind", linux_sysfs::KernelName(usbDevice));
}

std::string UserName(uid_t uid) {
  UserAccount user;
  if (FindUserById(uid, &user)) return Printable(user.name);
  return "uid " + std::to_string(uid);
}

// Whether a descriptor's fdinfo names one of the mounts.
bool OnMounts(const std::string& fdinfo, const std::vector<int>& mounts) {
  std::string text;
  int id = 0;
  return linux_volumes::ReadWholeFile(fdinfo, &text) && ParseMountId(text, &id) &&
         std::find(mounts.begin(), mounts.end(), id) != mounts.end();
}

// Whether what path leads to (a process's cwd, root, program or open file)
// lies on the filesystem: by its st_dev, or where it cannot be looked at (a
// FUSE mount answers no one but its owner, root included), by the mount it
// lies on, which the kernel tells without asking the filesystem. fdinfo:
// the descriptor's, or "" to open path for one of our own.
bool OnDevice(const std::string& path, dev_t device, const std::vector<int>& mounts,
              const std::string& fdinfo = "") {
  struct stat st;
  if (host::stat(path.c_str(), &st) == 0) return st.st_dev == device;
  if (errno != EACCES || mounts.empty()) return false;
  if (!fdinfo.empty()) return OnMounts(fdinfo, mounts);
  linux_files::Descriptor opened(host::open(path.c_str(), O_PATH | O_CLOEXEC));
  return opened.get() >= 0 && OnMounts("/proc/self/fdinfo/" + std::to_string(opened.get()), mounts);
}

// Whether a process maps a file of device: its maps file read line by
// line, however many mappings it has.
bool MapsOnDevice(const std::string& path, dev_t device) {
  bool found = false;
  (void)linux_volumes::ReadLines(path, [&found, device](std::string_view line) {
    dev_t mapped = 0;
    unsigned long inode = 0;
    found = ParseMapsLine(line, &mapped, &inode) && inode != 0 && mapped == device;
    return !found;
  });
  return found;
}

// The holder lines of the filesystem whose st_dev is device, and of the
// processes of other namespaces that mount it.
std::string HolderLinesOf(dev_t device, const std::vector<linux_volumes::ForeignMount>& foreign = {}) {
  std::vector<pid_t> mounting;
  for (const linux_volumes::ForeignMount& f : foreign) mounting.push_back(f.pid);
  return HolderLines(HoldersOf(device, mounting));
}

}  // namespace

bool ParseMapsLine(std::string_view line, dev_t* device, unsigned long* inode) {
  // address perms offset major:minor inode [path]: the fourth and fifth fields.
  std::string_view fields[5];
  std::size_t at = 0;
  for (std::string_view& field : fields) {
    while (at < line.size() && line[at] == ' ') at++;
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    field = line.substr(at, end - at);
    if (field.empty()) return false;
    at = end;
  }
  auto number = [](std::string_view digits, int base, unsigned long long limit, unsigned long long* value) {
    if (digits.empty() || digits.size() > 20) return false;
    *value = 0;
    for (char c : digits) {
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : base;
      if (digit >= base || *value > (limit - static_cast<unsigned>(digit)) / static_cast<unsigned>(base))
        return false;
      *value = *value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    return true;
  };
  std::size_t colon = fields[3].find(':');
  unsigned long long major = 0;
  unsigned long long minor = 0;
  unsigned long long node = 0;
  if (colon == std::string_view::npos || !number(fields[3].substr(0, colon), 16, 0xfff, &major) ||
      !number(fields[3].substr(colon + 1), 16, 0xfffff, &minor) || !number(fields[4], 10, ~0ULL, &node)) {
    return false;
  }
  *device = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
  *inode = static_cast<unsigned long>(node);
  return true;
}

bool ParseMountId(std::string_view fdinfo, int* id) {
  constexpr std::string_view kField = "mnt_id:";
  for (std::size_t at = 0; at < fdinfo.size();) {
    std::size_t end = fdinfo.find('\n', at);
    if (end == std::string_view::npos) end = fdinfo.size();
    std::string_view line = fdinfo.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kField)) continue;
    line.remove_prefix(kField.size());
    while (!line.empty() && (line[0] == '\t' || line[0] == ' ')) line.remove_prefix(1);
    if (line.empty() || line.size() > 9) return false;
    int number = 0;
    for (char c : line) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + (c - '0');
    }
    *id = number;
    return true;
  }
  return false;
}

std::string ProcessName(std::string_view comm) {
  comm = comm.substr(0, comm.find('\n'));
  return Printable(comm.substr(0, kProcessNameMax));
}

std::vector<Holder> HoldersOf(dev_t device, const std::vector<pid_t>& mounting) {
  std::vector<Holder> holders;
  // The mounts of the filesystem here, for the files that cannot be looked at.
  std::vector<int> mounts;
  for (const linux_volumes::MountRecord& m : linux_volumes::CurrentMounts()) {
    if (makedev(m.major, m.minor) == device) mounts.push_back(m.id);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> proc(host::opendir("/proc"), closedir);
  if (!proc) return holders;
  while (dirent* d = readdir(proc.get())) {
    const char* name = d->d_name;
    if (*name == '\0' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    std::string base = std::string("/proc/") + name;
    std::vector<std::string> how;
    if (OnDevice(base + "/cwd", device, mounts)) how.push_back("cwd");
    if (OnDevice(base + "/root", device, mounts)) how.push_back("root");
    if (OnDevice(base + "/exe", device, mounts)) how.push_back("program");
    std::unique_ptr<DIR, int (*)(DIR*)> fds(host::opendir((base + "/fd").c_str()), closedir);
    while (fds) {
      dirent* f = readdir(fds.get());
      if (f == nullptr) break;
      if (f->d_name[0] == '.') continue;
      if (OnDevice(base + "/fd/" + f->d_name, device, mounts, base + "/fdinfo/" + f->d_name)) {
        how.push_back("open file");
        break;
      }
    }
    if (MapsOnDevice(base + "/maps", device)) how.push_back("mapped file");
    pid_t pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
    if (std::find(mounting.begin(), mounting.end(), pid) != mounting.end())
      how.push_back("mounted in its namespace");
    if (how.empty()) continue;
    Holder h;
    h.pid = pid;
    struct stat st;
    h.uid = host::stat(base.c_str(), &st) == 0 ? st.st_uid : 0;
    h.user = UserName(h.uid);
    h.command = ProcessName(linux_sysfs::AttributeFile(base + "/comm"));
    for (std::size_t i = 0; i < how.size(); i++) h.how += (i == 0 ? "" : ", ") + how[i];
    holders.push_back(h);
  }
  std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
  return holders;
}

namespace {

bool ReadTable(std::vector<DriveEntry>* entries, Reply* reply) {
  Folders folders = linux_volumes::CurrentFolders();
  std::string error;
  if (linux_volumes::ReadDriveTable(folders, entries, &error) == linux_volumes::TableRead::kCorrupt) {
    reply->text = "The drive table " + folders.table() + " " + error + ".\n";
    return false;
  }
  return true;
}

}  // namespace

Reply ListDrives(bool json) {
  std::vector<DriveEntry> entries;
  Reply reply;
  if (!ReadTable(&entries, &reply)) return reply;
  // Then the devices another program mounted, without a letter.
  for (const DriveEntry& e : LinuxOtherMounts()) entries.push_back(e);
  reply.text = ListText(entries, json);
  reply.done = true;
  return reply;
}

Reply DriveInfo(char letter, bool json) {
  std::vector<DriveEntry> entries;
  Reply reply;
  if (!ReadTable(&entries, &reply)) return reply;
  return InfoReply(entries, letter, json);
}

namespace {

// An eject, or with unmountOnly an unmount: the letter's volume alone,
// which keeps its letter, and no power-off. The facts gathered here, the
// decisions and the text the plan's (eject_plan.h).
Reply ReleaseDrive(char letter, bool force, bool unmountOnly) {
  Folders folders = linux_volumes::CurrentFolders();
  Reply reply;
  EjectFacts facts;
  facts.letter = letter;
  facts.force = force;
  facts.unmountOnly = unmountOnly;
  std::string error;
  if (letter != 'C' &&
      linux_volumes::ReadDriveTable(folders, &facts.looked, &error) == linux_volumes::TableRead::kCorrupt) {
    reply.text = TableUnreadable(folders.table(), error);
    return reply;
  }
  reply.text = EjectRefusal(letter, facts.looked, unmountOnly);
  if (!reply.text.empty()) return reply;
  for (const DriveEntry& e : facts.looked) {
    // A LUKS volume's filesystem lies on the USB device of the volume.
    if (e.letter == letter && !unmountOnly)
      facts.usbDevice = linux_sysfs::UsbDeviceAbove(e.container.empty() ? e.syspath : e.container);
    facts.lookedStacks.push_back(linux_volumes::StackNow(e, linux_volumes::ReleaseMode::kIdle));
  }

  // Before the lock: the flush, and who holds what is mounted there.
  EjectPrelude prelude = PlanPrelude(facts);
  for (const linux_volumes::MountRecord& m : prelude.flush) linux_volumes::FlushMount(m.mountPoint, m);
  std::map<dev_t, std::string> holders;
  for (dev_t device : prelude.holdersOf) holders[device] = HolderLinesOf(device);

  linux_volumes::TableLock lock(folders);
  if (lock.error() != 0) {
    reply.text = CannotLock(folders.run, lock.error());
    return reply;
  }
  if (linux_volumes::ReadDriveTable(folders, &facts.table, &error) == linux_volumes::TableRead::kCorrupt) {
    reply.text = TableUnreadable(folders.table(), error);
    return reply;
  }
  for (const DriveEntry& e : facts.table) {
    facts.stacks.push_back(linux_volumes::StackNow(e, linux_volumes::ReleaseMode::kIdle));
    // A private copy in another namespace outlives every unmount here.
    std::vector<linux_volumes::ForeignMount> foreign;
    const linux_volumes::MountStack& stack = facts.stacks.back();
    dev_t number = stack.mounted ? makedev(stack.own.major, stack.own.minor) : DeviceNumber(e.node);
    if (GoesWith(e, letter, facts.usbDevice) && number != 0) {
      for (const linux_volumes::ForeignMount& f : linux_volumes::MountedInOtherNamespaces(number)) {
        if (!f.propagates) foreign.push_back(f);
      }
    }
    facts.foreign.push_back(foreign.empty() ? "" : HolderLinesOf(number, foreign));
  }
  EjectPlan plan = PlanEject(facts);
  if (!plan.refusal.empty()) {
    reply.text = plan.refusal;
    return reply;
  }
  std::vector<EjectResult> results;
  for (std::size_t i : plan.release) {
    EjectResult r;
    // An unmount keeps the letter, and a LUKS volume's mapping with it.
    r.released = linux_volumes::ReleaseVolume(
        folders, facts.table[i],
        force ? linux_volumes::ReleaseMode::kForced : linux_volumes::ReleaseMode::kIdle, unmountOnly);
    if (r.released.error == EBUSY && !r.released.inside) {
      auto seen = holders.find(makedev(r.released.failed.major, r.released.failed.minor));
      r.holders = seen != holders.end() ? seen->second : HolderLines({});
    } else if (r.released.error == 0 && (r.released.held || !r.released.foreign.empty())) {
      // Rare (a namespace made meanwhile, a forced detach in use): looked for now.
      r.holders = HolderLinesOf(r.released.filesystem, r.released.foreign);
    }
    results.push_back(r);
  }
  EjectOutcome outcome = FinishEject(facts, plan, results);
  reply.text = outcome.failures;
  if (outcome.write) {
    int written = linux_volumes::WriteDriveTable(folders, outcome.table);
    if (written != 0) {
      reply.text += TableUnwritable(folders.table(), written);
      return reply;
    }
    for (const DriveEntry& e : facts.table) {
      bool kept = std::any_of(outcome.table.begin(), outcome.table.end(), [&e](const DriveEntry& k) {
        return k.letter == e.letter && k.syspath == e.syspath;
      });
      if (!kept) linux_volumes::TellDriveNews(linux_volumes::DriveEvent::kEjected, e);
    }
  }
  reply.text += outcome.rest;
  if (!outcome.powerOff) return reply;
  bool powerOffFailed = !unmountOnly && !facts.usbDevice.empty() && !PowerOff(facts.usbDevice);
  reply.text += FreedReply(facts, powerOffFailed);
  reply.done = true;
  return reply;
}

}  // namespace

Reply EjectDrive(char letter, bool force) {
  return ReleaseDrive(letter, force, false);
}

Reply UnmountDrive(char letter, bool force) {
  return ReleaseDrive(letter, force, true);
}

Reply MountDrive(char letter) {
  Folders folders = linux_volumes::CurrentFolders();
  Reply reply;
  MountFacts facts;
  facts.letter = letter;
  // C: is refused before any lock.
  std::optional<linux_volumes::TableLock> lock;
  if (letter != 'C') {
    lock.emplace(folders);
    if (lock->error() != 0) {
      reply.text = CannotLock(folders.run, lock->error());
      return reply;
    }
    facts.table = linux_volumes::LoadTable(folders, nullptr);
    for (const DriveEntry& e : facts.table) {
      if (e.letter == letter && (e.state == VolumeState::kUnmounted || e.state == VolumeState::kFailed))
        facts.stillThere = linux_volumes::StillThere(e);
    }
  }
  MountPlan plan = PlanMount(facts);
  if (!plan.refusal.empty()) {
    reply.text = plan.refusal;
    return reply;
  }
  linux_volumes::Remounted done = linux_volumes::MountAgain(folders, &facts.table, &facts.table[plan.entry]);
  reply.text = MountReply(facts, plan, done, folders.table());
  reply.done = done.tableError == 0 && done.mount == NO_ERROR;
  return reply;
}

}  // namespace linux_control

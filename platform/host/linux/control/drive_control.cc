// SPDX-License-Identifier: MIT
// The list of drives and the safe removal, done by the root daemon for the
// clients of its control socket. Everything on a stick and every process of
// another user is untrusted: names pass through Printable, files are matched
// by device number, never by path.
#include "platform/host/linux/control/drive_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/linux/control/control_request.h"
#include "platform/host/linux/control/drive_record.h"
#include "platform/host/linux/control/eject_plan.h"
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

std::string Letter(char letter) {
  return std::string(1, letter) + ":";
}

// The entry's own volume is what is mounted last at its mount point: its
// device's number, or (a FUSE mount such as ntfs-3g's, whose number is the
// kernel's anonymous one) its device named as the source. *mounted: the
// mount's device number, which the files on it carry as st_dev.
bool OurMount(const DriveEntry& e, dev_t* mounted) {
  *mounted = 0;
  std::vector<linux_volumes::MountRecord> mounts = linux_volumes::CurrentMounts();
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->mountPoint != e.mountPoint) continue;
    dev_t device = DeviceNumber(e.node);
    *mounted = makedev(it->major, it->minor);
    return device != 0 && (*mounted == device || it->source == e.node);
  }
  return false;
}

// Disables the device's port, as a desktop's power-off does; where the
// kernel has no such attribute, the device is unbound from its driver.
bool PowerOff(const std::string& usbDevice) {
  if (linux_sysfs::Write(usbDevice + "/remove", "1")) return true;
  return linux_sysfs::Write(usbDevice + "/driver/unbind", linux_sysfs::KernelName(usbDevice));
}

std::string UserName(uid_t uid) {
  passwd pw;
  passwd* found = nullptr;
  std::array<char, 4096> buffer;
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return Printable(found->pw_name);
  }
  return "uid " + std::to_string(uid);
}

bool OnDevice(const std::string& path, dev_t device) {
  struct stat st;
  return host::stat(path.c_str(), &st) == 0 && st.st_dev == device;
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

// Without the right to look into other users' processes, or held by the
// kernel (a loop device, a swap file, a bind mount).
constexpr const char* kNoHolderSeen = "  no process that the daemon can see\n";

std::string HolderLines(dev_t device) {
  std::string lines;
  for (const Holder& h : HoldersOf(device)) {
    lines += "  " + std::to_string(h.pid) + " " + h.command + " (" + UserName(h.uid) + ": " + h.how + ")\n";
  }
  if (lines.empty()) lines = kNoHolderSeen;
  return lines;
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

std::string ProcessName(std::string_view comm) {
  comm = comm.substr(0, comm.find('\n'));
  return Printable(comm.substr(0, kProcessNameMax));
}

std::vector<Holder> HoldersOf(dev_t device) {
  std::vector<Holder> holders;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(host::opendir("/proc"), closedir);
  if (!proc) return holders;
  while (dirent* d = readdir(proc.get())) {
    const char* name = d->d_name;
    if (*name == '\0' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    std::string base = std::string("/proc/") + name;
    std::vector<std::string> how;
    if (OnDevice(base + "/cwd", device)) how.push_back("cwd");
    if (OnDevice(base + "/root", device)) how.push_back("root");
    if (OnDevice(base + "/exe", device)) how.push_back("program");
    std::unique_ptr<DIR, int (*)(DIR*)> fds(host::opendir((base + "/fd").c_str()), closedir);
    while (fds) {
      dirent* f = readdir(fds.get());
      if (f == nullptr) break;
      if (f->d_name[0] == '.') continue;
      if (OnDevice(base + "/fd/" + f->d_name, device)) {
        how.push_back("open file");
        break;
      }
    }
    if (MapsOnDevice(base + "/maps", device)) how.push_back("mapped file");
    if (how.empty()) continue;
    Holder h;
    h.pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
    struct stat st;
    h.uid = host::stat(base.c_str(), &st) == 0 ? st.st_uid : 0;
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

// The list's line of old: the record's fields but the UUID, the size
// before the state.
std::string ListLine(const std::vector<RecordField>& fields) {
  auto value = [&fields](const char* name) {
    for (const RecordField& f : fields) {
      if (f.name == name) return f.value;
    }
    return std::string();
  };
  std::string line;
  for (const char* name : {"letter", "device", "type", "label", "size", "state", "mountpoint"}) {
    if (!line.empty()) line += '\t';
    line += value(name);
  }
  return line + "\n";
}

}  // namespace

Reply ListDrives(bool json) {
  std::vector<DriveEntry> entries;
  Reply reply;
  if (!ReadTable(&entries, &reply)) return reply;
  std::vector<std::vector<RecordField>> rows;
  for (const DriveEntry& e : entries) rows.push_back(DriveFields(DescribeDrive(e)));
  if (json) {
    reply.text = FieldsJsonArray(rows);
  } else {
    for (const auto& fields : rows) reply.text += ListLine(fields);
  }
  reply.done = true;
  return reply;
}

Reply DriveInfo(char letter, bool json) {
  std::vector<DriveEntry> entries;
  Reply reply;
  if (!ReadTable(&entries, &reply)) return reply;
  for (const DriveEntry& e : entries) {
    if (e.letter != letter) continue;
    std::vector<RecordField> fields = DriveFields(DescribeDrive(e));
    reply.text = json ? FieldsJson(fields) : FieldsLines(fields);
    reply.done = true;
    return reply;
  }
  reply.text = "Drive " + Letter(letter) + " is not in use.\n";
  return reply;
}

namespace {

// An eject, or with unmountOnly an unmount: the letter's volume alone,
// which keeps its letter, and no power-off.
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
    reply.text = "The drive table " + folders.table() + " " + error + ".\n";
    return reply;
  }
  reply.text = EjectRefusal(letter, facts.looked, unmountOnly);
  if (!reply.text.empty()) return reply;
  for (const DriveEntry& e : facts.looked) {
    // A LUKS volume's filesystem lies on the USB device of the volume.
    if (e.letter == letter && !unmountOnly)
      facts.usbDevice = linux_sysfs::UsbDeviceAbove(e.container.empty() ? e.syspath : e.container);
  }

  // The flush can take long on a slow stick: done before the lock, so that
  // a stick pulled meanwhile is still released at once.
  for (const DriveEntry& e : facts.looked) {
    dev_t mounted = 0;
    if (!GoesWith(e, letter, facts.usbDevice) || !OurMount(e, &mounted)) continue;
    int fd = host::open(e.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && host::fstat(fd, &st) == 0 && st.st_dev == mounted) (void)host::syncfs(fd);
    if (fd >= 0) close(fd);
  }

  // Who holds what is mounted there is looked for before the lock, for the
  // message should an unmount find it busy: a look at every process can take
  // long, and a pass must not wait for it.
  std::map<dev_t, std::string> holders;
  for (const DriveEntry& e : facts.looked) {
    if (force || !GoesWith(e, letter, facts.usbDevice)) continue;
    linux_volumes::MountStack stack = linux_volumes::StackNow(e, linux_volumes::ReleaseMode::kIdle);
    std::vector<linux_volumes::MountRecord> mounts = stack.stacked;
    if (stack.mounted) mounts.push_back(stack.own);
    for (const linux_volumes::MountRecord& m : mounts) {
      dev_t device = makedev(m.major, m.minor);
      if (holders.find(device) == holders.end()) holders[device] = HolderLines(device);
    }
  }

  linux_volumes::TableLock lock(folders);
  if (lock.error() != 0) {
    reply.text = "Cannot lock " + folders.run + "/lock: " + std::strerror(lock.error()) + ".\n";
    return reply;
  }
  if (linux_volumes::ReadDriveTable(folders, &facts.table, &error) == linux_volumes::TableRead::kCorrupt) {
    reply.text = "The drive table " + folders.table() + " " + error + ".\n";
    return reply;
  }
  for (const DriveEntry& e : facts.table)
    facts.stacks.push_back(linux_volumes::StackNow(e, linux_volumes::ReleaseMode::kIdle));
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
      r.holders = seen != holders.end() ? seen->second : kNoHolderSeen;
    }
    results.push_back(r);
  }
  EjectOutcome outcome = FinishEject(facts, plan, results);
  reply.text = outcome.failures;
  if (outcome.write) {
    int written = linux_volumes::WriteDriveTable(folders, outcome.table);
    if (written != 0) {
      reply.text += "Cannot write the drive table " + folders.table() + ": " + std::strerror(written) + ".\n";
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
  if (unmountOnly) {
    reply.text +=
        "Drive " + Letter(letter) + " is unmounted; mount " + Letter(letter) + " mounts it again.\n";
    reply.done = true;
    return reply;
  }
  if (!facts.usbDevice.empty() && !PowerOff(facts.usbDevice)) {
    reply.text += "The USB device " + facts.usbDevice.substr(facts.usbDevice.rfind('/') + 1) +
                  " could not be powered off; it is unmounted all the same.\n";
  }
  reply.text += "Drive " + Letter(letter) + " can be removed.\n";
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
  if (letter == 'C') {
    reply.text = "Drive C: is the system's own and is mounted by the system.\n";
    return reply;
  }
  linux_volumes::TableLock lock(folders);
  if (lock.error() != 0) {
    reply.text = "Cannot lock " + folders.run + "/lock: " + std::strerror(lock.error()) + ".\n";
    return reply;
  }
  std::vector<DriveEntry> entries = linux_volumes::LoadTable(folders, nullptr);
  auto entry = std::find_if(entries.begin(), entries.end(),
                            [letter](const DriveEntry& e) { return e.letter == letter; });
  if (entry == entries.end()) {
    reply.text = "Drive " + Letter(letter) + " is not in use.\n";
    return reply;
  }
  // A dirty volume is mounted by its check (chkdsk X: /f), never unchecked.
  if (entry->state != VolumeState::kUnmounted && entry->state != VolumeState::kFailed) {
    reply.text = "Drive " + Letter(letter) + " is " + StateName(entry->state) + "; it was not mounted.\n";
    return reply;
  }
  if (!linux_volumes::StillThere(*entry)) {
    reply.text = "Drive " + Letter(letter) + " is no longer there.\n";
    return reply;
  }
  linux_volumes::Remounted done = linux_volumes::MountAgain(folders, &entries, &*entry);
  if (done.tableError != 0) {
    reply.text =
        "Cannot write the drive table " + folders.table() + ": " + std::strerror(done.tableError) + ".\n";
  } else if (done.mount != NO_ERROR) {
    reply.text =
        "Drive " + Letter(letter) + " cannot be mounted: error " + std::to_string(done.mount) + ".\n";
  } else {
    reply.text = "Drive " + Letter(letter) + " is mounted at " + Printable(entry->mountPoint) + ".\n";
    reply.done = true;
  }
  return reply;
}

}  // namespace linux_control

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
#include <memory>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/linux/control/control_request.h"
#include "platform/host/linux/control/eject_plan.h"
#include "platform/host/linux/sysfs.h"
#include "platform/host/linux/volumes/drive_table.h"
#include "platform/host/linux/volumes/mount_table.h"
#include "platform/host/linux/volumes/volume_io.h"
#include "platform/host/linux/volumes/volume_rules.h"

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

// Probed as the pass probes a device: opened as a block device, by libblkid.
std::string LabelOf(const std::string& node) {
  linux_volumes::Probe probe;
  return linux_volumes::ProbeFilesystem(node, &probe) == NO_ERROR ? probe.label : "";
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

bool MapsOnDevice(const std::string& path, dev_t device) {
  std::string text;
  if (!linux_volumes::ReadWholeFile(path, &text)) return false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long inode = 0;
    // address perms offset major:minor inode [path]
    if (std::sscanf(text.c_str() + start, "%*s %*s %*s %x:%x %lu", &major, &minor, &inode) == 3 &&
        inode != 0 && makedev(major, minor) == device) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::string HolderLines(dev_t device) {
  std::string lines;
  for (const Holder& h : HoldersOf(device)) {
    lines += "  " + std::to_string(h.pid) + " " + h.command + " (" + UserName(h.uid) + ": " + h.how + ")\n";
  }
  // Without the right to look into other users' processes, or held by the
  // kernel (a loop device, a swap file, a bind mount).
  if (lines.empty()) lines = "  no process that the daemon can see\n";
  return lines;
}

}  // namespace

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
    h.command = Printable(linux_sysfs::AttributeFile(base + "/comm"));
    for (std::size_t i = 0; i < how.size(); i++) h.how += (i == 0 ? "" : ", ") + how[i];
    holders.push_back(h);
  }
  std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
  return holders;
}

Reply ListDrives() {
  Folders folders = linux_volumes::CurrentFolders();
  std::vector<DriveEntry> entries;
  std::string error;
  Reply reply;
  if (linux_volumes::ReadDriveTable(folders, &entries, &error) == linux_volumes::TableRead::kCorrupt) {
    reply.text = "The drive table " + folders.table() + " " + error + ".\n";
    return reply;
  }
  for (const DriveEntry& e : entries) {
    std::uint64_t size = linux_sysfs::SizeBytes(e.syspath);
    bool mounted = e.state == VolumeState::kMounted;
    reply.text += Letter(e.letter) + "\t" + Printable(e.node) + "\t" + Printable(e.type) + "\t" +
                  Printable(LabelOf(e.node)) + "\t" + std::to_string(size) + "\t" + StateName(e.state) +
                  "\t" + (mounted ? Printable(e.mountPoint) : "") + "\n";
  }
  reply.done = true;
  return reply;
}

Reply EjectDrive(char letter, bool force) {
  Folders folders = linux_volumes::CurrentFolders();
  Reply reply;
  EjectFacts facts;
  facts.letter = letter;
  facts.force = force;
  std::string error;
  if (letter != 'C' &&
      linux_volumes::ReadDriveTable(folders, &facts.looked, &error) == linux_volumes::TableRead::kCorrupt) {
    reply.text = "The drive table " + folders.table() + " " + error + ".\n";
    return reply;
  }
  reply.text = EjectRefusal(letter, facts.looked);
  if (!reply.text.empty()) return reply;
  for (const DriveEntry& e : facts.looked) {
    if (e.letter == letter) facts.usbDevice = linux_sysfs::UsbDeviceAbove(e.syspath);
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
    r.released = linux_volumes::ReleaseVolume(
        folders, facts.table[i],
        force ? linux_volumes::ReleaseMode::kForced : linux_volumes::ReleaseMode::kIdle);
    if (r.released.error == EBUSY && !r.released.inside)
      r.holders = HolderLines(makedev(r.released.failed.major, r.released.failed.minor));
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
  }
  reply.text += outcome.rest;
  if (!outcome.powerOff) return reply;
  if (!facts.usbDevice.empty() && !PowerOff(facts.usbDevice)) {
    reply.text += "The USB device " + facts.usbDevice.substr(facts.usbDevice.rfind('/') + 1) +
                  " could not be powered off; it is unmounted all the same.\n";
  }
  reply.text += "Drive " + Letter(letter) + " can be removed.\n";
  reply.done = true;
  return reply;
}

}  // namespace linux_control

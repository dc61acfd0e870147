// SPDX-License-Identifier: MIT
// libmount reads the table line by line, however long it is: a user who
// fills it with FUSE mounts cannot hide a mount from the daemon.
#include "platform/host/linux/mount_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <libmount.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/host/instruments/host_calls.h"

namespace linux_volumes {

namespace {

using Table = std::unique_ptr<libmnt_table, void (*)(libmnt_table*)>;

// A line libmount cannot read is passed over, as the kernel never writes one.
int SkipLine(libmnt_table* /*table*/, const char* /*file*/, int /*line*/) {
  return 1;
}

Table NewTable() {
  Table table(mnt_new_table(), mnt_unref_table);
  if (table) (void)mnt_table_set_parser_errcb(table.get(), SkipLine);
  return table;
}

std::vector<MountRecord> Records(libmnt_table* table) {
  std::vector<MountRecord> mounts;
  libmnt_iter* iterator = mnt_new_iter(MNT_ITER_FORWARD);
  if (iterator == nullptr) return mounts;
  libmnt_fs* fs = nullptr;
  while (mnt_table_next_fs(table, iterator, &fs) == 0) {
    MountRecord m;
    dev_t device = mnt_fs_get_devno(fs);
    m.major = major(device);
    m.minor = minor(device);
    const char* target = mnt_fs_get_target(fs);
    const char* type = mnt_fs_get_fstype(fs);
    const char* source = mnt_fs_get_source(fs);
    if (target == nullptr) continue;
    m.mountPoint = target;
    m.type = type != nullptr ? type : "";
    m.source = source != nullptr ? source : "";
    m.id = mnt_fs_get_id(fs);
    const char* optional = mnt_fs_get_optional_fields(fs);
    m.propagates = optional != nullptr && (std::strstr(optional, "shared:") != nullptr ||
                                           std::strstr(optional, "master:") != nullptr);
    mounts.push_back(m);
  }
  mnt_free_iter(iterator);
  return mounts;
}

// The mount table at mountinfo into *mounts; false where it cannot be read.
bool ReadMounts(const std::string& mountinfo, std::vector<MountRecord>* mounts) {
  mounts->clear();
  Table table = NewTable();
  if (!table || mnt_table_parse_file(table.get(), mountinfo.c_str()) != 0) return false;
  *mounts = Records(table.get());
  return true;
}

std::vector<MountRecord> MountsOf(const std::string& mountinfo) {
  std::vector<MountRecord> mounts;
  (void)ReadMounts(mountinfo, &mounts);
  return mounts;
}

// The table as last read, and a descriptor of the mount table that poll()
// marks (POLLPRI) at every change of this namespace's mounts, anyone's, ours
// too: the table is read again only after one. Each process keeps its own
// (a forked child shares the descriptor's mark, so it reads whole).
struct KeptMounts {
  std::mutex guard;
  pid_t owner = 0;
  int watch = -1;
  bool valid = false;
  std::vector<MountRecord> mounts;
};

KeptMounts& Kept() {
  // Never destroyed: a release thread may still ask for it while the
  // process exits.
  static KeptMounts& kept = *new KeptMounts;
  return kept;
}

}  // namespace

std::vector<MountRecord> CurrentMounts() {
  KeptMounts& kept = Kept();
  std::lock_guard<std::mutex> hold(kept.guard);
  if (kept.owner != getpid()) {
    // The parent's descriptor is left alone: closing it here would not close its copy.
    kept.owner = getpid();
    kept.watch = host::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    kept.valid = false;
  }
  if (kept.watch < 0) {
    std::vector<MountRecord> mounts;
    (void)ReadMounts("/proc/self/mountinfo", &mounts);
    return mounts;
  }
  pollfd changed{.fd = kept.watch, .events = POLLPRI, .revents = 0};
  // The mark is taken by this poll: a change after it marks again.
  int marked = host::poll(&changed, 1, 0);
  if (marked != 0 || !kept.valid) {
    kept.valid = ReadMounts("/proc/self/mountinfo", &kept.mounts) && marked >= 0;
  }
  return kept.mounts;
}

std::vector<MountRecord> ParseMountInfo(const std::string& text) {
  Table table = NewTable();
  if (!table || text.empty()) return {};
  std::unique_ptr<FILE, int (*)(FILE*)> stream(fmemopen(const_cast<char*>(text.data()), text.size(), "r"),
                                               fclose);
  if (!stream || mnt_table_parse_stream(table.get(), stream.get(), "mountinfo") != 0) return {};
  return Records(table.get());
}

std::vector<ForeignMount> MountedInOtherNamespaces(dev_t device) {
  std::vector<ForeignMount> found;
  struct stat own;
  if (host::stat("/proc/self/ns/mnt", &own) != 0) return found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(host::opendir("/proc"), closedir);
  if (!proc) return found;
  // For each namespace (by its inode): whether it mounts the filesystem,
  // and whether every such mount propagates.
  std::map<std::pair<dev_t, ino_t>, std::pair<bool, bool>> seen;
  while (dirent* d = readdir(proc.get())) {
    const char* name = d->d_name;
    if (*name == '\0' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    std::string base = std::string("/proc/") + name;
    struct stat ns;
    if (host::stat((base + "/ns/mnt").c_str(), &ns) != 0) continue;
    if (ns.st_dev == own.st_dev && ns.st_ino == own.st_ino) continue;
    auto key = std::make_pair(ns.st_dev, ns.st_ino);
    auto known = seen.find(key);
    if (known == seen.end()) {
      bool mounts = false;
      bool propagates = true;
      for (const MountRecord& m : MountsOf(base + "/mountinfo")) {
        if (makedev(m.major, m.minor) != device) continue;
        mounts = true;
        propagates = propagates && m.propagates;
      }
      known = seen.emplace(key, std::make_pair(mounts, propagates)).first;
    }
    if (!known->second.first) continue;
    ForeignMount f;
    f.pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
    f.propagates = known->second.second;
    found.push_back(f);
  }
  std::sort(found.begin(), found.end(),
            [](const ForeignMount& a, const ForeignMount& b) { return a.pid < b.pid; });
  return found;
}

}  // namespace linux_volumes

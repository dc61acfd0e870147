// SPDX-License-Identifier: MIT
// libmount reads the table line by line, however long it is: a user who
// fills it with FUSE mounts cannot hide a mount from the daemon.
#include "platform/host/linux/mount_table.h"

#include <dirent.h>
#include <libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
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

std::vector<MountRecord> MountsOf(const std::string& mountinfo) {
  Table table = NewTable();
  if (!table || mnt_table_parse_file(table.get(), mountinfo.c_str()) != 0) return {};
  return Records(table.get());
}

}  // namespace

std::vector<MountRecord> CurrentMounts() {
  return MountsOf("/proc/self/mountinfo");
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

// SPDX-License-Identifier: MIT
// libmount reads the table line by line, however long it is: a user who
// fills it with FUSE mounts cannot hide a mount from the daemon.
#include "platform/host/linux/mount_table.h"

#include <libmount.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <memory>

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
    mounts.push_back(m);
  }
  mnt_free_iter(iterator);
  return mounts;
}

}  // namespace

std::vector<MountRecord> CurrentMounts() {
  Table table = NewTable();
  if (!table || mnt_table_parse_file(table.get(), "/proc/self/mountinfo") != 0) return {};
  return Records(table.get());
}

std::vector<MountRecord> ParseMountInfo(const std::string& text) {
  Table table = NewTable();
  if (!table || text.empty()) return {};
  std::unique_ptr<FILE, int (*)(FILE*)> stream(fmemopen(const_cast<char*>(text.data()), text.size(), "r"),
                                               fclose);
  if (!stream || mnt_table_parse_stream(table.get(), stream.get(), "mountinfo") != 0) return {};
  return Records(table.get());
}

}  // namespace linux_volumes

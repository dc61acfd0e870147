// SPDX-License-Identifier: MIT
// The probe both floors share, as the daemon's first probe: open the
// device, ask libblkid for the daemon's types alone, take a single match
// that is a filesystem, and read the first bytes the daemon's dirty rule
// looks at. The types and their mounts come from the daemon's filesystem
// table (floor_filesystems.h, made at build time by floor_table).
#pragma once

#include <blkid.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "floor_filesystems.h"

// The row of node's type, its device open in *fd for the mount (the caller
// closes it); NULL where it has no type of the table or cannot be read.
static const struct FloorType* FloorProbe(const char* node, int* fd) {
  *fd = open(node, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (*fd < 0) return NULL;
  const struct FloorType* row = NULL;
  blkid_probe pr = blkid_new_probe();
  if (pr != NULL && blkid_probe_set_device(pr, *fd, 0, 0) == 0) {
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(
        pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_USAGE);
    blkid_probe_filter_superblocks_type(pr, BLKID_FLTR_ONLYIN, (char**)kFloorProbers);
    const char* usage = NULL;
    const char* type = NULL;
    if (blkid_do_safeprobe(pr) == 0 && blkid_probe_lookup_value(pr, "USAGE", &usage, NULL) == 0 &&
        strcmp(usage, "filesystem") == 0 && blkid_probe_lookup_value(pr, "TYPE", &type, NULL) == 0) {
      for (const struct FloorType* t = kFloorTypes; t->type != NULL && row == NULL; t++) {
        if (strcmp(t->type, type) == 0) row = t;
      }
    }
  }
  if (pr != NULL) blkid_free_probe(pr);
  char start[FLOOR_START_BYTES];
  if (row != NULL && pread(*fd, start, sizeof start, 0) < 0) row = NULL;
  return row;
}

// SPDX-License-Identifier: MIT
// The floor beside the Linux machine's pass in bench/run: the least a
// program must do for each volume the pass brings into use, with the same
// library: open the device, probe it with libblkid for the same types, read
// its first bytes (floor_probe.h), make the mount point, mount it with the
// options the daemon's filesystem table gives its type and read the root
// once. No table, no letters, no walk of sysfs or the mounts.
//
//   linux_floor MEDIA NODE...   mounts each NODE at MEDIA/N and prints the
//                               processor time of the work in nanoseconds;
//                               the mounts stay for the caller to undo
#include <dirent.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>

#include "floor_probe.h"

static long long CpuNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int Mount(const char* node, const char* point) {
  int fd = -1;
  const struct FloorType* row = FloorProbe(node, &fd);
  int rc = row == NULL || mkdir(point, 0755) != 0
               ? -1
               : mount(node, point, row->kernelType, row->flags, row->data);
  if (fd >= 0) close(fd);
  if (rc != 0) return 1;
  DIR* root = opendir(point);
  if (root == NULL || readdir(root) == NULL) return 1;
  closedir(root);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: linux_floor MEDIA NODE...\n");
    return 2;
  }
  long long began = CpuNs();
  for (int i = 2; i < argc; i++) {
    char point[4096];
    snprintf(point, sizeof point, "%s/%d", argv[1], i - 2);
    if (Mount(argv[i], point) != 0) {
      perror(argv[i]);
      return 1;
    }
  }
  printf("%lld\n", CpuNs() - began);
  return 0;
}

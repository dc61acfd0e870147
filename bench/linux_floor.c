// SPDX-License-Identifier: MIT
// The floor beside the Linux machine's pass in bench/run: the least a
// program must do for each volume the pass brings into use, with the same
// library: open the device, probe it with libblkid for the same types, read
// its first bytes, make the mount point, mount it with the same options and
// read the root once. No table, no letters, no walk of sysfs or the mounts.
//
//   linux_floor MEDIA NODE...   mounts each NODE at MEDIA/N and prints the
//                               processor time of the work in nanoseconds;
//                               the mounts stay for the caller to undo
#include <blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static long long CpuNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int Mount(const char* node, const char* point) {
  int fd = open(node, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 1;
  blkid_probe pr = blkid_new_probe();
  if (pr == NULL || blkid_probe_set_device(pr, fd, 0, 0) != 0) return 1;
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
  char* types[] = {"vfat", "exfat", "ext2", "ext3", "ext4", "ntfs", "iso9660", "udf", "linux_raid_member",
                   "BitLocker", NULL};
  blkid_probe_filter_superblocks_type(pr, BLKID_FLTR_ONLYIN, types);
  const char* type = NULL;
  if (blkid_do_safeprobe(pr) != 0 || blkid_probe_lookup_value(pr, "TYPE", &type, NULL) != 0) return 1;
  char start[2048];
  if (pread(fd, start, sizeof start, 0) < 0) return 1;
  if (mkdir(point, 0755) != 0) return 1;
  int rc = mount(node, point, type, MS_NOSUID | MS_NODEV | MS_NOEXEC, "errors=remount-ro");
  blkid_free_probe(pr);
  close(fd);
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

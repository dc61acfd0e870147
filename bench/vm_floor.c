// SPDX-License-Identifier: MIT
// The floor beside the daemon in the guest (bench/vm_bench.py): the least a
// program must do to mount a plugged stick as the daemon mounts it, with
// the same library. It waits for a partition's uevent on the kernel's own
// netlink socket, then opens the partition, probes it with libblkid for the
// same types and reads its first bytes (floor_probe.h), makes the mount point
// and mounts it with the options the daemon's filesystem table gives its
// type, and reads the root once. Like the daemon, it reads
// the serial of the USB device above the partition, which also tells its
// own sticks from the daemon's when both run side by side. No table, no
// remembered letters, no checked folders, no look at the mounts.
//
//   vm_floor TIMES MEDIA SERIAL
//       one stick after another until killed, those whose USB serial begins
//       with SERIAL; TIMES gets the daemon's timestamp lines ("NANOSECONDS
//       CPU NAME"), MEDIA/N is the Nth stick's mount point
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "floor_probe.h"

static int times = -1;

static long long Ns(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The points of one uevent wait in memory until its work is done (Flush),
// as the daemon's wait for a thread of their own: neither pays for the
// writes inside the steps the points time.
static char pending[4096];
static size_t pendingLength;

static void Point(const char* name) {
  size_t room = sizeof pending - pendingLength;
  int n = snprintf(pending + pendingLength, room, "%lld %lld %s\n", Ns(CLOCK_MONOTONIC),
                   Ns(CLOCK_THREAD_CPUTIME_ID), name);
  if (n > 0 && (size_t)n < room) pendingLength += (size_t)n;
}

static void Flush(void) {
  (void)!write(times, pending, pendingLength);
  pendingLength = 0;
}

// The value of KEY= in a uevent's NUL-separated fields, or NULL.
static const char* Field(const char* message, size_t length, const char* key) {
  size_t keyLength = strlen(key);
  for (size_t at = 0; at < length; at += strlen(message + at) + 1) {
    if (strncmp(message + at, key, keyLength) == 0 && message[at + keyLength] == '=')
      return message + at + keyLength + 1;
  }
  return NULL;
}

// The serial of the USB device above a block device, into serial; 0 when
// there is one.
static int UsbSerial(const char* name, char* serial, size_t size) {
  char link[PATH_MAX], folder[PATH_MAX];
  snprintf(link, sizeof link, "/sys/class/block/%s", name);
  if (realpath(link, folder) == NULL) return 1;
  for (char* end = strrchr(folder, '/'); end != NULL && end != folder; end = strrchr(folder, '/')) {
    char path[PATH_MAX + 16];
    snprintf(path, sizeof path, "%s/idVendor", folder);
    if (access(path, F_OK) == 0) {
      snprintf(path, sizeof path, "%s/serial", folder);
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 1;
      ssize_t n = read(fd, serial, size - 1);
      close(fd);
      if (n <= 0) return 1;
      serial[n] = '\0';
      serial[strcspn(serial, "\n")] = '\0';
      return 0;
    }
    *end = '\0';
  }
  return 1;
}

static int Mount(const char* name, const char* point) {
  char node[64];
  snprintf(node, sizeof node, "/dev/%s", name);
  Point("floor start");
  int fd = -1;
  const struct FloorType* row = FloorProbe(node, &fd);
  if (row == NULL || mkdir(point, 0755) != 0) {
    if (fd >= 0) close(fd);
    return 1;
  }
  Point("floor mount");
  int rc = mount(node, point, row->kernelType, row->flags, row->data);
  Point("floor mounted");
  close(fd);
  if (rc != 0) return 1;
  DIR* root = opendir(point);
  if (root == NULL || readdir(root) == NULL) return 1;
  closedir(root);
  Point("floor rooted");
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: vm_floor TIMES MEDIA SERIAL\n");
    return 2;
  }
  times = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  int uevents = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  struct sockaddr_nl address = {.nl_family = AF_NETLINK, .nl_groups = 1};
  if (times < 0 || uevents < 0 || bind(uevents, (struct sockaddr*)&address, sizeof address) != 0) {
    perror("vm_floor");
    return 1;
  }
  mkdir(argv[2], 0755);
  char message[8192];
  for (int n = 0;;) {
    ssize_t length = recv(uevents, message, sizeof message - 1, 0);
    if (length <= 0) continue;
    message[length] = '\0';
    const char* action = Field(message, (size_t)length, "ACTION");
    const char* devtype = Field(message, (size_t)length, "DEVTYPE");
    const char* name = Field(message, (size_t)length, "DEVNAME");
    if (action == NULL || devtype == NULL || name == NULL || strcmp(action, "add") != 0 ||
        strcmp(devtype, "partition") != 0) {
      continue;
    }
    Point("floor event");
    char serial[256];
    if (UsbSerial(name, serial, sizeof serial) != 0 || strncmp(serial, argv[3], strlen(argv[3])) != 0) {
      Point("floor skipped");
      Flush();
      continue;
    }
    char point[4096];
    snprintf(point, sizeof point, "%s/%d", argv[2], n++);
    if (Mount(name, point) != 0) Point("floor failed");
    Flush();
  }
}

// SPDX-License-Identifier: MIT
// One mount, by the kernel or by the type's helper. The helper runs as every
// child of ours does (RunChild): a FUSE helper such as ntfs-3g leaves its
// driver running for as long as the mount lasts, and that driver must take
// SIGTERM at shutdown and hold none of our descriptors. Under systemd the
// driver gets a scope of its own, so that it outlives a stop or a restart
// of the service as a kernel mount does.
#include "platform/host/linux/volumes/mount_helper.h"

#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/diagnostics.h"
#include "platform/host/kernel/privilege.h"
#include "platform/host/kernel/run_child.h"
#include "platform/host/linux/mount_table.h"

namespace linux_volumes {

namespace {

// Where mount(8) looks for mount.TYPE.
constexpr const char* kHelperFolders[] = {"/sbin", "/sbin/fs.d", "/sbin/fs"};

// A helper that reads a hostile image must not hold the pass for ever.
constexpr auto kHelperTimeLimit = std::chrono::seconds(30);

// The flags a mount of ours must never be without where they are asked
// for: those statvfs shows.
constexpr unsigned long kMustHave = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;

unsigned long FlagsOf(const struct statvfs& st) {
  unsigned long flags = 0;
  if (st.f_flag & ST_RDONLY) flags |= MS_RDONLY;
  if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  return flags;
}

// ntfs-3g's exit codes, in mount(2)'s words; any other failure is EIO.
int HelperError(int code) {
  switch (code) {
    case 12: return EINVAL;  // not this type
    case 16: return EBUSY;   // opened exclusively elsewhere
    case 19: return EPERM;   // no right to mount
    default: return EIO;
  }
}

// A folder's descriptor link names the folder only in our own process: the
// helper is given our process's link to it.
std::string TargetForHelper(const std::string& target) {
  const std::string self = "/proc/self/fd/";
  if (!target.starts_with(self)) return target;
  return "/proc/" + std::to_string(getpid()) + "/fd/" + target.substr(self.size());
}

// The path where the new mount shows: the folder a descriptor link names.
std::string MountedPath(const std::string& target) {
  if (!target.starts_with("/proc/self/fd/")) return target;
  char path[PATH_MAX];
  ssize_t length = host::readlink(target.c_str(), path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "";
}

// Whether node is what is mounted last at path, as a FUSE mount shows it:
// its device number, or the node named as the source.
bool NodeMountedAt(const std::string& node, dev_t device, const std::string& path) {
  std::vector<MountRecord> mounts = CurrentMounts();
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->mountPoint != path) continue;
    return makedev(it->major, it->minor) == device || it->source == node;
  }
  return false;
}

// systemd-run, when we are a service of systemd's: in the service's own
// control group a FUSE driver is killed with the service, and its mount
// answers nothing after a restart. The helper run through it keeps what
// goes with the process (the bounding set, no_new_privs, the system call
// filter); its scope lets it reach /dev/fuse and its one device alone.
std::string ScopeRunner() {
  if (std::getenv("INVOCATION_ID") == nullptr) return "";
  struct stat st;
  if (host::stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  for (const char* path : {"/usr/bin/systemd-run", "/bin/systemd-run"}) {
    if (std::string runner = ProgramToRun(path); !runner.empty()) return runner;
  }
  return "";
}

// Each line the helper wrote (its first 4 KiB: what it says on a failure),
// as a diagnostic of ours.
void PassOn(const std::string& helper, int output) {
  char buffer[4096];
  ssize_t length = host::pread(output, buffer, sizeof buffer, 0);
  if (length <= 0) return;
  for (const std::string& line :
       HelperOutputLines(std::string_view(buffer, static_cast<std::size_t>(length))))
    Diagnostic(helper + ": " + line);
}

int HelperMount(const std::string& node, const std::string& target, const KernelFilesystem& type,
                unsigned long flags, const std::string& data) {
  std::string helper = MountHelperPath(type.name);
  if (helper.empty()) return ENODEV;
  std::string options;
  if (!HelperOptions(flags, data, &options)) return EINVAL;
  struct stat st;
  if (host::stat(node.c_str(), &st) != 0) return errno;
  if (!S_ISBLK(st.st_mode)) return ENOTBLK;
  // As mount(8) calls it; -n: no mtab to write. What it says goes out as
  // our own diagnostics, not onto the console as it stands.
  std::string program = helper;
  std::vector<std::string> argv;
  if (std::string runner = ScopeRunner(); !runner.empty()) {
    program = runner;
    argv = {runner,
            "--scope",
            "--quiet",
            "--collect",
            "--description=VELMORAND: " + node + " through " + helper,
            "--property=DevicePolicy=closed",
            "--property=DeviceAllow=/dev/fuse rw",
            "--property=DeviceAllow=" + node + (flags & MS_RDONLY ? " r" : " rw"),
            "--property=IPAddressDeny=any",
            "--"};
  }
  argv.insert(argv.end(), {helper, node, TargetForHelper(target), "-n", "-o", options});
  int output = host::memfd_create("mount-helper", MFD_CLOEXEC);
  ChildResult result = RunChild(program, argv, {.output = output, .timeLimit = kHelperTimeLimit});
  if (output >= 0) {
    PassOn(helper, output);
    close(output);
  }
  if (result.outcome == ChildResult::Outcome::kNotStarted)
    return result.code == ENOENT ? ENODEV : result.code;
  if (result.outcome == ChildResult::Outcome::kTimedOut)
    Diagnostic(helper + " did not finish within " + std::to_string(kHelperTimeLimit.count()) +
               " s, and was stopped");
  if (result.outcome != ChildResult::Outcome::kExited || result.code != 0) {
    // A helper may fail after its mount (ntfs-3g when it cannot drop its
    // privileges): what it left there goes.
    std::string path = MountedPath(target);
    if (!path.empty() && NodeMountedAt(node, st.st_rdev, path))
      (void)host::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    // A stick pulled meanwhile is a device gone, whatever the helper says.
    if (host::stat(node.c_str(), &st) != 0) return errno;
    return result.outcome == ChildResult::Outcome::kExited ? HelperError(result.code) : EIO;
  }

  // The flags are checked where the mount shows, not taken on the helper's
  // word: one that drops them gets them by a remount, or loses its mount.
  return EnsureMountFlags(node, target, flags);
}

}  // namespace

int MountFilesystem(const std::string& node, const std::string& target, const KernelFilesystem& type,
                    unsigned long flags, const std::string& data) {
  if (type.helper) return HelperMount(node, target, type, flags, data);
  if (host::mount(node.c_str(), target.c_str(), type.name, flags, data.empty() ? nullptr : data.c_str()) == 0)
    return 0;
  return errno;
}

int EnsureMountFlags(const std::string& node, const std::string& target, unsigned long flags) {
  std::string path = MountedPath(target);
  if (path.empty()) return EIO;
  struct stat st;
  if (host::stat(node.c_str(), &st) != 0) {
    // Pulled since: whatever the helper left there goes.
    int error = errno;
    (void)host::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    return error;
  }
  if (!NodeMountedAt(node, st.st_rdev, path)) return EIO;
  unsigned long want = flags & kMustHave;
  struct statvfs mounted;
  if (host::statvfs(path.c_str(), &mounted) != 0) return errno;
  if ((FlagsOf(mounted) & want) == want) return 0;
  // A bind remount sets the flags of this one mount.
  unsigned long remount = MS_REMOUNT | MS_BIND | want | FlagsOf(mounted);
  if (host::mount(nullptr, path.c_str(), nullptr, remount, nullptr) == 0 &&
      host::statvfs(path.c_str(), &mounted) == 0 && (FlagsOf(mounted) & want) == want) {
    return 0;
  }
  (void)host::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  return EIO;
}

std::string MountHelperPath(const std::string& typeName) {
  // A name that could leave the folder is none.
  if (typeName.empty() || typeName.find('/') != std::string::npos) return "";
  for (const char* folder : kHelperFolders) {
    std::string path = ProgramToRun(std::string(folder) + "/mount." + typeName);
    if (!path.empty()) return path;
  }
  return "";
}

std::vector<std::string> HelperOutputLines(std::string_view output) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < output.size(); i++) {
    unsigned char c = static_cast<unsigned char>(output[i]);
    if (c != '\n') {
      line += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
      if (i + 1 < output.size()) continue;
    }
    if (!line.empty()) lines.push_back(line);
    line.clear();
  }
  return lines;
}

bool HelperOptions(unsigned long flags, const std::string& data, std::string* options) {
  *options = flags & MS_RDONLY ? "ro" : "rw";
  flags &= ~MS_RDONLY;
  for (const FlagWord& f : FlagWords()) {
    if (!f.set || (flags & f.flags) != f.flags) continue;
    *options += std::string(",") + f.word;
    flags &= ~f.flags;
  }
  if (flags != 0) return false;
  if (!data.empty()) *options += "," + data;
  return true;
}

}  // namespace linux_volumes

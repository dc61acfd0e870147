# SPDX-License-Identifier: MIT
"""The guest system: Debian's kernel, the modules the sticks need and a
busybox initramfs that holds the daemon, its command interpreter and the
filesystem tools.

The kernel package is fetched with apt-get download and unpacked into a cache
folder, never installed on the host. Its bzImage is cut down to the
uncompressed vmlinux, which QEMU boots directly (PVH): about 3 s faster under
TCG than going through the firmware.
"""

import gzip
import io
import lzma
import os
import shutil
import struct
import subprocess

# Modules the guest loads, by name; their dependencies are added in order.
# The crypto providers come first: softdeps name them by alias ("crct10dif",
# "crypto-crc32c"), and the guest has no modprobe to find them later.
ROOT_MODULES = [
    "crct10dif_generic", "crc64_rocksoft_generic", "crc32c_generic",
    "xhci_pci", "usb_storage", "sd_mod", "vfat", "exfat", "ext4", "fuse",
    "nls_cp437", "nls_ascii", "nls_iso8859_1", "nls_utf8",
    "pcspkr", "evdev",
    "sr_mod", "cdrom", "isofs", "udf",
]

# Host programs copied into the guest, with the libraries they need.
GUEST_TOOLS = [
    "/usr/sbin/fsck.fat", "/usr/sbin/fsck.exfat", "/usr/sbin/e2fsck",
    "/usr/sbin/blkid", "/usr/sbin/fsck",
    # A user holding a lock file, as util-linux's flock(1) does.
    "/usr/bin/flock",
    # NTFS: the kernel has no driver; ntfs-3g's FUSE one mounts it.
    "/usr/bin/ntfs-3g", "/usr/bin/ntfsfix",
]
# Names the tools are also called by.
TOOL_ALIASES = {
    "/usr/sbin/fsck.vfat": "fsck.fat", "/usr/sbin/fsck.msdos": "fsck.fat",
    "/usr/sbin/fsck.ext4": "e2fsck", "/usr/sbin/fsck.ext2": "e2fsck",
    "/usr/sbin/fsck.ext3": "e2fsck",
    "/sbin/mount.ntfs-3g": "/usr/bin/ntfs-3g", "/sbin/mount.ntfs": "mount.ntfs-3g",
}
GCONV = "/usr/lib/x86_64-linux-gnu/gconv"

DAEMON_PATH = "/usr/bin/velmorand"
CMD_EXE_PATH = "/opt/velmorand/CMD.EXE"


class SetupError(Exception):
    """The host lacks something the guest is made from (a reason to skip)."""


def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, **kw)


# ---------------------------------------------------------------- kernel

def kernel_package():
    """The versioned package linux-image-amd64 currently points at."""
    try:
        out = run(["apt-cache", "depends", "linux-image-amd64"]).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Depends:") and "linux-image-" in line:
            return line.split()[1]
    return None


def _cached_kernels(cache):
    if not os.path.isdir(cache):
        return []
    return sorted(d for d in os.listdir(cache)
                  if d.startswith("linux-image-")
                  and os.path.exists(os.path.join(cache, d, "vmlinux")))


def _extract_vmlinux(bzimage, out):
    data = open(bzimage, "rb").read()
    start = data.find(b"\xfd7zXZ\x00")
    if start < 0:
        raise SetupError(f"{bzimage}: no xz payload")
    decomp = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
    elf = decomp.decompress(data[start:])
    if elf[:4] != b"\x7fELF":
        raise SetupError(f"{bzimage}: payload is not an ELF kernel")
    with open(out + ".part", "wb") as f:
        f.write(elf)
    os.replace(out + ".part", out)


def fetch_kernel(cache):
    """Returns (folder, kernel version): folder holds vmlinux and lib/modules."""
    os.makedirs(cache, exist_ok=True)
    package = kernel_package()
    if package is None:
        cached = _cached_kernels(cache)
        if not cached:
            raise SetupError("no linux-image-amd64 known to apt and none cached")
        package = cached[-1]
    folder = os.path.join(cache, package)
    if not os.path.exists(os.path.join(folder, "vmlinux")):
        download = os.path.join(cache, "download")
        shutil.rmtree(download, ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(download)
        try:
            run(["apt-get", "download", package], cwd=download)
            debs = [f for f in os.listdir(download) if f.endswith(".deb")]
            run(["dpkg-deb", "-x", os.path.join(download, debs[0]), folder])
        except (OSError, subprocess.CalledProcessError, IndexError) as e:
            shutil.rmtree(folder, ignore_errors=True)
            detail = getattr(e, "stderr", "") or str(e)
            raise SetupError(f"cannot get {package}: {detail.strip().splitlines()[-1:]}")
        finally:
            shutil.rmtree(download, ignore_errors=True)
        boot = os.path.join(folder, "boot")
        vmlinuz = [f for f in os.listdir(boot) if f.startswith("vmlinuz-")][0]
        _extract_vmlinux(os.path.join(boot, vmlinuz), os.path.join(folder, "vmlinux"))
    version = os.listdir(os.path.join(folder, "lib", "modules"))[0]
    return folder, version


# ---------------------------------------------------------------- modules

def _modinfo(path):
    """The key=value strings of a module's .modinfo section."""
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise SetupError(f"{path}: not a 64-bit ELF module")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    sections = []
    for i in range(shnum):
        name, _, _, _, offset, size = struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
        sections.append((name, offset, size))
    strtab = sections[shstrndx]
    for name, offset, size in sections:
        end = data.index(b"\0", strtab[1] + name)
        if data[strtab[1] + name:end] == b".modinfo":
            raw = data[offset:offset + size]
            return [s.decode(errors="replace") for s in raw.split(b"\0") if s]
    return []


def _norm(name):
    return name.replace("-", "_")


def resolve_modules(kernel_folder, version, roots=ROOT_MODULES):
    """Module files to load, each after the ones it needs (softdeps too)."""
    base = os.path.join(kernel_folder, "lib", "modules", version)
    paths = {}
    for dirpath, _, files in os.walk(base):
        for f in files:
            if f.endswith(".ko"):
                paths[_norm(f[:-3])] = os.path.join(dirpath, f)
    builtin = set()
    builtin_list = os.path.join(base, "modules.builtin")
    if os.path.exists(builtin_list):
        for line in open(builtin_list):
            builtin.add(_norm(os.path.basename(line.strip())[:-3]))
    order, seen = [], set()

    def visit(name):
        name = _norm(name)
        if name in seen or name in builtin:
            return
        if name not in paths:
            raise SetupError(f"module {name} is not in {base}")
        seen.add(name)
        needs = []
        for entry in _modinfo(paths[name]):
            key, _, value = entry.partition("=")
            if key == "depends":
                needs += [d for d in value.split(",") if d]
            elif key == "softdep":
                words = value.split()
                pre = False
                for w in words:
                    if w.endswith(":"):
                        pre = w == "pre:"
                    elif pre:
                        needs.append(w)
        for dep in needs:
            # An alias softdep names its provider's "_generic" module.
            dep = _norm(dep.removeprefix("crypto-"))
            for candidate in (dep, dep + "_generic"):
                if candidate in paths or candidate in builtin:
                    visit(candidate)
                    break
        order.append(paths[name])

    for root in roots:
        visit(root)
    return order


# ---------------------------------------------------------------- initramfs

class Cpio:
    """A newc archive written in memory."""

    def __init__(self):
        self.out = io.BytesIO()
        self.ino = 1
        self.names = set()

    def _entry(self, name, mode, data=b"", nlink=1):
        name = name.lstrip("/")
        if name in self.names:
            return
        self.names.add(name)
        encoded = name.encode() + b"\0"
        header = "070701" + "".join(f"{v:08x}" for v in (
            self.ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(encoded), 0))
        self.ino += 1
        self.out.write(header.encode() + encoded)
        self.out.write(b"\0" * (-(110 + len(encoded)) % 4))
        self.out.write(data)
        self.out.write(b"\0" * (-len(data) % 4))

    def dir(self, name):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            self._entry("/".join(parts[:i]), 0o40755, nlink=2)

    def file(self, name, data, mode=0o644):
        self.dir(os.path.dirname(name.strip("/")) or ".")
        self._entry(name, 0o100000 | mode, data)

    def symlink(self, name, target):
        self.dir(os.path.dirname(name.strip("/")) or ".")
        self._entry(name, 0o120777, target.encode())

    def host_file(self, guest_name, host_path):
        mode = os.stat(host_path).st_mode & 0o777
        self.file(guest_name, open(host_path, "rb").read(), mode)

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return self.out.getvalue()


def _libraries(program):
    """The shared objects ldd names for a program, as host paths."""
    try:
        out = run(["ldd", program]).stdout
    except subprocess.CalledProcessError:
        return []  # static
    libs = []
    for line in out.splitlines():
        words = line.split()
        if "=>" in words and len(words) > words.index("=>") + 1:
            path = words[words.index("=>") + 1]
        elif words and words[0].startswith("/"):
            path = words[0]
        else:
            continue
        if os.path.exists(path):
            libs.append(path)
    return libs


def _add_with_libraries(cpio, guest_name, host_path):
    cpio.host_file(guest_name, host_path)
    for lib in _libraries(host_path):
        # The loader and libc are looked up by the names ldd prints, which may
        # be symbolic links: store the real file under that name.
        cpio.host_file(lib, os.path.realpath(lib))


INIT = r"""#!/bin/sh
# PID 1 of the test guest: mount the kernel's filesystems, load the modules,
# then serve the command channel on ttyS1 for as long as the guest runs.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=0755 run /run
mount -t tmpfs tmp /tmp
mkdir -p /var/lib /media /root
while read -r module; do
  insmod "/lib/modules/$module" || echo "vm: insmod $module failed" >/dev/kmsg
done </lib/modules/load.order
# Hold the serial ports open: a UART nobody holds drops what arrives.
stty -F /dev/ttyS1 raw -echo
stty -F /dev/ttyS2 raw -echo
exec 3<>/dev/ttyS1 4<>/dev/ttyS2
echo "vm: ready" >/dev/kmsg
while true; do
  /bin/sh /bin/agent <&3 >&3 2>&3
  echo "vm: agent ended with $?" >/dev/kmsg
done
"""

# One request per line, "SEQ BASE64", answered by "DONE SEQ RC BASE64" where
# the second base64 holds what the command printed. Each command runs in its
# own sh -c, so a mistyped one cannot end the agent.
AGENT = r"""
echo "READY"
while IFS= read -r line; do
  seq=${line%% *}
  command=$(printf '%s' "${line#* }" | base64 -d)
  sh -c "$command" >/tmp/agent.out 2>&1 </dev/null
  rc=$?
  printf 'DONE %s %s %s\n' "$seq" "$rc" "$(base64 -w 0 </tmp/agent.out)"
done
"""

# Starts the daemon detached from the agent with the arguments given, its
# standard output and error on ttyS2 (a tty, so lines come out at once), and
# keeps its exit code. start-stop-daemon runs this in the foreground of a
# fresh process, so SIGINT is not ignored as in an asynchronous sh job.
RUN_DAEMON = r"""#!/bin/sh
# Nothing of this shell's own (such as "Killed") may reach the daemon's port.
exec >/dev/null 2>&1
rm -f /run/vm-daemon.rc
""" + DAEMON_PATH + r""" "$@" >/dev/ttyS2 2>&1 </dev/null
echo $? >/run/vm-daemon.rc.part && mv /run/vm-daemon.rc.part /run/vm-daemon.rc
"""

# wait-until SECONDS COMMAND: runs COMMAND (sh -c) every 50 ms until it
# succeeds; exits 1 when SECONDS have passed without.
WAIT_UNTIL = r"""#!/bin/sh
n=$(( $1 * 20 )); shift
until sh -c "$*"; do
  n=$((n - 1))
  if [ $n -le 0 ]; then echo "wait-until: still false after the deadline: $*"; exit 1; fi
  sleep 0.05
done
exit 0
"""

def build_initramfs(kernel_folder, version, daemon, cmd_exe, out_path, extra_files=()):
    """Writes a gzipped newc initramfs to out_path."""
    busybox = shutil.which("busybox")
    if busybox is None:
        raise SetupError("busybox (busybox-static) is not installed")
    if _libraries(busybox):
        raise SetupError(f"{busybox} is not static: install busybox-static")
    cpio = Cpio()
    for d in ("dev", "proc", "sys", "run", "tmp", "etc", "var/lib", "media", "root", "lib64"):
        cpio.dir(d)
    cpio.host_file("/bin/busybox", busybox)
    cpio.file("/init", INIT.encode(), 0o755)
    cpio.file("/bin/agent", AGENT.encode(), 0o755)
    cpio.file("/bin/run-daemon", RUN_DAEMON.encode(), 0o755)
    cpio.file("/bin/wait-until", WAIT_UNTIL.encode(), 0o755)
    cpio.file("/etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
    cpio.file("/etc/group", b"root:x:0:\n")
    cpio.file("/etc/fstab", b"")
    cpio.symlink("/etc/mtab", "/proc/mounts")

    order = []
    for path in resolve_modules(kernel_folder, version):
        name = os.path.basename(path)
        cpio.host_file("/lib/modules/" + name, path)
        order.append(name)
    cpio.file("/lib/modules/load.order", ("\n".join(order) + "\n").encode())

    for tool in GUEST_TOOLS:
        if not os.path.exists(tool):
            raise SetupError(f"{tool} is missing (dosfstools, exfatprogs, e2fsprogs, util-linux, ntfs-3g)")
        _add_with_libraries(cpio, tool, tool)
    for alias, target in TOOL_ALIASES.items():
        cpio.symlink(alias, target)
    if os.path.isdir(GCONV):
        for dirpath, _, files in os.walk(GCONV):
            for f in files:
                if f.startswith(("gconv-modules", "IBM850", "IBM437", "ISO8859-1.", "UTF-")):
                    cpio.host_file(os.path.join(dirpath, f), os.path.join(dirpath, f))
    _add_with_libraries(cpio, DAEMON_PATH, daemon)
    _add_with_libraries(cpio, CMD_EXE_PATH, cmd_exe)
    for guest_name, host_path in extra_files:
        _add_with_libraries(cpio, guest_name, host_path)
    # Last, so that a real tool of the same name wins over the applet.
    for applet in run([busybox, "--list-full"]).stdout.split():
        cpio.symlink(applet, "/bin/busybox")
    data = cpio.finish()
    with open(out_path, "wb") as f:
        f.write(gzip.compress(data, compresslevel=1))
    return order

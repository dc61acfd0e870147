# SPDX-License-Identifier: MIT
"""The guest system: Debian's kernel, the modules the sticks need and a
busybox initramfs that holds the daemon, its command interpreter and the
filesystem tools.

The kernel package is fetched with apt-get download and unpacked into a cache
folder, never installed on the host. Its bzImage is cut down to the
uncompressed vmlinux, which QEMU boots directly (PVH): about 3 s faster under
TCG than going through the firmware.

The same guest is made for another architecture (arm64 and armhf, on
QEMU's virt machine) from that architecture's Debian packages: its kernel, busybox-static
and the filesystem tools are fetched with apt-get download and unpacked into
the cache, and the libraries they and the cross-built daemon need come from
the host's multiarch folders (the :arm64 and :armhf -dev packages of the
cross-builds bring them) or those packages.
"""

import gzip
import io
import lzma
import os
import re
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
    # LUKS sticks: dm-crypt, XTS over the built-in AES, and the kernel's
    # ciphers for libcryptsetup's key slots.
    "dm_mod", "dm_crypt", "xts", "ecb", "algif_skcipher",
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


class Arch:
    """What the guest of one architecture is made of, and how it talks."""

    def __init__(self, name, debian, triplet, modules, kernel, cmd_tty, out_tty, flavour=None, machines=None):
        self.name = name  # as CMAKE_SYSTEM_PROCESSOR says it
        self.debian = debian  # as dpkg says it
        self.triplet = triplet
        self.modules = modules
        self.kernel = kernel  # the kernel file QEMU boots, cut out of the package's vmlinuz
        self.cmd_tty = cmd_tty  # the agent's command channel
        self.out_tty = out_tty  # the daemon's own output
        self.flavour = flavour or debian  # linux-image-FLAVOUR
        self.machines = machines or (name,)  # as uname -m says a host of it

    def native(self):
        return os.uname().machine in self.machines


ARCHES = {
    "x86_64": Arch("x86_64", "amd64", "x86_64-linux-gnu", ROOT_MODULES, "vmlinux", "ttyS1", "ttyS2"),
    # virt has one UART (the kernel console): the two channels are virtio
    # consoles. It has no PC speaker.
    "aarch64": Arch("aarch64", "arm64", "aarch64-linux-gnu",
                    [m for m in ROOT_MODULES if m != "pcspkr"] + ["virtio_pci", "virtio_console"],
                    "Image", "hvc0", "hvc1"),
}
# 32-bit ARMv7 (armhf) on virt, with Debian's multiplatform kernel (armmp),
# a zImage that QEMU boots as it is; its USB and virtio drivers are modules.
ARCHES["arm"] = Arch("arm", "armhf", "arm-linux-gnueabihf",
                     ARCHES["aarch64"].modules, "zImage", "hvc0", "hvc1", flavour="armmp",
                     machines=("armv7l", "armv8l"))
X86_64 = ARCHES["x86_64"]

# The packages a foreign guest's programs come from (the native guest takes
# the host's own): busybox, the tools of GUEST_TOOLS and the libraries of
# theirs that the cross-build's -dev packages do not bring.
FOREIGN_PACKAGES = ["busybox-static", "dosfstools", "exfatprogs", "e2fsprogs", "libext2fs2",
                    "util-linux", "ntfs-3g", "libntfs-3g89"]

DAEMON_PATH = "/usr/bin/velmorand"
CMD_EXE_PATH = "/opt/velmorand/CMD.EXE"


class SetupError(Exception):
    """The host lacks something the guest is made from (a reason to skip)."""


def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, **kw)


# ---------------------------------------------------------------- kernel

def _package(name, arch):
    return name if arch.native() else f"{name}:{arch.debian}"


def kernel_package(arch=X86_64):
    """The versioned package linux-image-ARCH currently points at."""
    try:
        out = run(["apt-cache", "depends", _package("linux-image-" + arch.flavour, arch)]).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Depends:") and "linux-image-" in line:
            return line.split()[1].split(":")[0]
    return None


def _cached_kernels(cache, arch):
    if not os.path.isdir(cache):
        return []
    return sorted(d for d in os.listdir(cache)
                  if d.startswith("linux-image-") and d.endswith("-" + arch.flavour)
                  and os.path.exists(os.path.join(cache, d, arch.kernel)))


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


def _extract_image(vmlinuz, out):
    """arm64's vmlinuz is the kernel's Image itself (Debian 12), or gzipped."""
    image = open(vmlinuz, "rb").read()
    if image[:2] == b"\x1f\x8b":
        image = gzip.decompress(image)
    if image[0x38:0x3C] != b"ARM\x64":
        raise SetupError(f"{vmlinuz}: not an arm64 kernel Image")
    with open(out + ".part", "wb") as f:
        f.write(image)
    os.replace(out + ".part", out)


def _check_zimage(vmlinuz, out):
    """armhf's vmlinuz is a zImage, which QEMU boots as it is."""
    image = open(vmlinuz, "rb").read()
    if struct.unpack_from("<I", image, 0x24)[0] != 0x016F2818:
        raise SetupError(f"{vmlinuz}: not an ARM zImage")
    with open(out + ".part", "wb") as f:
        f.write(image)
    os.replace(out + ".part", out)


def _download(cache, packages, folder, arch):
    """apt-get download each package (for arch) and unpack all into folder."""
    download = os.path.join(cache, "download")
    shutil.rmtree(download, ignore_errors=True)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(download)
    try:
        run(["apt-get", "download"] + [_package(p, arch) for p in packages], cwd=download)
        debs = sorted(f for f in os.listdir(download) if f.endswith(".deb"))
        if len(debs) != len(packages):
            raise SetupError(f"apt-get download gave {debs} for {packages}")
        for deb in debs:
            run(["dpkg-deb", "-x", os.path.join(download, deb), folder])
    except (OSError, subprocess.CalledProcessError) as e:
        shutil.rmtree(folder, ignore_errors=True)
        detail = getattr(e, "stderr", "") or str(e)
        raise SetupError(f"cannot get {' '.join(packages)}: {detail.strip().splitlines()[-1:]}")
    finally:
        shutil.rmtree(download, ignore_errors=True)


def fetch_kernel(cache, arch=X86_64):
    """Returns (folder, kernel version): folder holds the kernel QEMU boots
    (arch.kernel: vmlinux or Image) and lib/modules."""
    os.makedirs(cache, exist_ok=True)
    package = kernel_package(arch)
    if package is None:
        cached = _cached_kernels(cache, arch)
        if not cached:
            raise SetupError(f"no linux-image-{arch.flavour} known to apt and none cached")
        package = cached[-1]
    folder = os.path.join(cache, package)
    if not os.path.exists(os.path.join(folder, arch.kernel)):
        _download(cache, [package], folder, arch)
        boot = os.path.join(folder, "boot")
        vmlinuz = os.path.join(boot, [f for f in os.listdir(boot) if f.startswith("vmlinuz-")][0])
        extract = {"vmlinux": _extract_vmlinux, "Image": _extract_image, "zImage": _check_zimage}[arch.kernel]
        extract(vmlinuz, os.path.join(folder, arch.kernel))
    version = os.listdir(os.path.join(folder, "lib", "modules"))[0]
    return folder, version


def fetch_foreign_root(cache, arch):
    """A folder with FOREIGN_PACKAGES of arch unpacked, fetched once per set
    of package versions."""
    try:
        out = run(["apt-cache", "policy"] + [_package(p, arch) for p in FOREIGN_PACKAGES]).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise SetupError(f"apt-cache policy: {e}")
    versions = re.findall(r"Candidate: (\S+)", out)
    if len(versions) != len(FOREIGN_PACKAGES) or "(none)" in versions:
        raise SetupError(f"apt knows no {arch.debian} packages {FOREIGN_PACKAGES} "
                         f"(dpkg --add-architecture {arch.debian}; apt-get update)")
    stamp = " ".join(f"{p}={v}" for p, v in zip(FOREIGN_PACKAGES, versions))
    folder = os.path.join(cache, "root-" + arch.debian)
    stamp_path = os.path.join(folder, ".packages")
    if not os.path.exists(stamp_path) or open(stamp_path).read() != stamp:
        _download(cache, FOREIGN_PACKAGES, folder, arch)
        with open(stamp_path, "w") as f:
            f.write(stamp)
    return folder


# ---------------------------------------------------------------- modules

def _modinfo(path):
    """The key=value strings of a module's .modinfo section (a 64-bit or a
    32-bit little-endian ELF file)."""
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] != 1:
        raise SetupError(f"{path}: not a little-endian ELF module")
    wide = data[4] == 2
    shoff, = struct.unpack_from("<Q" if wide else "<I", data, 0x28 if wide else 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A if wide else 0x2E)
    sections = []
    for i in range(shnum):
        name, _, _, _, offset, size = struct.unpack_from("<IIQQQQ" if wide else "<IIIIII", data,
                                                         shoff + i * shentsize)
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


def _foreign_libraries(program, arch, root):
    """As _libraries, for a program this host cannot run (so not ldd): the
    loader and the NEEDED entries, followed through each library found, as
    (guest path, host path). They are looked up in the unpacked packages
    first, then in the host's multiarch folders of arch."""
    folders = [os.path.join(root, "lib", arch.triplet), os.path.join(root, "usr/lib", arch.triplet),
               os.path.join("/lib", arch.triplet), os.path.join("/usr/lib", arch.triplet)]
    found, queue = [], [program]
    seen = set()
    while queue:
        elf = queue.pop()
        dynamic = run(["readelf", "-dlW", elf]).stdout
        interpreter = re.search(r"Requesting program interpreter: (\S+)\]", dynamic)
        if interpreter and interpreter.group(1) not in seen:
            seen.add(interpreter.group(1))
            found.append((interpreter.group(1), os.path.realpath(interpreter.group(1))))
        for name in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic):
            if name in seen:
                continue
            seen.add(name)
            paths = [os.path.join(f, name) for f in folders if os.path.exists(os.path.join(f, name))]
            if not paths:
                raise SetupError(f"{program} needs {name}, which is in no {arch.debian} folder: {folders}")
            found.append((os.path.join("/lib", arch.triplet, name), os.path.realpath(paths[0])))
            queue.append(paths[0])
    return found


def _loaded_libraries(daemon, arch, root):
    """The libraries the daemon loads by name (dlopen) when it first needs
    one, which its link does not name: libcryptsetup, by the SONAME its
    binary holds. As (guest path, host path)."""
    folders = [os.path.join("/lib", arch.triplet), os.path.join("/usr/lib", arch.triplet)]
    if root is not None:
        folders = [os.path.join(root, f.lstrip("/")) for f in folders] + folders
    found = []
    with open(daemon, "rb") as f:
        names = sorted(set(re.findall(rb"\0(libcryptsetup\.so\.[0-9]+)\0", f.read())))
    for name in (n.decode() for n in names):
        paths = [os.path.join(f, name) for f in folders if os.path.exists(os.path.join(f, name))]
        if not paths:
            raise SetupError(f"{daemon} loads {name}, which is in no {arch.debian} folder: {folders}")
        found.append((os.path.join("/lib", arch.triplet, name), os.path.realpath(paths[0])))
    return found


def _add_with_libraries(cpio, guest_name, host_path, arch=X86_64, root=None):
    cpio.host_file(guest_name, host_path)
    if not arch.native():
        for guest_lib, host_lib in _foreign_libraries(host_path, arch, root):
            cpio.host_file(guest_lib, host_lib)
        return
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
# Hold the serial ports open: a UART nobody holds drops what arrives. Raw
# once open: a virtio console resets its settings at its last close, and
# its device appears a moment after its module is loaded.
for port in /dev/ttyS1 /dev/ttyS2; do
  n=200
  while [ ! -c $port ] && [ $n -gt 0 ]; do sleep 0.05; n=$((n - 1)); done
done
exec 3<>/dev/ttyS1 4<>/dev/ttyS2
stty raw -echo <&3
stty raw -echo <&4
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

def build_initramfs(kernel_folder, version, daemon, cmd_exe, out_path, extra_files=(), arch=X86_64,
                    cache=None):
    """Writes a gzipped newc initramfs to out_path. A foreign arch takes its
    programs from the packages fetched into cache."""
    host_busybox = shutil.which("busybox")
    if host_busybox is None:
        raise SetupError("busybox (busybox-static) is not installed")
    if _libraries(host_busybox):
        raise SetupError(f"{host_busybox} is not static: install busybox-static")
    root = None
    busybox = host_busybox
    if not arch.native():
        root = fetch_foreign_root(cache, arch)
        busybox = os.path.join(root, "bin", "busybox")

    def tool_path(tool):
        if root is None:
            return tool
        # The packages hold a tool below / or /usr, as Debian 12's usrmerge left it.
        for candidate in (root + tool, root + tool.removeprefix("/usr")):
            if os.path.exists(candidate):
                return candidate
        return root + tool

    cpio = Cpio()
    for d in ("dev", "proc", "sys", "run", "tmp", "etc", "var/lib", "media", "root", "lib64"):
        cpio.dir(d)
    cpio.host_file("/bin/busybox", busybox)
    ports = {"/dev/ttyS1": "/dev/" + arch.cmd_tty, "/dev/ttyS2": "/dev/" + arch.out_tty}
    for script, text in (("/init", INIT), ("/bin/run-daemon", RUN_DAEMON)):
        for port, name in ports.items():
            text = text.replace(port, name)
        cpio.file(script, text.encode(), 0o755)
    cpio.file("/bin/agent", AGENT.encode(), 0o755)
    cpio.file("/bin/wait-until", WAIT_UNTIL.encode(), 0o755)
    cpio.file("/etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
    cpio.file("/etc/group", b"root:x:0:\n")
    cpio.file("/etc/fstab", b"")
    cpio.symlink("/etc/mtab", "/proc/mounts")

    order = []
    for path in resolve_modules(kernel_folder, version, arch.modules):
        name = os.path.basename(path)
        cpio.host_file("/lib/modules/" + name, path)
        order.append(name)
    cpio.file("/lib/modules/load.order", ("\n".join(order) + "\n").encode())

    for tool in GUEST_TOOLS:
        if not os.path.exists(tool_path(tool)):
            raise SetupError(f"{tool_path(tool)} is missing (dosfstools, exfatprogs, e2fsprogs, util-linux, ntfs-3g)")
        _add_with_libraries(cpio, tool, tool_path(tool), arch, root)
    for alias, target in TOOL_ALIASES.items():
        cpio.symlink(alias, target)
    gconv = f"/usr/lib/{arch.triplet}/gconv"
    if os.path.isdir(gconv):
        for dirpath, _, files in os.walk(gconv):
            for f in files:
                if f.startswith(("gconv-modules", "IBM850", "IBM437", "ISO8859-1.", "UTF-")):
                    cpio.host_file(os.path.join(dirpath, f), os.path.join(dirpath, f))
    _add_with_libraries(cpio, DAEMON_PATH, daemon, arch, root)
    for guest_name, host_path in _loaded_libraries(daemon, arch, root):
        _add_with_libraries(cpio, guest_name, host_path, arch, root)
    _add_with_libraries(cpio, CMD_EXE_PATH, cmd_exe, arch, root)
    for guest_name, host_path in extra_files:
        _add_with_libraries(cpio, guest_name, host_path, arch, root)
    # Last, so that a real tool of the same name wins over the applet. The
    # host's busybox is the same Debian version as a foreign one, with the
    # same applets, and it runs here.
    for applet in run([host_busybox, "--list-full"]).stdout.split():
        cpio.symlink(applet, "/bin/busybox")
    data = cpio.finish()
    with open(out_path, "wb") as f:
        f.write(gzip.compress(data, compresslevel=1))
    return order

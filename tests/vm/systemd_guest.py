# SPDX-License-Identifier: MIT
"""A Debian 12 guest with systemd as PID 1: its root is made by mmdebstrap
from Debian's packages, kept as a tarball in the cache folder, and turned
into an ext4 disk image (also cached) that holds the test's agent on ttyS1.
A small busybox initramfs loads the modules of Debian's kernel (the same
kernel as the other guest), mounts the disk and hands over to systemd.
"""

import gzip
import hashlib
import os
import shutil
import subprocess
import tempfile

import guest

SUITE = "bookworm"
# What the root holds beside Debian's essential packages and apt: systemd as
# init, udev, and every package the daemon's package depends on or
# recommends, so that apt-get installs it without a network.
PACKAGES = [
    "systemd-sysv", "udev", "kmod", "dosfstools", "exfatprogs", "e2fsprogs", "ntfs-3g",
    "libudev1", "libblkid1", "libmount1", "libinih1", "libstdc++6",
    # The desktop's neighbours, as Debian has them: udisks2, the udiskie
    # automounter, and GNOME's gvfs with its udisks2 volume monitor (what a
    # file manager lists), with gio and a session bus to ask it.
    "udisks2", "udiskie", "gvfs", "gvfs-daemons", "libglib2.0-bin", "dbus",
]
# The modules for the root disk, FUSE, and autofs4, which systemd loads at
# start (an error in the journal where it is missing), beside the ones the
# sticks need.
MODULES = guest.ROOT_MODULES + ["virtio_pci", "virtio_blk", "fuse", "autofs4"]
# Timers, logins and gettys a test boot has no use for; each costs boot time under TCG.
MASKED = [
    "apt-daily.timer", "apt-daily-upgrade.timer", "dpkg-db-backup.timer", "e2scrub_all.timer",
    "e2scrub_reap.service", "fstrim.timer", "getty.target", "serial-getty@ttyS0.service",
    "systemd-logind.service", "systemd-timesyncd.service",
    # python3 (udiskie's) brings a binfmt entry; the guest's kernel has no binfmt_misc module.
    "systemd-binfmt.service", "proc-sys-fs-binfmt_misc.automount", "proc-sys-fs-binfmt_misc.mount",
]
IMAGE_SIZE = "1G"

INIT = r"""#!/bin/sh
# Loads the modules, then mounts the root disk and starts systemd on it.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r module; do
  insmod "/lib/modules/$module" || echo "vm: insmod $module failed" >/dev/kmsg
done </lib/modules/load.order
n=0
until [ -b /dev/vda ] || [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done
mkdir -p /newroot
mount -t ext4 -o rw /dev/vda /newroot || { echo "vm: no root disk" >/dev/kmsg; poweroff -f; }
umount /proc /sys /dev
exec switch_root /newroot /lib/systemd/systemd
"""

AGENT_RUN = r"""#!/bin/sh
# The command channel: raw, without echo, so the host's lines arrive as sent.
stty -F /dev/ttyS1 raw -echo
exec /bin/sh /usr/local/sbin/vm-agent </dev/ttyS1 >/dev/ttyS1 2>&1
"""

AGENT_UNIT = """[Unit]
Description=Command channel of the test on ttyS1

[Service]
ExecStart=/usr/local/sbin/vm-agent-run
Restart=always
RestartSec=1

[Install]
WantedBy=multi-user.target
"""


class SetupError(Exception):
    """The host cannot make the guest (a reason to skip)."""


def _run(argv, **kw):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode != 0:
        raise SetupError(f"{' '.join(argv[:3])}... exited with {r.returncode}: "
                         + " / ".join(r.stdout.strip().splitlines()[-3:]))
    return r.stdout


def _key(*parts):
    return hashlib.sha256("\n".join(parts).encode()).hexdigest()[:16]


def root_tarball(cache, log=print):
    """The packages' root as a tarball, made once by mmdebstrap."""
    tar = os.path.join(cache, f"systemd-root-{SUITE}-{_key(*PACKAGES)}.tar")
    if os.path.exists(tar):
        return tar
    if shutil.which("mmdebstrap") is None:
        raise SetupError("mmdebstrap is not installed")
    if os.getuid() != 0:
        raise SetupError("making the guest's root with mmdebstrap needs root")
    os.makedirs(cache, exist_ok=True)
    log(f"# making the guest's root with mmdebstrap ({SUITE}); cached as {os.path.basename(tar)}")
    _run(["mmdebstrap", "--quiet", "--mode=root", "--variant=apt", "--format=tar",
          "--include=" + ",".join(PACKAGES), SUITE, tar + ".part"])
    os.replace(tar + ".part", tar)
    return tar


def disk_image(cache, tar, kernel_folder, version, log=print):
    """The root disk: the tarball, the modules and the agent, as ext4."""
    modules = guest.resolve_modules(kernel_folder, version, MODULES)
    key = _key(os.path.basename(tar), version, guest.AGENT, guest.WAIT_UNTIL, AGENT_RUN, AGENT_UNIT,
               *MASKED, *modules)
    image = os.path.join(cache, f"systemd-disk-{key}.img")
    if os.path.exists(image):
        return image, modules
    if os.getuid() != 0:
        raise SetupError("making the guest's root disk (device nodes, chroot) needs root")
    for old in os.listdir(cache):
        if old.startswith("systemd-disk-"):
            os.unlink(os.path.join(cache, old))
    log("# making the guest's root disk")
    with tempfile.TemporaryDirectory(dir=cache) as work:
        root = os.path.join(work, "root")
        os.makedirs(root)
        _run(["tar", "-x", "--numeric-owner", "-f", tar, "-C", root])

        def write(path, text, mode=0o644):
            full = root + path
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
            os.chmod(full, mode)

        write("/etc/hostname", "velmorand-guest\n")
        write("/etc/fstab", "/dev/vda / ext4 rw 0 1\n")
        write("/usr/local/sbin/vm-agent", guest.AGENT, 0o755)
        write("/usr/local/sbin/vm-agent-run", AGENT_RUN, 0o755)
        write("/usr/local/bin/wait-until", guest.WAIT_UNTIL, 0o755)
        write("/etc/systemd/system/vm-agent.service", AGENT_UNIT)
        wants = root + "/etc/systemd/system/multi-user.target.wants"
        os.makedirs(wants, exist_ok=True)
        os.symlink("/etc/systemd/system/vm-agent.service", os.path.join(wants, "vm-agent.service"))
        for unit in MASKED:
            link = root + "/etc/systemd/system/" + unit
            if not os.path.lexists(link):
                os.symlink("/dev/null", link)
        # The modules the initramfs loads, known to modprobe too (modprobe@sd_mod).
        target = os.path.join(root, "lib", "modules", version, "kernel")
        os.makedirs(target, exist_ok=True)
        for path in modules:
            shutil.copy(path, target)
        for name in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
            source = os.path.join(kernel_folder, "lib", "modules", version, name)
            if os.path.exists(source):
                shutil.copy(source, os.path.join(root, "lib", "modules", version))
        _run(["chroot", root, "depmod", version])
        _run(["mkfs.ext4", "-q", "-F", "-L", "root", "-d", root, image + ".part", IMAGE_SIZE])
    os.replace(image + ".part", image)
    return image, modules


def initramfs(modules, out_path):
    """Busybox, the modules, and an init that mounts the disk and starts systemd."""
    busybox = shutil.which("busybox")
    if busybox is None:
        raise SetupError("busybox (busybox-static) is not installed")
    cpio = guest.Cpio()
    for d in ("dev", "proc", "sys", "newroot"):
        cpio.dir(d)
    cpio.host_file("/bin/busybox", busybox)
    cpio.file("/init", INIT.encode(), 0o755)
    order = []
    for path in modules:
        name = os.path.basename(path)
        cpio.host_file("/lib/modules/" + name, path)
        order.append(name)
    cpio.file("/lib/modules/load.order", ("\n".join(order) + "\n").encode())
    for applet in ("sh", "mount", "umount", "insmod", "sleep", "mkdir", "switch_root", "poweroff"):
        cpio.symlink("/bin/" + applet, "/bin/busybox")
    with open(out_path, "wb") as f:
        f.write(gzip.compress(cpio.finish(), compresslevel=1))


def put_file(image, host_path, guest_path):
    """Writes a host file into the (not running) disk image."""
    _run(["debugfs", "-w", "-R", f"write {host_path} {guest_path}", image])

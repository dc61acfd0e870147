#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""VELMORAND on a real kernel: a QEMU guest boots Debian's kernel with a
busybox initramfs holding the built daemon, USB sticks are hot-plugged
through QMP, and the daemon's console (a serial port) is compared byte for
byte with what the user should see. The state the daemon leaves (mounts,
letters, clean volumes) is then checked inside the guest.

One boot serves every case; the daemon is restarted and the sticks pulled
between cases. Exit codes: 0 all passed, 1 a case failed, 77 this machine
cannot run the guest (1 instead when VELMORAND_REQUIRE_VM=1).

    vm_test.py --velmorand build/velmorand --cmd-exe build/interpreter/CMD.EXE \\
        [--version X.Y.Z] [--cache build/vm-cache] [--arch aarch64|arm] [--list] [--keep] [CASE...]
"""

import sys

sys.dont_write_bytecode = True

import argparse
import base64
import os
import re
import shutil
import subprocess
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import guest  # noqa: E402
import machine  # noqa: E402
import sticks  # noqa: E402
import tone  # noqa: E402

SKIP = 77

BANNER = None  # b"VELMORAND version X.Y.Z\r\n", from --version
STARTED = b"VELMORAND started. Waitig for the event.\r\n"
REFRESHING = b"Refreshing LVM.\r\n"
TERMINATING = b"Terminating program\r\n"


def added(letter):
    return b"Device " + letter.encode() + b":\\ added.\r\n"


def checking(letter):
    return b"Checking drive " + letter.encode() + b": \r\n"


def checked(letter):
    return b"Drive " + letter.encode() + b": checked. \r\n"


MEDIA = "/media/velmorand"
DRIVES = "/run/velmorand/drives"
HELLO = b"Hello from the stick.\r\n"

# Quiet time after the last expected line, in which nothing more may come.
QUIET = 2.0
# Generous bounds for a loaded 2-core machine under TCG.
WAIT = 30.0


class CaseFailure(Exception):
    pass


class ExpectedFailure(Exception):
    """A known fault outside what the case is about: reported, not counted."""


class Run:
    """The shared guest and the helpers a case uses."""

    def __init__(self, args, workdir, vmlinux, initrd):
        self.args = args
        self.workdir = workdir
        self.vmlinux = vmlinux
        self.initrd = initrd
        self.m = None
        self.images = os.path.join(workdir, "images")
        os.makedirs(self.images, exist_ok=True)
        self.count = 0

    # ------------------------------------------------------------ guest

    def boot(self):
        if self.m is not None:
            self.m.kill()
        self.m = machine.boot(self.workdir, self.vmlinux, self.initrd, log=print, arch=ARCH)
        print(f"# guest booted in {self.m.boot_seconds:.1f} s ({self.m.accel.upper()})", flush=True)

    def sh(self, command, timeout=WAIT, check=True):
        return self.m.sh(command, timeout=timeout, check=check)[1]

    def true(self, command):
        return self.m.sh(command, check=False)[0] == 0

    def wait_guest(self, condition, seconds=WAIT, what=None):
        rc, out = self.m.sh(f"wait-until {int(seconds)} {shell_quote(condition)}",
                            timeout=seconds + 15, check=False)
        if rc != 0:
            raise CaseFailure(f"{what or condition}: not true within {seconds:.0f} s")

    def reset(self, delay_use=0):
        """No daemon, no stick, none of the daemon's state; the scan delay."""
        self.sh("for p in $(pidof velmorand); do kill -KILL $p; done; "
                "wait-until 10 '! pidof velmorand >/dev/null'")
        self.m.unplug_all()
        self.sh("wait-until 20 '! ls /sys/block | grep -q ^sd'")
        self.sh(f"for m in $(grep ' {MEDIA}/' /proc/mounts | cut -d' ' -f2); do umount -l $m; done; "
                "rm -rf /var/lib/velmorand /run/velmorand /media/velmorand /run/vm-daemon.rc; "
                f"echo {delay_use} > /sys/module/usb_storage/parameters/delay_use")

    # ------------------------------------------------------------ sticks

    def stick(self, kinds=("fat",), dirty=False, files=None):
        self.count += 1
        name = f"s{self.count}"
        image, offsets = sticks.stick(self.images, name, list(kinds),
                                      files={"HELLO.TXT": HELLO} if files is None else files,
                                      dirty=dirty)
        if dirty:
            rc, out = sticks.fat_check(image, offsets[0])
            if rc != 1 or "Dirty bit" not in out:
                raise CaseFailure(f"the dirty image is not dirty to fsck.fat -n ({rc}): {out}")
        return name, image

    def luks_stick(self, key, corrupt=False):
        """A LUKS2 stick (sticks.luks_stick) with HELLO.TXT inside: (name, image, LUKS UUID)."""
        self.count += 1
        name = f"s{self.count}"
        image, luks_uuid = sticks.luks_stick(self.images, name, key, files={"HELLO.TXT": HELLO},
                                             corrupt=corrupt)
        return name, image, luks_uuid

    def plug(self, stick):
        self.m.plug(*stick)

    def unplug(self, stick):
        self.m.unplug(stick[0])

    def wait_partitions(self, count):
        self.wait_guest(f"[ $(ls /sys/class/block | grep -c '^sd[a-z]*[0-9]') -ge {count} ]",
                        what=f"{count} partition(s) in the guest")

    # ------------------------------------------------------------ daemon

    def start(self, *switches, env=""):
        """Starts the daemon on ttyS2 and waits for its banner; the console
        comparison of the case starts at the banner."""
        self.mark = self.m.out.size()
        self.expected = b""
        args = " ".join(shell_quote(s) for s in switches)
        self.sh(f"env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "
                f"COMSPEC={guest.CMD_EXE_PATH} {env} "
                f"start-stop-daemon -S -b -x /bin/run-daemon -- {args}")
        self.wait_guest("pidof velmorand >/dev/null", 10, "the daemon running")

    def console(self):
        return self.m.out.since(self.mark)

    def expect(self, *lines, quiet=QUIET, timeout=WAIT):
        """The console, from the banner on, must become exactly what was
        expected so far plus lines, and stay so for quiet seconds."""
        self.expected += b"".join(lines)
        want = self.expected

        def settled(data):
            got = data[self.mark:]
            return len(got) >= len(want) or not want.startswith(got)

        try:
            self.m.out.wait_for(settled, timeout, f"{want[-60:]!r}")
        except machine.GuestError as e:
            raise CaseFailure(f"console:\n  expected {want!r}\n  got      {self.console()!r}\n  ({e})")
        time.sleep(quiet)
        got = self.console()
        if got != want:
            raise CaseFailure(f"console:\n  expected {want!r}\n  got      {got!r}")

    def expect_matching(self, pattern, quiet=QUIET, timeout=WAIT):
        """For outcomes that depend on timing: the console after what was
        expected so far must match pattern (bytes regex, whole text)."""
        deadline = time.monotonic() + timeout
        while True:
            rest = self.console()[len(self.expected):]
            if re.fullmatch(pattern, rest, re.S):
                time.sleep(quiet)
                rest = self.console()[len(self.expected):]
                if re.fullmatch(pattern, rest, re.S):
                    self.expected += rest
                    return rest
            if time.monotonic() > deadline:
                raise CaseFailure(f"console after {self.expected!r}:\n  expected to match {pattern!r}\n"
                                  f"  got {rest!r}")
            time.sleep(0.1)

    def interrupt(self):
        """SIGINT to the daemon; returns its exit code."""
        self.sh("kill -INT $(pidof velmorand)")
        self.wait_guest("test -e /run/vm-daemon.rc", 15, "the daemon ending after SIGINT")
        return int(self.sh("cat /run/vm-daemon.rc"))

    def alive(self):
        return self.true("pidof velmorand >/dev/null")

    # ------------------------------------------------------------ state

    def mounts(self):
        """{letter: (device, fstype, options)} of our mounts."""
        found = {}
        for line in self.sh("cat /proc/mounts").splitlines():
            dev, point, fstype, options = line.split()[:4]
            if point.startswith(MEDIA + "/"):
                found[point[len(MEDIA) + 1:]] = (dev, fstype, set(options.split(",")))
        return found

    def letters_in_table(self):
        if not self.true(f"test -e {DRIVES}"):
            return set()
        # One line per letter, the letter first; a header line above them.
        text = self.sh(f"cat {DRIVES}")
        return {line.split()[0] for line in text.splitlines()[1:]
                if line.split() and re.fullmatch(r"[C-Z]", line.split()[0])}

    def check_mounted(self, letter, fstype, read=HELLO):
        mounts = self.mounts()
        if letter not in mounts:
            raise CaseFailure(f"{letter}: is not mounted at {MEDIA}/{letter}; ours: {mounts}")
        dev, kind, options = mounts[letter]
        if kind != fstype:
            raise CaseFailure(f"{letter}: is {kind}, expected {fstype}")
        missing = {"nosuid", "nodev", "noexec"} - options
        if missing:
            raise CaseFailure(f"{letter}: mounted without {sorted(missing)}: {sorted(options)}")
        if read is not None:
            rc, data = self.m.sh(f"cat {MEDIA}/{letter}/HELLO.TXT", check=False)
            if rc != 0 or data.encode() != read:
                raise CaseFailure(f"{MEDIA}/{letter}/HELLO.TXT: {data!r} (rc {rc})")
        if letter not in self.letters_in_table():
            raise CaseFailure(f"{DRIVES} does not mention {letter}: "
                              f"{self.m.sh(f'cat {DRIVES}', check=False)[1]!r}")
        return dev

    def check_letters_free(self, *letters):
        mounts = self.mounts()
        table = self.letters_in_table()
        for letter in letters:
            if letter in mounts:
                raise CaseFailure(f"{letter}: still mounted: {mounts[letter]}")
            if self.true(f"test -e {MEDIA}/{letter}"):
                raise CaseFailure(f"{MEDIA}/{letter} was not removed")
            if letter in table:
                raise CaseFailure(f"{letter}: still in {DRIVES}: {self.sh(f'cat {DRIVES}')!r}")


def shell_quote(s):
    return "'" + str(s).replace("'", "'\\''") + "'"


# ---------------------------------------------------------------- cases

CASES = []
# The guest's architecture (--arch); a case may be for some only.
ARCH = "x86_64"
SPEAKER_ARCHES = ("x86_64",)  # QEMU's virt (arm64, armhf) has no PC speaker
# The boards whose guest runs only the cases that prove a board (the daemon
# plugs, gives a letter, mounts, releases, answers the control tool and
# checks a disk there): the rest prove rules that do not change with the
# processor, and each case costs its seconds again under emulation.
BOARD_ONLY_ARCHES = ("arm",)
BOARD_CASES = set()


def case(function=None, arches=None, board=False):
    """A guest case, for every architecture or those of arches; board: one
    of the cases that prove a board."""
    def add(f):
        CASES.append((f.__name__, f, arches))
        if board:
            BOARD_CASES.add(f.__name__)
        return f
    return add(function) if function is not None else add


def cases_of(arch):
    return [(n, f) for n, f, arches in CASES if (arches is None or arch in arches)
            and (arch not in BOARD_ONLY_ARCHES or n in BOARD_CASES)]


@case(board=True)
def guest_sees_plugged_stick(r):
    """The harness itself: a plugged image reaches the guest's kernel as a
    partition, and is gone again after the pull."""
    r.reset()
    s = r.stick(["fat"])
    r.plug(s)
    r.wait_partitions(1)
    out = r.sh("blkid /dev/sda1")
    if 'TYPE="vfat"' not in out:
        raise CaseFailure(f"blkid /dev/sda1: {out!r}")
    r.unplug(s)
    r.wait_guest("! test -e /sys/class/block/sda", what="sda gone after the pull")


def _input_event(kind, code, value):
    """A struct input_event as printf escapes (the time is filled in by the kernel)."""
    raw = bytes(16) + kind.to_bytes(2, "little") + code.to_bytes(2, "little") \
        + value.to_bytes(4, "little", signed=True)
    return "".join("\\%03o" % b for b in raw)


@case(arches=SPEAKER_ARCHES)
def guest_pc_speaker_is_recorded(r):
    """The harness itself: EV_SND/SND_TONE written to the guest's PC Speaker
    input device comes back from QEMU's wav file with its pitch and length."""
    r.reset()
    before = r.m.wav_size()
    device = ("/dev/input/$(basename $(dirname $(dirname "
              "$(grep -l 'PC Speaker' /sys/class/input/event*/device/name))))")
    ev_snd, snd_tone = 0x12, 0x02
    r.sh(f"d={device}; printf '{_input_event(ev_snd, snd_tone, 440)}' >$d; sleep 0.2; "
         f"printf '{_input_event(ev_snd, snd_tone, 0)}' >$d")
    heard = _tones_since(r, before)
    if len(heard) != 1 or abs(heard[0][0] - 440) > 30 or not 150 <= heard[0][1] <= 600:
        raise CaseFailure(f"heard {tone.describe(heard)}; expected 440 Hz for about 200 ms")


@case
def daemon_starts_on_simulated_machine(r):
    """The built daemon runs in the guest (its libraries are there); on the
    simulated machine it starts, waits, and ends on SIGINT with 0."""
    r.reset()
    r.start("-n", env="OS2_MACHINE=/tmp/simulated")
    r.expect(BANNER, STARTED)
    rc = r.interrupt()
    r.expect(TERMINATING, quiet=0.5)
    if rc != 0:
        raise CaseFailure(f"exit code {rc} after SIGINT")


@case(board=True)
def fat_stick_with_default_delays(r):
    """The kernel's own scan delay (1 s) and the daemon's default -t: one
    pass, one letter, the file readable, a safe mount."""
    r.reset(delay_use=1)
    r.start()
    r.expect(BANNER, STARTED, quiet=0.5)
    s = r.stick(["fat"])
    r.plug(s)
    r.expect(REFRESHING, added("D"), quiet=3.0)
    r.check_mounted("D", "vfat")


@case
def exfat_ext4_and_two_partitions(r):
    """Each filesystem gets the next letter; a disk with two partitions
    gets two letters in ascending order in one pass."""
    r.reset()
    r.start("-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    r.plug(r.stick(["exfat"]))
    r.expect(REFRESHING, added("D"))
    r.check_mounted("D", "exfat", read=None)
    r.plug(r.stick(["ext4"]))
    r.expect(REFRESHING, added("E"))
    r.check_mounted("E", "ext4")
    r.plug(r.stick(["fat", "ext4"]))
    r.expect(REFRESHING, added("F"), added("G"))
    first, second = r.check_mounted("F", "vfat"), r.check_mounted("G", "ext4")
    if not (first.endswith("1") and second.endswith("2")):
        raise CaseFailure(f"F: is {first}, G: is {second}")


@case
def start_up_pass_announces_stick_already_in(r):
    r.reset()
    r.plug(r.stick(["fat"]))
    r.wait_partitions(1)
    r.start("-s", "-n")
    r.expect(BANNER, REFRESHING, added("D"), STARTED)
    r.check_mounted("D", "vfat")


@case(board=True)
def dirty_stick_checked_with_c(r):
    """-c: the dirty volume is checked, then clean and mounted."""
    r.reset()
    r.start("-c", "-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    r.plug(r.stick(["fat"], dirty=True))
    r.expect(REFRESHING, added("D"), checking("D"), checked("D"), timeout=60)
    dev = r.check_mounted("D", "vfat")
    # A read-write FAT mount is dirty by design until it is unmounted.
    r.sh(f"umount {MEDIA}/D")
    rc, out = r.m.sh(f"fsck.fat -n {dev}", check=False)
    if rc != 0:
        raise CaseFailure(f"after the check, fsck.fat -n {dev} exits {rc}: {out}")


@case
def dirty_stick_left_unmounted_without_c(r):
    r.reset()
    r.start("-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    r.plug(r.stick(["fat"], dirty=True))
    r.expect(REFRESHING, added("D"), quiet=3.0)
    if "D" in r.mounts():
        raise CaseFailure(f"the dirty volume was mounted: {r.mounts()['D']}")
    if "D" not in r.letters_in_table():
        raise CaseFailure(f"{DRIVES} does not hold D:")


@case(board=True)
def unplug_frees_letters_and_replug_gets_them_back(r):
    """A FAT stick pulled while mounted read-write is dirty (the kernel sets
    the flag at mount and clears it at unmount): with -c each stick that comes
    back is checked, then mounted under its old letter."""
    r.reset()
    r.start("-n", "-c")
    r.expect(BANNER, STARTED, quiet=0.5)
    a, b = r.stick(["fat"]), r.stick(["fat"])
    r.plug(a)
    r.expect(REFRESHING, added("D"))
    r.plug(b)
    r.expect(REFRESHING, added("E"))
    r.unplug(a)
    r.unplug(b)
    r.wait_guest("! ls /sys/class/block | grep -q ^sd", what="the disks gone")
    r.expect(quiet=3.0)  # unplugging prints nothing
    r.check_letters_free("D", "E")
    # B first: it gets its own E: back although D: is free.
    r.plug(b)
    r.expect(REFRESHING, added("E"), checking("E"), checked("E"), timeout=60)
    r.check_mounted("E", "vfat")
    r.plug(a)
    r.expect(REFRESHING, added("D"), checking("D"), checked("D"), timeout=60)
    r.check_mounted("D", "vfat")


@case(board=True)
def eject_names_a_holder_then_powers_off_and_the_stick_comes_back_clean(r):
    """velmorandctl eject: a busy volume names its holder and stays; once
    free it is flushed and unmounted (not lazily), its letter freed and the
    USB device powered off, so it leaves the bus. Pulled and plugged in
    again with -c, the FAT stick is clean: no check, and the file is there."""
    r.reset()
    r.start("-n", "-c")
    r.expect(BANNER, STARTED, quiet=0.5)
    s = r.stick(["fat"])
    r.plug(s)
    r.expect(REFRESHING, added("D"))
    r.check_mounted("D", "vfat")
    rc, out = r.m.sh("velmorandctl list | cut -f1,3,6,7", check=False)
    if rc != 0 or out != f"D:\tvfat\tmounted\t{MEDIA}/D\n":
        raise CaseFailure(f"velmorandctl list in a pipe: {out!r} (rc {rc})")
    r.sh(f"echo written >{MEDIA}/D/NEW.TXT")

    r.sh(f"(cd {MEDIA}/D && exec sleep 600) >/dev/null 2>&1 </dev/null &")
    r.wait_guest(f"pidof sleep >/dev/null && [ $(readlink /proc/$(pidof sleep)/cwd) = {MEDIA}/D ]",
                 10, "a process in the stick's folder")
    holder = r.sh("pidof sleep").strip()
    rc, out = r.m.sh("velmorandctl eject D:", check=False)
    want = (f"Drive D: is in use by:\n  {holder} sleep (root: cwd)\n"
            "It stays mounted: close what holds it, or eject --force D:\n")
    if rc != 1 or out != want:
        raise CaseFailure(f"eject of a busy volume: {out!r} (rc {rc})")
    r.check_mounted("D", "vfat")
    r.sh(f"kill {holder}; wait-until 10 '! pidof sleep >/dev/null'")

    rc, out = r.m.sh("velmorandctl eject d", check=False)
    if rc != 0 or out != "Drive D: can be removed.\n":
        raise CaseFailure(f"eject: {out!r} (rc {rc})")
    r.check_letters_free("D")
    serial = "VM" + s[0].upper()
    r.wait_guest(f"! grep -qx {serial} /sys/bus/usb/devices/*/serial 2>/dev/null && "
                 "! ls /sys/class/block | grep -q ^sd", what="the powered-off stick off the bus")
    r.expect(quiet=2.0)  # the daemon prints nothing for an eject
    r.unplug(s)
    r.plug(s)
    r.expect(REFRESHING, added("D"), quiet=3.0)
    r.check_mounted("D", "vfat")
    rc, out = r.m.sh(f"cat {MEDIA}/D/NEW.TXT", check=False)
    if rc != 0 or out != "written\n":
        raise CaseFailure(f"the file written before the eject: {out!r} (rc {rc})")


@case
def eject_of_one_partition_takes_the_whole_stick(r):
    """The power-off takes every volume of the stick: ejecting one letter
    unmounts and frees the others too, and says so."""
    r.reset()
    r.start("-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    s = r.stick(["fat", "ext4"])
    r.plug(s)
    r.expect(REFRESHING, added("D"), added("E"))
    rc, out = r.m.sh("velmorandctl eject E:", check=False)
    if rc != 0 or out != "Drive D: of the same device was unmounted.\nDrive E: can be removed.\n":
        raise CaseFailure(f"eject: {out!r} (rc {rc})")
    r.check_letters_free("D", "E")
    r.wait_guest("! ls /sys/class/block | grep -q ^sd", what="the powered-off stick off the bus")
    r.expect(quiet=2.0)


@case
def eject_undoes_a_stacked_mount_and_refuses_a_stick_mounted_elsewhere(r):
    """A stick also mounted elsewhere (root's bind mount of it, or a copy in
    another mount namespace) is neither ejected nor powered off, with or
    without --force, and the mount is named. A mount stacked on its mount point is undone first and named;
    then nothing of the stick is mounted anywhere when it leaves the bus."""
    r.reset()
    r.start("-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    s = r.stick(["fat"])
    r.plug(s)
    r.expect(REFRESHING, added("D"))
    r.check_mounted("D", "vfat")
    node = r.mounts()["D"][0]
    r.sh(f"mkdir -p /mnt/copy && mount -o bind {MEDIA}/D /mnt/copy")
    for args in ("eject D:", "eject --force D:"):
        rc, out = r.m.sh(f"velmorandctl {args}", check=False)
        want = (f"Drive D: is also mounted at /mnt/copy (vfat from {node}).\n"
                "It was not ejected: unmount it there first.\n")
        if rc != 1 or out != want:
            raise CaseFailure(f"{args} of a stick bound elsewhere: {out!r} (rc {rc})")
        r.check_mounted("D", "vfat")
    if not r.true("ls /sys/class/block | grep -q ^sd"):
        raise CaseFailure("the stick mounted elsewhere was powered off")
    r.sh("umount /mnt/copy")

    # A private copy in another mount namespace, live by a working folder
    # there: an unmount here would leave it, so nothing is undone.
    r.sh(f"unshare -m sh -c 'cd {MEDIA}/D && exec sleep 600' >/dev/null 2>&1 </dev/null &")
    r.wait_guest(f"pidof sleep >/dev/null && [ $(readlink /proc/$(pidof sleep)/cwd) = {MEDIA}/D ]",
                 10, "a process in another mount namespace")
    holder = r.sh("pidof sleep").strip()
    try:
        rc, out = r.m.sh("velmorandctl eject --force D:", check=False)
        want = (f"Drive D: is also mounted in another mount namespace, by:\n  {holder} sleep "
                "(root: cwd, mounted in its namespace)\nIt was not ejected: unmount it there first.\n")
        if rc != 1 or out != want:
            raise CaseFailure(f"eject --force of a stick live in another namespace: {out!r} (rc {rc})")
        r.check_mounted("D", "vfat")
        if not r.true(f"grep -q ' {MEDIA}/D ' /proc/{holder}/mountinfo"):
            raise CaseFailure("the other namespace's mount was detached")
    finally:
        _let_go(r, holder)

    r.sh(f"mount -t tmpfs stacked {MEDIA}/D")
    rc, out = r.m.sh("velmorandctl eject D:", check=False)
    want = (f"Drive D: had {MEDIA}/D (tmpfs from stacked) mounted on it; it was unmounted.\n"
            "Drive D: can be removed.\n")
    if rc != 0 or out != want:
        raise CaseFailure(f"eject under a stacked mount: {out!r} (rc {rc})")
    if r.true(f"grep -q '^{node} ' /proc/mounts"):
        raise CaseFailure(f"{node} is still mounted: {r.sh('cat /proc/mounts')!r}")
    r.check_letters_free("D")
    r.wait_guest("! ls /sys/class/block | grep -q ^sd", what="the powered-off stick off the bus")
    r.expect(quiet=2.0)


@case
def cloned_sticks_keep_their_own_letters(r):
    """Two sticks copied byte for byte (one filesystem serial, USB serials
    of their own): plugged, pulled and replugged in either order, each comes
    back under its own letter, though the newest memory of the filesystem
    is the other's."""
    r.reset()
    r.start("-n", "-c")
    r.expect(BANNER, STARTED, quiet=0.5)
    a = r.stick(["fat"])
    b = (a[0] + "copy", os.path.join(r.images, a[0] + "copy.img"))
    shutil.copyfile(a[1], b[1])

    def plug(stick, letter, dirty):
        r.plug(stick)
        lines = [REFRESHING, added(letter)] + ([checking(letter), checked(letter)] if dirty else [])
        r.expect(*lines, timeout=60)
        r.check_mounted(letter, "vfat")

    def pull_both():
        r.unplug(a)
        r.unplug(b)
        r.wait_guest("! ls /sys/class/block | grep -q ^sd", what="the disks gone")
        r.expect(quiet=3.0)
        r.check_letters_free("D", "E")

    plug(a, "D", False)
    plug(b, "E", False)
    pull_both()
    plug(a, "D", True)
    plug(b, "E", True)
    pull_both()
    plug(b, "E", True)
    plug(a, "D", True)


@case
def three_sticks_within_one_settle_delay(r):
    """The first stick's attach starts the delay; the other two attach during
    it and leave the semaphore posted once: the pass finds all three, and
    exactly one further pass finds nothing new."""
    r.reset()
    r.start("-n", "-t", "4000")
    r.expect(BANNER, STARTED, quiet=0.5)
    three = [r.stick(["fat"]) for _ in range(3)]
    for s in three:
        r.plug(s)
    r.expect(REFRESHING, added("D"), added("E"), added("F"), REFRESHING, timeout=60, quiet=5.0)
    devices = [r.check_mounted(letter, "vfat") for letter in "DEF"]
    if len(set(devices)) != 3 or devices != sorted(devices):
        raise CaseFailure(f"D: E: F: are {devices}")


def _ntfs_drivers(r):
    """The processes serving an ntfs-3g mount (a zombie has no command line)."""
    return r.sh("for p in /proc/[0-9]*; do grep -qs 'ntfs-[3]g' $p/cmdline && echo ${p#/proc/}; done; true").split()


@case
def ntfs_stick_mounted_read_write_through_ntfs_3g(r):
    """The kernel has no NTFS driver: ntfs-3g mounts the stick (a fuseblk
    mount of the partition), read-write, with the safe flags, owned and
    masked as a FAT stick plugged beside it. A file written in the guest
    reads back; pulled, the stick is released and its driver ends."""
    r.reset()
    r.start("-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    nt = r.stick(["ntfs"])
    r.plug(nt)
    r.expect(REFRESHING, added("D"))
    dev = r.check_mounted("D", "fuseblk")
    if not dev.endswith("1"):
        raise CaseFailure(f"D: is mounted from {dev}, not the partition")
    if "rw" not in r.mounts()["D"][2]:
        raise CaseFailure(f"D: is not read-write: {sorted(r.mounts()['D'][2])}")
    r.sh(f"echo written >{MEDIA}/D/NEW.TXT && sync")
    rc, out = r.m.sh(f"cat {MEDIA}/D/NEW.TXT", check=False)
    if rc != 0 or out != "written\n":
        raise CaseFailure(f"the file written on D: reads back {out!r} (rc {rc})")
    r.plug(r.stick(["fat"]))
    r.expect(REFRESHING, added("E"))
    r.check_mounted("E", "vfat")
    owners = r.sh(f"stat -c '%u %g %a' {MEDIA}/D {MEDIA}/D/HELLO.TXT {MEDIA}/E {MEDIA}/E/HELLO.TXT").split("\n")
    if owners[0:2] != owners[2:4]:
        raise CaseFailure(f"NTFS folder and file {owners[0:2]}, FAT ones {owners[2:4]}")
    if len(_ntfs_drivers(r)) != 1:
        raise CaseFailure(f"ntfs-3g processes: {_ntfs_drivers(r)}")
    r.unplug(nt)
    r.wait_guest("! ls /sys/class/block | grep -q ^sda", what="the NTFS disk gone")
    r.expect(quiet=2.0)  # unplugging prints nothing
    r.check_letters_free("D")
    r.wait_guest("for p in /proc/[0-9]*; do grep -qs 'ntfs-[3]g' $p/cmdline && exit 1; done; exit 0",
                 what="ntfs-3g ended")


@case
def ext4_stick_asking_for_a_panic_does_not_stop_the_guest(r):
    """An ext4 stick whose superblock says "panic" on an error, with junk in
    its root directory's first block: the daemon's root probe meets the
    error, the volume goes read-only instead, and the guest and the daemon
    go on: the next stick is announced."""
    r.reset()
    r.start("-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    console_before = r.m.console.size()
    r.plug(r.stick(["ext4-panic"]))
    r.expect(REFRESHING, added("D"))
    if r.m.proc.poll() is not None:
        raise CaseFailure(f"QEMU ended: {r.m.console.since(0)[-400:]!r}")
    # The kernel marks the filesystem read-only without showing "ro" in the
    # mounts: its console says what it did.
    console = r.m.console.since(console_before)
    if (b"Kernel panic" in console or b"EXT4-fs error (device sda1)" not in console
            or b"EXT4-fs (sda1): Remounting filesystem read-only" not in console):
        raise CaseFailure(f"guest console: {console[-600:]!r}")
    if not r.alive():
        raise CaseFailure("the daemon ended")
    r.plug(r.stick(["fat"]))
    r.expect(REFRESHING, added("E"))
    r.check_mounted("E", "vfat")


# (what, switches, dirty, the console line after which the stick is pulled)
PULL_MOMENTS = [
    ("in the settle delay", ["-n", "-t", "3000"], False, None),
    ("in the pass", ["-n"], False, REFRESHING),
    ("in the check", ["-n", "-c"], True, b"Checking drive D: \r\n"),
]


@case
def stick_pulled_during_settle_pass_or_check(r):
    """Wherever the pull lands: no crash, no hang, nothing of ours left
    mounted, and the next stick is announced."""
    for what, switches, dirty, after in PULL_MOMENTS:
        try:
            r.reset()
            r.start(*switches)
            r.expect(BANNER, STARTED, quiet=0.5)
            s = r.stick(["fat"], dirty=dirty)
            r.plug(s)
            if after is None:
                r.wait_partitions(1)
            else:
                r.m.out.wait_for(lambda d: after in d[r.mark:], WAIT, repr(after))
            r.unplug(s)
            # A stick gone under the pass's probe is the pass's ERROR_NOT_READY.
            r.expect_matching(rb"(Refreshing LVM\.\r\n)?(ERROR: Rediscover_PRMs returned 21\r\n)?"
                              rb"(Device D:\\ added\.\r\n)?"
                              rb"(Checking drive D: \r\n)?"
                              rb"(Drive D: checked\. \r\n|ERROR: chkdsk D: /f returned rc \d+\r\n)?",
                              quiet=4.0, timeout=60)
            if not r.alive():
                raise CaseFailure("the daemon ended")
            r.wait_guest("! ls /sys/class/block | grep -q ^sd", what="the disk gone")
            r.wait_guest(f"! grep -q ' {MEDIA}/' /proc/mounts", 10,
                         f"nothing left mounted under {MEDIA}")
            r.check_letters_free("D")
            r.plug(r.stick(["fat"]))
            r.expect_matching(rb"Refreshing LVM\.\r\n(Refreshing LVM\.\r\n)*Device [DE]:\\ added\.\r\n",
                              timeout=60)
        except CaseFailure as e:
            raise CaseFailure(f"pulled {what}: {e}")


@case
def restart_keeps_letters_without_announcing(r):
    r.reset()
    r.start("-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    r.plug(r.stick(["fat"]))
    r.expect(REFRESHING, added("D"))
    r.plug(r.stick(["fat"]))
    r.expect(REFRESHING, added("E"))
    rc = r.interrupt()
    r.expect(TERMINATING, quiet=0.5)
    if rc != 0:
        raise CaseFailure(f"exit code {rc} after SIGINT")
    r.start("-s", "-n")
    r.expect(BANNER, REFRESHING, STARTED)
    r.plug(r.stick(["fat"]))
    r.expect(REFRESHING, added("F"))
    r.check_mounted("F", "vfat")
    kept = r.letters_in_table()
    if not {"D", "E"} <= kept:
        raise CaseFailure(f"after the restart {DRIVES} holds {sorted(kept)}, not D and E")


def _tones_since(r, offset):
    time.sleep(1.0)  # QEMU writes the audio out in periods
    if not os.path.exists(r.m.wav_path):
        return []
    rate, earlier = tone.read_wav(r.m.wav_path, 0, offset)
    rate, samples = tone.read_wav(r.m.wav_path, offset)
    return tone.without_leftover(tone.segments(rate, earlier), tone.segments(rate, samples))


@case(arches=SPEAKER_ARCHES)
def tones_heard_per_pass_and_none_with_n(r):
    """The PC speaker, recorded by QEMU: a 300 Hz then a 100 Hz tone of
    about 100 ms each per pass; with -n nothing."""
    r.reset()
    r.start()
    r.expect(BANNER, STARTED, quiet=0.5)
    before = r.m.wav_size()
    r.plug(r.stick(["fat"]))
    r.expect(REFRESHING, added("D"))
    heard = _tones_since(r, before)
    # QEMU's speaker hands out samples in chunks of about 56 ms, so a
    # recorded 100 ms tone may come back anywhere from about 45 to 160 ms.
    ok = (len(heard) == 2
          and abs(heard[0][0] - 300) < 30 and abs(heard[1][0] - 100) < 10
          and all(40 <= d <= 200 for _, d in heard))
    if not ok:
        raise CaseFailure(f"one pass sounded {tone.describe(heard)}; expected 300 Hz then 100 Hz, "
                          "about 100 ms each")
    r.interrupt()
    r.reset()
    r.start("-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    before = r.m.wav_size()
    r.plug(r.stick(["fat"]))
    r.expect(REFRESHING, added("D"))
    heard = _tones_since(r, before)
    if heard:
        raise CaseFailure(f"with -n the pass sounded {tone.describe(heard)}")


@case(arches=("aarch64", "arm"), board=True)
def tone_is_silent_without_a_speaker(r):
    """A board without a PC speaker: the tones of a pass (no -n) are silence,
    and the pass and its console are as anywhere else."""
    r.reset()
    if r.true("grep -qs 'PC Speaker' /sys/class/input/event*/device/name"):
        raise CaseFailure("this guest has a PC speaker")
    r.start()
    r.expect(BANNER, STARTED, quiet=0.5)
    r.plug(r.stick(["fat"]))
    r.expect(REFRESHING, added("D"), quiet=3.0)
    r.check_mounted("D", "vfat")
    if not r.alive():
        raise CaseFailure("the daemon ended after a pass with its tones")
    rc = r.interrupt()
    r.expect(TERMINATING, quiet=0.5)
    if rc != 0:
        raise CaseFailure(f"exit code {rc} after SIGINT")


@case
def sigint_ends_with_0_and_log_holds_crlf(r):
    r.reset()
    r.start("-n", "-l", "/run/velmorand-test.log")
    r.expect(BANNER, STARTED, quiet=0.5)
    r.plug(r.stick(["fat"]))
    r.expect(REFRESHING, added("D"))
    rc = r.interrupt()
    r.expect(TERMINATING, quiet=0.5)
    if rc != 0:
        raise CaseFailure(f"exit code {rc} after SIGINT")
    log = r.sh("base64 /run/velmorand-test.log")
    got = base64.b64decode(log)
    want = STARTED + REFRESHING + added("D")
    if got != want:
        raise CaseFailure(f"log:\n  expected {want!r}\n  got      {got!r}")


def _poll_of(r, disk):
    return r.sh(f"cat /sys/block/{disk}/events_poll_msecs").strip()


def _wait_released(r, letter, what):
    r.wait_guest(f"! grep -q ' {MEDIA}/{letter} ' /proc/mounts", what=f"{letter}: released after {what}")


SECOND_CARD = b"The second card.\r\n"


@case
def card_reader_empty_then_card_in_out_and_in_again(r):
    """A reader plugged without a card gives its own, empty pass; a card put
    in gives one pass and its letter; pulled, it is released without a word;
    put in again (dirty from the pull) it is checked and mounted again."""
    r.reset()
    r.start("-n", "-c")
    r.expect(BANNER, STARTED, quiet=0.5)
    slot = r.m.plug_reader("rd1")
    r.expect(REFRESHING)
    if _poll_of(r, "sda") != "2000":
        raise CaseFailure(f"the reader's disk is polled every {_poll_of(r, 'sda')} ms, not 2000")
    _, card = r.stick(["fat"])
    r.m.insert(slot, card)
    r.expect(REFRESHING, added("D"), timeout=60)
    r.check_mounted("D", "vfat")
    r.m.eject(slot)
    _wait_released(r, "D", "the card was pulled")
    r.expect(quiet=3.0)
    r.check_letters_free("D")
    r.m.insert(slot, card)
    r.expect(REFRESHING, added("D"), checking("D"), checked("D"), timeout=60)
    r.check_mounted("D", "vfat")


def _reader_with_a_card(r, name):
    """The daemon started with -n, then a reader plugged with a FAT card in:
    its slot, the card at D:."""
    r.reset()
    r.start("-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    _, card = r.stick(["fat"])
    slot = r.m.plug_reader(name, card)
    r.expect(REFRESHING, added("D"), timeout=60)
    r.check_mounted("D", "vfat")
    return slot


THIRD_CARD = b"The third card.\r\n"


@case
def card_reader_plugged_with_a_card_in_and_the_card_swapped(r):
    """A reader with a card in is a stick. A card swapped for another, out
    and noticed, then the other in: released, then one pass. Swapped at once
    (between two looks of the kernel at the drive): one pass that releases the
    old card and finds the new."""
    slot = _reader_with_a_card(r, "rd2")
    if _poll_of(r, "sda") != "2000":
        raise CaseFailure(f"the reader's disk is polled every {_poll_of(r, 'sda')} ms, not 2000")
    _, second = r.stick(["fat"], files={"HELLO.TXT": SECOND_CARD})
    r.m.eject(slot)
    _wait_released(r, "D", "the card was pulled")
    r.m.insert(slot, second)
    r.expect(REFRESHING, added("D"), timeout=60, quiet=3.0)
    r.check_mounted("D", "vfat", read=SECOND_CARD)
    _, third = r.stick(["fat"], files={"HELLO.TXT": THIRD_CARD})
    boot = _boot_sector(third)
    r.m.eject(slot)
    r.m.insert(slot, third)
    r.expect(REFRESHING, added("D"), timeout=60, quiet=3.0)
    r.check_mounted("D", "vfat", read=THIRD_CARD)
    _check_card_untouched(r, "D", third, boot)


def _boot_sector(image):
    with open(image, "rb") as f:
        f.seek(sticks.MIB)
        return f.read(512)


def _check_card_untouched(r, letter, image, boot):
    """Unmounted cleanly in the guest, the card holds only what its own FAT
    wrote: its boot sector as it was made, and a FAT that fsck.fat -n passes."""
    r.sh(f"sync; umount {MEDIA}/{letter}")
    if _boot_sector(image) != boot:
        raise CaseFailure(f"the boot sector of {os.path.basename(image)} was overwritten")
    rc, out = sticks.fat_check(image, sticks.MIB)
    if rc != 0:
        raise CaseFailure(f"fsck.fat -n of {os.path.basename(image)} ({rc}): {out}")


def _hold(r, letter):
    """A process whose folder is the volume's root: its pid, killed at the
    end of the case whatever happens (see _let_go)."""
    r.sh(f"(cd {MEDIA}/{letter} && exec sleep 600) >/dev/null 2>&1 </dev/null &")
    r.wait_guest(f"[ $(pidof sleep | wc -w) = 1 ] && [ $(readlink /proc/$(pidof sleep)/cwd) = {MEDIA}/{letter} ]",
                 10, "a process in the card's folder")
    return r.sh("pidof sleep").strip()


def _let_go(r, holder):
    r.m.sh(f"kill {holder} 2>/dev/null; wait-until 10 '! kill -0 {holder} 2>/dev/null'", check=False)


FOURTH_CARD = b"The fourth card.\r\n"


def _swapped_while_held(r, name, text):
    """A reader with a card at D:, a process holding D:, and the card swapped
    for a new one holding text, D: released: (the holder, the new card's
    image, its boot sector as it was made)."""
    slot = _reader_with_a_card(r, name)
    _, card = r.stick(["fat"], files={"HELLO.TXT": text})
    boot = _boot_sector(card)
    holder = _hold(r, "D")
    try:
        r.m.eject(slot)
        r.m.insert(slot, card)
        _wait_released(r, "D", "the card was swapped")
    except BaseException:
        _let_go(r, holder)
        raise
    return holder, card, boot


@case
def card_swapped_while_a_process_holds_its_volume(r):
    """A card swapped while a process has its folder open: the old card's
    letter goes at once, but its filesystem lives on in the holder, so the
    reader's LUN stays offline and the new card is not touched, read or
    announced. A stick plugged meanwhile gets its letter as ever. Once the
    holder lets go, the new card gets its letter and reads back its own
    file, its FAT clean."""
    holder, fourth, boot = _swapped_while_held(r, "rd3", FOURTH_CARD)
    try:
        r.expect(quiet=6.0)
        r.check_letters_free("D")
        _check_lun(r, "offline", "while the old card's FAT lives on")
        if _boot_sector(fourth) != boot:
            raise CaseFailure("the new card was written while the old card's FAT lived on")
        r.plug(r.stick(["fat"]))
        r.expect(REFRESHING, added("D"), quiet=3.0)
        r.check_mounted("D", "vfat")
    finally:
        _let_go(r, holder)
    r.expect(REFRESHING, added("E"), timeout=60, quiet=3.0)
    r.check_mounted("E", "vfat", read=FOURTH_CARD)
    _check_lun(r, "running", "after the holder let go")
    _check_card_untouched(r, "E", fourth, boot)


@case
def daemon_stopped_while_a_swapped_cards_volume_is_held(r):
    """SIGINT while the old card's filesystem lives on in a holder: the
    daemon ends at once, as ever, and leaves the reader's LUN offline, since
    the old filesystem may still write when its holder lets go."""
    holder, second, boot = _swapped_while_held(r, "rd4", SECOND_CARD)
    try:
        rc = r.interrupt()
        if rc != 0:
            raise CaseFailure(f"the daemon ended with {rc} after SIGINT")
        r.expect(TERMINATING, quiet=0.5)
    finally:
        _let_go(r, holder)
    _check_lun(r, "offline", "after the daemon ended")
    if _boot_sector(second) != boot:
        raise CaseFailure("the new card was written by the old card's FAT")


def _check_lun(r, want, when):
    state = r.sh("cat /sys/block/sda/device/state").strip()
    if state != want:
        raise CaseFailure(f"the reader's LUN is {state!r} {when}")


@case
def slow_disk_arrives_after_the_hold_time(r):
    """The kernel's scan delay above the 10 s hold: the attach goes at the
    bound and finds nothing; the disk that comes later gives one more pass,
    the only one that announces."""
    r.reset(delay_use=14)
    r.start("-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    r.plug(r.stick(["fat"]))
    r.expect(REFRESHING, timeout=40, quiet=0.5)
    r.expect(REFRESHING, added("D"), timeout=40, quiet=3.0)
    r.check_mounted("D", "vfat")


DISC_HELLO = b"Hello from the disc.\r\n"


def _check_disc(r, letter, text):
    mounts = r.mounts()
    if letter not in mounts:
        raise CaseFailure(f"{letter}: is not mounted; ours: {mounts}")
    dev, kind, options = mounts[letter]
    if not dev.startswith("/dev/sr") or kind != "iso9660" or "ro" not in options:
        raise CaseFailure(f"{letter}: is {dev} {kind} {sorted(options)}, not a read-only iso9660 disc")
    missing = {"nosuid", "nodev", "noexec"} - options
    if missing:
        raise CaseFailure(f"{letter}: mounted without {sorted(missing)}")
    # Plain ISO 9660 names are shown in lower case without their version.
    got = r.sh(f"cat {MEDIA}/{letter}/hello.txt").encode()
    if got != text:
        raise CaseFailure(f"{MEDIA}/{letter}/hello.txt: {got!r}")


@case
def usb_dvd_drive_disc_ejected_and_changed(r):
    """A disc in a USB DVD drive gets its letter, read-only; the drive's
    button (an eject QEMU refuses while the disc is mounted) releases it and
    the tray opens; another disc closed in is found."""
    r.reset()
    r.start("-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    disc = sticks.iso9660(os.path.join(r.images, "disc1.iso"), files={"HELLO.TXT": DISC_HELLO})
    slot = r.m.plug_dvd("dvd1", disc)
    r.expect(REFRESHING, added("D"), timeout=60)
    _check_disc(r, "D", DISC_HELLO)
    if r.m.eject(slot, force=False):
        raise CaseFailure("QEMU ejected a mounted disc at once")
    _wait_released(r, "D", "the drive's button was pressed")
    deadline = time.monotonic() + WAIT
    while not r.m.tray_open(slot):
        if time.monotonic() > deadline:
            raise CaseFailure("the tray stays closed after the disc was released")
        time.sleep(0.2)
    r.expect(quiet=3.0)
    r.check_letters_free("D")
    other = sticks.iso9660(os.path.join(r.images, "disc2.iso"), label="VMDISC2",
                           files={"HELLO.TXT": SECOND_CARD}, when=(2026, 2, 2, 2, 2, 2))
    r.m.insert(slot, other, read_only=True)
    r.expect(REFRESHING, added("D"), timeout=60, quiet=3.0)
    _check_disc(r, "D", SECOND_CARD)


@case
def usb_dvd_drive_udf_disc(r):
    """A UDF disc in a USB DVD drive gets its letter, read-only, udf, and its
    file reads back. mkudffs makes no files: the guest's driver writes one
    onto the image first, plugged as a stick before the daemon runs."""
    r.reset()
    disc = sticks.udf(os.path.join(r.images, "udf.iso"))
    r.m.plug("udfwriter", disc)
    r.wait_guest("test -e /dev/sda", what="the UDF image as a stick")
    r.sh("mkdir -p /tmp/udf && mount -t udf -o bs=2048 /dev/sda /tmp/udf && "
         "printf '%s' > /tmp/udf/HELLO.TXT && umount /tmp/udf"
         % DISC_HELLO.decode().replace("\r", "\\r").replace("\n", "\\n"))
    r.m.unplug("udfwriter")
    r.wait_guest("! test -e /sys/class/block/sda", what="sda gone after the pull")
    r.start("-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    r.m.plug_dvd("dvd1", disc)
    r.expect(REFRESHING, added("D"), timeout=60, quiet=3.0)
    dev = r.check_mounted("D", "udf", read=DISC_HELLO)
    options = r.mounts()["D"][2]
    if not dev.startswith("/dev/sr") or "ro" not in options:
        raise CaseFailure(f"D: is {dev} {sorted(options)}, not a read-only disc")


# "Grüße ✓.txt", as printf's octal escapes: the guest's shell gets ASCII.
UTF8_NAME = r"Gr\303\274\303\237e \342\234\223.txt"


def _media_users(r):
    """plugdev with a member, and a user outside it; kept for the boot."""
    r.sh("grep -q '^plugdev:' /etc/group || { "
         "echo 'plugdev:x:46:member' >> /etc/group; "
         "echo 'member:x:1000:' >> /etc/group; echo 'outsider:x:1001:' >> /etc/group; "
         "echo 'member:x:1000:1000::/tmp:/bin/sh' >> /etc/passwd; "
         "echo 'outsider:x:1001:1001::/tmp:/bin/sh' >> /etc/passwd; }")


def _as_user(r, user, command):
    return r.true(f"su -s /bin/sh {user} -c {shell_quote(command)}")


@case
def media_group_member_lists_and_ejects_others_cannot(r):
    """velmorandctl run by a member of the media group (plugdev), not root:
    list shows the stick and eject releases it. A user outside the group is
    refused, naming why, and the stick stays."""
    r.reset()
    _media_users(r)
    r.start("-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    r.plug(r.stick(["fat"]))
    r.expect(REFRESHING, added("D"))
    r.check_mounted("D", "vfat")
    rc, out = r.m.sh("su -s /bin/sh outsider -c 'velmorandctl list'", check=False)
    if rc != 1 or "only root and the members of the media group may list and eject drives" not in out:
        raise CaseFailure(f"velmorandctl list outside the media group: {out!r} (rc {rc})")
    rc, out = r.m.sh("su -s /bin/sh member -c 'velmorandctl list'", check=False)
    rows = [line.split("\t") for line in out.splitlines()]
    if rc != 0 or len(rows) != 1 or [rows[0][i] for i in (0, 2, 5, 6)] != ["D:", "vfat", "mounted", f"{MEDIA}/D"]:
        raise CaseFailure(f"velmorandctl list as a member of the media group: {out!r} (rc {rc})")
    rc, out = r.m.sh("su -s /bin/sh outsider -c 'velmorandctl eject D:'", check=False)
    if rc != 1:
        raise CaseFailure(f"velmorandctl eject outside the media group: {out!r} (rc {rc})")
    r.check_mounted("D", "vfat")
    rc, out = r.m.sh("su -s /bin/sh member -c 'velmorandctl eject D:'", check=False)
    if rc != 0 or out != "Drive D: can be removed.\n":
        raise CaseFailure(f"velmorandctl eject as a member of the media group: {out!r} (rc {rc})")
    r.check_letters_free("D")
    r.expect(quiet=2.0)  # the daemon prints nothing for an eject


@case
def plugdev_member_writes_fat_and_exfat_others_cannot(r):
    """A member of plugdev writes a file with a non-ASCII name to a FAT and
    an exFAT stick and reads it back; a user outside it cannot even list."""
    r.reset()
    _media_users(r)
    r.start("-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    r.plug(r.stick(["fat", "exfat"]))
    r.expect(REFRESHING, added("D"), added("E"))
    for letter, fstype, options in (("D", "vfat", {"gid=46", "fmask=0117", "dmask=0007", "flush"}),
                                    ("E", "exfat", {"gid=46", "fmask=0117", "dmask=0007"})):
        r.check_mounted(letter, fstype, read=None)
        missing = options - r.mounts()[letter][2]
        if missing:
            raise CaseFailure(f"{letter}: mounted without {sorted(missing)}: {sorted(r.mounts()[letter][2])}")
        point = f"{MEDIA}/{letter}"
        # The glob reads the folder back as the kernel lists it (busybox's ls
        # shows "?" for bytes it does not print).
        write = (f"n=\"$(printf '{UTF8_NAME}')\"; echo mine > \"{point}/$n\" || exit 1; "
                 f"for f in {point}/*; do [ \"$f\" = \"{point}/$n\" ] && "
                 f"[ \"$(cat \"$f\")\" = mine ] && exit 0; done; exit 1")
        if not _as_user(r, "member", write):
            raise CaseFailure(f"{letter}: the member of plugdev cannot write and read back a UTF-8 name: "
                              f"{r.m.sh(f'ls -la {point}; id member', check=False)[1]!r}")
        if _as_user(r, "outsider", f"ls {point}") or _as_user(r, "outsider", f"echo x > {point}/theirs"):
            raise CaseFailure(f"{letter}: a user outside plugdev can use the stick")


@case
def plugdev_member_writes_ntfs_others_cannot(r):
    """On an NTFS stick mounted by ntfs-3g, as on FAT: a member of plugdev
    writes a file with a non-ASCII name and reads it back; a user outside it
    cannot even list. The FUSE mount shows no masks: its files do."""
    r.reset()
    _media_users(r)
    r.start("-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    r.plug(r.stick(["ntfs"]))
    r.expect(REFRESHING, added("D"))
    r.check_mounted("D", "fuseblk")
    point = f"{MEDIA}/D"
    modes = r.sh(f"stat -c '%u %g %a' {point} {point}/HELLO.TXT").split("\n")[:2]
    if modes != ["0 46 770", "0 46 660"]:
        raise CaseFailure(f"{point} and its file are {modes}, not root:plugdev 770 and 660")
    write = (f"n=\"$(printf '{UTF8_NAME}')\"; echo mine > \"{point}/$n\" || exit 1; "
             f"for f in {point}/*; do [ \"$f\" = \"{point}/$n\" ] && "
             f"[ \"$(cat \"$f\")\" = mine ] && exit 0; done; exit 1")
    if not _as_user(r, "member", write):
        raise CaseFailure("D: the member of plugdev cannot write and read back a UTF-8 name: "
                          f"{r.m.sh(f'ls -la {point}; id member', check=False)[1]!r}")
    if _as_user(r, "outsider", f"ls {point}") or _as_user(r, "outsider", f"echo x > {point}/theirs"):
        raise CaseFailure("D: a user outside plugdev can use the stick")


@case
def media_folder_a_link_below_a_users_folder_is_refused(r):
    """A user who owns the folder above the media folder swaps the media
    folder for a link to the daemon's own /var/lib/velmorand: the pass walks
    the folder as written, refuses the link (error 5, with the reason), and
    mounts nothing below the link's target."""
    r.reset()
    _media_users(r)
    try:
        r.sh("mkdir -p /var/lib/velmorand /media && chown member /media && "
             f"su -s /bin/sh member -c 'ln -s /var/lib/velmorand {MEDIA}'")
        refused = rb"velmorand: /media is owned by user 1000, not root; refused\r?\n"
        r.start("-n")
        # The control socket is not served either, and says why.
        r.expect_matching(re.escape(BANNER) + refused +
                          rb"velmorand: the control socket /run/velmorand/control is not served: "
                          rb"the daemon's folders cannot be used \(Operation not permitted\)\r\n" +
                          re.escape(STARTED), quiet=0.5)
        r.plug(r.stick(["fat"]))
        r.expect_matching(re.escape(REFRESHING) + refused + rb"ERROR: Rediscover_PRMs returned 5\r\n", quiet=3.0)
        below = r.sh("grep -c ' /var/lib/velmorand' /proc/mounts || true").strip()
        if below != "0" or r.true("test -e /var/lib/velmorand/D"):
            raise CaseFailure(f"mounted below the link's target: {r.sh('cat /proc/mounts')}")
    finally:
        r.sh(f"rm -f {MEDIA}; chown root /media")


@case
def users_checker_first_in_roots_path_is_not_run(r):
    """-c with a user's folder first in the daemon's PATH: the user's
    fsck.fat there is passed over, the system's checks the dirty stick."""
    r.reset()
    _media_users(r)
    ran = "/run/users-checker-ran"
    r.sh(f"rm -f {ran}; mkdir -p /tmp/userbin && "
         f"printf '#!/bin/sh\n: > {ran}\nexit 0\n' > /tmp/userbin/fsck.fat && "
         "chmod 755 /tmp/userbin/fsck.fat && chown -R member /tmp/userbin")
    r.start("-c", "-n", env="PATH=/tmp/userbin:/usr/sbin:/usr/bin:/sbin:/bin")
    r.expect(BANNER, STARTED, quiet=0.5)
    r.plug(r.stick(["fat"], dirty=True))
    r.expect(REFRESHING, added("D"), checking("D"), checked("D"), timeout=60)
    r.check_mounted("D", "vfat")
    if r.true(f"test -e {ran}"):
        raise CaseFailure("the daemon ran the user's fsck.fat")


@case
def users_old_control_lock_held_across_a_restart(r):
    """A user holds control.lock as a daemon before the locks were root's
    alone left it (0644): the restarted daemon makes it anew, 0600, and
    serves its control socket."""
    r.reset()
    _media_users(r)
    r.start("-n")
    r.expect(BANNER, STARTED, quiet=0.5)
    if r.interrupt() != 0:
        raise CaseFailure("the daemon did not stop with 0")
    r.expect(TERMINATING, quiet=0.5)
    lock = "/run/velmorand/control.lock"
    r.sh(f"rm -f {lock}; : > {lock}; chmod 644 {lock}; "
         f"su -s /bin/sh outsider -c 'exec flock {lock} sleep 600' >/dev/null 2>&1 </dev/null &")
    r.wait_guest(f"! flock -n {lock} true", 10, "the user holding the old lock")
    try:
        r.start("-n")
        r.expect(BANNER, STARTED, quiet=0.5)
        r.wait_guest("velmorandctl list >/dev/null 2>&1", 10, "the control socket served")
        mode = r.sh(f"stat -c '%u %a' {lock}").strip()
        if mode != "0 600":
            raise CaseFailure(f"{lock} is {mode}, not root's 0600")
    finally:
        r.sh("for p in $(pidof sleep); do kill $p; done")


SETTINGS = "/etc/velmorand/machine.conf"


@case
def settings_file_ignores_a_uuid_sets_options_and_stops_on_a_bad_line(r):
    """The settings file: a stick ignored by its UUID gets no letter, an
    option set for vfat shows in the mount, and a bad line stops the daemon
    with FILE:LINE and exit code 1."""
    r.reset()
    try:
        ignored = r.stick(["fat"])
        r.plug(ignored)
        r.wait_partitions(1)
        uuid = r.sh("blkid -o value -s UUID /dev/sda1").strip()
        if not uuid:
            raise CaseFailure("the stick has no UUID")
        r.sh(f"mkdir -p /etc/velmorand && printf '[options]\\nvfat = noatime,flush\\n"
             f"[ignore]\\nuuid = {uuid.lower()}\\n' > {SETTINGS}")
        r.start("-s", "-n")
        r.expect(BANNER, REFRESHING, STARTED)
        r.plug(r.stick(["fat"]))
        r.expect(REFRESHING, added("D"))
        dev = r.check_mounted("D", "vfat")
        if dev.startswith("/dev/sda"):
            raise CaseFailure(f"the ignored stick got D: ({dev})")
        if "noatime" not in r.mounts()["D"][2]:
            raise CaseFailure(f"D: mounted without noatime: {sorted(r.mounts()['D'][2])}")
        if set(r.mounts()) != {"D"}:
            raise CaseFailure(f"more than D: mounted: {r.mounts()}")
        r.interrupt()
        r.sh(f"printf '[mount]\\nfirst-letter = B\\n' > {SETTINGS}")
        rc, out = r.m.sh(f"env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin {guest.DAEMON_PATH} -n 2>&1; "
                         "echo rc=$?", check=False)
        want = f'velmorand: {SETTINGS}:2: first-letter: "B" is not a letter from D to Z'
        if want not in out or "rc=13" not in out or not out.rstrip().endswith("rc=1"):
            raise CaseFailure(f"a bad line: expected {want!r}, rc=13 and exit code 1; got {out!r}")
    finally:
        r.sh(f"rm -f {SETTINGS}", check=False)


KEYS = "/etc/velmorand/keys"


def _mappings(r):
    """The device-mapper devices in the guest, by name."""
    return r.sh("ls /sys/block | grep '^dm-' | while read d; do cat /sys/block/$d/dm/name; done",
                check=False).split()


@case
def luks_sticks_open_with_their_key_and_leave_no_mapping(r):
    """A LUKS2 stick whose [device] section names a key file: its ext4 gets
    the section's letter D:, which a plain stick plugged while it was away
    did not get; read, written, unmounted and mounted again over the same
    mapping, ejected, and no mapping is left. With a
    wrong key it is one line and no letter (a pass after it says nothing
    more); an encrypted stick without a section is never opened; one with
    a corrupted header is one line."""
    r.reset()
    key = os.urandom(64)
    secret = r.luks_stick(key)
    other = r.luks_stick(os.urandom(64))
    broken = r.luks_stick(key, corrupt=True)
    encoded = base64.b64encode(key).decode()
    r.sh(f"mkdir -p {KEYS} && chmod 0700 {KEYS} && umask 077 && "
         f"echo {encoded} | base64 -d > {KEYS}/backup.key && "
         f"printf '[device backup]\\nuuid = {secret[2]}\\nkey = {KEYS}/backup.key\\nletter = D\\n"
         f"[device broken]\\nuuid = {broken[2]}\\nkey = {KEYS}/backup.key\\n' > {SETTINGS}")
    try:
        r.start("-n")
        r.expect(BANNER, STARTED, quiet=0.5)
        plain = r.stick(["fat"])
        r.plug(plain)
        r.expect(REFRESHING, added("E"))
        r.plug(secret[:2])
        r.expect(REFRESHING, added("D"))
        dev = r.check_mounted("D", "ext4")
        if not dev.startswith(("/dev/dm-", "/dev/mapper/")):
            raise CaseFailure(f"D: is mounted from {dev}, not a mapping")
        if _mappings(r) != [f"velmorand-{secret[2]}"]:
            raise CaseFailure(f"the mappings: {_mappings(r)}")
        r.sh(f"echo written >{MEDIA}/D/NEW.TXT && sync")
        # Unmounted: the mapping goes with it; mounted again: opened again.
        rc, out = r.m.sh("velmorandctl unmount D: && velmorandctl mount D:", check=False)
        if rc != 0:
            raise CaseFailure(f"unmount and mount D: {out!r} (rc {rc})")
        r.check_mounted("D", "ext4")
        if _mappings(r) != [f"velmorand-{secret[2]}"]:
            raise CaseFailure(f"the mappings after unmount and mount: {_mappings(r)}")
        rc, out = r.m.sh("velmorandctl info D: --json", check=False)
        if rc != 0 or '"name":"backup"' not in out:
            raise CaseFailure(f"info D: does not name its section: {out!r} (rc {rc})")
        rc, out = r.m.sh("velmorandctl eject D:", check=False)
        if rc != 0 or out != "Drive D: can be removed.\n":
            raise CaseFailure(f"eject: {out!r} (rc {rc})")
        r.check_letters_free("D")
        if _mappings(r):
            raise CaseFailure(f"a mapping is left after the eject: {_mappings(r)}")
        r.unplug(secret[:2])

        # The wrong key: one line, no letter, and the next pass tries no more.
        r.sh(f"head -c 64 /dev/urandom > {KEYS}/backup.key")
        r.plug(secret[:2])
        r.expect_matching(rb"Refreshing LVM\.\r\nvelmorand: cannot open the encrypted /dev/sd[a-z]+1: the key file "
                          + KEYS.encode() + rb"/backup\.key does not open it\r?\n")
        r.plug(other[:2])
        r.expect(REFRESHING)
        if set(r.mounts()) != {"E"} or _mappings(r):
            raise CaseFailure(f"mounted: {r.mounts()}, mappings: {_mappings(r)}")
        r.plug(broken[:2])
        r.expect_matching(rb"Refreshing LVM\.\r\nvelmorand: cannot open the encrypted /dev/sd[a-z]+1: has no LUKS header "
                          rb"that can be read: [^\r\n]*\r?\n")
        if set(r.mounts()) != {"E"} or _mappings(r):
            raise CaseFailure(f"mounted: {r.mounts()}, mappings: {_mappings(r)}")
        if not r.alive():
            raise CaseFailure("the daemon ended")

        # Pulled out while mounted, with the right key again: released, and
        # its mapping closed once the lazy unmount lets go.
        r.unplug(secret[:2])
        r.sh(f"echo {encoded} | base64 -d > {KEYS}/backup.key")
        r.plug(secret[:2])
        r.expect(REFRESHING, added("D"))
        r.check_mounted("D", "ext4", read=None)
        rc, out = r.m.sh(f"cat {MEDIA}/D/NEW.TXT", check=False)
        if rc != 0 or out != "written\n":
            raise CaseFailure(f"the file written before the eject: {out!r} (rc {rc})")
        # A restarted daemon finds its mapping again: the same letter, no second mapping.
        r.unplug(broken[:2])
        r.unplug(other[:2])
        if r.interrupt() != 0:
            raise CaseFailure("the daemon did not end with 0 on SIGINT")
        r.expect(TERMINATING, quiet=0.5)
        r.start("-s", "-n")
        r.expect(BANNER, REFRESHING, STARTED)
        r.check_mounted("D", "ext4")
        if _mappings(r) != [f"velmorand-{secret[2]}"]:
            raise CaseFailure(f"the mappings after a restart: {_mappings(r)}")
        r.unplug(secret[:2])
        r.wait_guest("! ls /sys/block | grep -q '^dm-'", 10, "no mapping after the stick is pulled")
        r.check_letters_free("D")
    finally:
        r.sh(f"rm -rf {SETTINGS} {KEYS}", check=False)


# ---------------------------------------------------------------- main

def skip(reason):
    if os.environ.get("VELMORAND_REQUIRE_VM") == "1":
        print(f"FAIL: cannot run the VM test, and VELMORAND_REQUIRE_VM=1: {reason}")
        sys.exit(1)
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def build_version(folder):
    """CMAKE_PROJECT_VERSION of the build folder, or None."""
    try:
        with open(os.path.join(folder, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_PROJECT_VERSION:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def preflight():
    # The filesystem tools live in the system folders, which a user's PATH may lack.
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    qemu = machine.qemu_binary(ARCH)
    if shutil.which(qemu) is None:
        skip(f"{qemu} is not installed (Debian: {'qemu-system-x86' if ARCH == 'x86_64' else 'qemu-system-arm'})")
    try:
        subprocess.run([qemu, "--version"], check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    except (OSError, subprocess.SubprocessError) as e:
        skip(f"{qemu} does not run here: {e}")
    for tool in ("mkfs.fat", "fsck.fat", "mcopy", "mkfs.exfat", "mkfs.ext4", "tune2fs", "debugfs",
                 "mkntfs", "ntfscp", "mkudffs", "apt-get", "dpkg-deb", "readelf", "cryptsetup"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (Debian: dosfstools mtools exfatprogs e2fsprogs ntfs-3g udftools "
                 "cryptsetup-bin)")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--velmorand", required=False)
    p.add_argument("--cmd-exe", required=False)
    p.add_argument("--velmorandctl", required=False)
    p.add_argument("--cache", default=os.path.join(os.getcwd(), "vm-cache"))
    p.add_argument("--version", help="the project's version, which the banner names "
                   "(default: the one of the build folder that holds --velmorand)")
    p.add_argument("--arch", default=os.uname().machine, choices=sorted(guest.ARCHES),
                   help="the guest's architecture, the built programs' (default: this machine's)")
    p.add_argument("--list", action="store_true", help="list the cases")
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    p.add_argument("cases", nargs="*")
    args = p.parse_args()
    global ARCH
    ARCH = args.arch
    cases = cases_of(ARCH)
    if args.list:
        for name, _ in cases:
            print(name)
        return 0
    if not args.velmorand or not args.cmd_exe:
        p.error("--velmorand and --cmd-exe are needed")
    if not args.version:
        args.version = build_version(os.path.dirname(os.path.abspath(args.velmorand)))
    if not args.version:
        p.error("--version is needed: no CMakeCache.txt beside --velmorand names the version")
    global BANNER
    BANNER = f"VELMORAND version {args.version}\r\n".encode()
    unknown = [c for c in args.cases if c not in dict(cases)]
    if unknown:
        p.error(f"no such case for {ARCH}: {', '.join(unknown)} (see --list)")
    chosen = [(n, f) for n, f in cases if not args.cases or n in args.cases]

    preflight()
    started = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="velmorand-vm-")
    run = None
    failed = []
    try:
        try:
            arch = guest.ARCHES[ARCH]
            kernel_folder, version = guest.fetch_kernel(args.cache, arch)
            initrd = os.path.join(workdir, "initrd.gz")
            extra = [("/usr/bin/velmorandctl", args.velmorandctl)] if args.velmorandctl else []
            guest.build_initramfs(kernel_folder, version, args.velmorand, args.cmd_exe, initrd,
                                  extra_files=extra, arch=arch, cache=args.cache)
        except guest.SetupError as e:
            skip(str(e))
        print(f"# {ARCH} guest, setup took {time.monotonic() - started:.1f} s", flush=True)
        run = Run(args, workdir, os.path.join(kernel_folder, arch.kernel), initrd)
        try:
            run.boot()
        except machine.GuestError as e:
            print(f"FAIL: the guest did not boot: {e}")
            return 1
        for name, function in chosen:
            t = time.monotonic()
            try:
                if run.m.proc is None or run.m.proc.poll() is not None:
                    run.boot()
                function(run)
                print(f"PASS {name} ({time.monotonic() - t:.1f} s)", flush=True)
            except ExpectedFailure as e:
                print(f"XFAIL {name} ({time.monotonic() - t:.1f} s): {e}", flush=True)
            except (CaseFailure, machine.GuestError, sticks.ImageError) as e:
                failed.append(name)
                print(f"FAIL {name} ({time.monotonic() - t:.1f} s): {e}", flush=True)
                _after_failure(run)
            except Exception:
                failed.append(name)
                print(f"FAIL {name}: harness error\n{traceback.format_exc()}", flush=True)
                _after_failure(run)
    finally:
        if run is not None and run.m is not None:
            run.m.kill()
        if args.keep:
            print(f"# work folder kept: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    print(f"# {len(chosen) - len(failed)} of {len(chosen)} cases passed in "
          f"{time.monotonic() - started:.0f} s")
    return 1 if failed else 0


def _after_failure(run):
    """The next case needs a guest that answers: reboot when it does not."""
    try:
        state = run.m.sh(f"cat {DRIVES}; grep ' {MEDIA}/' /proc/mounts", timeout=10, check=False)[1]
        if state.strip():
            print("  drive table and our mounts:\n" + "\n".join("    " + l for l in state.splitlines()))
        tail = run.m.console.since(0).decode(errors="replace").splitlines()[-5:]
        if tail:
            print("  guest console:\n" + "\n".join("    " + l for l in tail))
        run.m.sh("true", timeout=10)
    except Exception:
        print("  the guest no longer answers; booting it again")
        try:
            run.boot()
        except Exception as e:
            print(f"  boot failed: {e}")


if __name__ == "__main__":
    sys.exit(main())

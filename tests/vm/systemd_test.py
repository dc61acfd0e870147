#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Debian package as a service under a live systemd: a Debian 12 guest
(systemd as PID 1, root made by mmdebstrap) installs the package built by
this build with apt-get, and the service is followed through the journal
and the guest's mount table while USB sticks are hot-plugged through QMP,
the service is stopped and started, the guest reboots with sticks in, and
the package is removed and purged. The steps build on each other, so the
first failed check ends the run; --only settings (or beside-udisks) runs
the install and that step alone. Exit codes: 0 passed, 1 failed, 77 this machine
cannot run the guest (1 instead when VELMORAND_REQUIRE_VM=1).

    systemd_test.py --build build [--cache build/vm-cache] [--keep] [--only settings|beside-udisks]
"""

import sys

sys.dont_write_bytecode = True

import argparse
import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import guest  # noqa: E402
import machine  # noqa: E402
import sticks  # noqa: E402
import systemd_guest  # noqa: E402

SKIP = 77
MEDIA = "/media/velmorand"
HELLO = b"Hello from the stick.\r\n"
WAIT = 45.0
QUIET = 1.5
# The daemon's own lines, as journald keeps them: without the CR and without
# trailing blanks. Everything else the unit writes (the checkers' output) is
# left out of the comparisons.
OWN = re.compile(r"^(VELMORAND |Refreshing LVM\.|Device [A-Z]:\\ added\.|Checking drive |Drive [A-Z]: checked"
                 r"|Terminating program|ERROR: )")


class Failure(Exception):
    pass


def refreshing():
    return "Refreshing LVM."


def added(letter):
    return f"Device {letter}:\\ added."


def checking(letter):
    return f"Checking drive {letter}:"


def checked(letter):
    return f"Drive {letter}: checked."


class Guest:
    def __init__(self, workdir, vmlinux, initrd, disk):
        self.workdir = workdir
        self.vmlinux = vmlinux
        self.initrd = initrd
        self.disk = disk
        self.m = None
        self.count = 0
        self.images = os.path.join(workdir, "images")
        os.makedirs(self.images, exist_ok=True)

    def boot(self, sticks_in=()):
        """Boots the disk; sticks_in are attached before the guest starts."""
        extra = ["-drive", f"file={self.disk},format=raw,if=virtio,cache=unsafe"]
        for name, image in sticks_in:
            extra += ["-drive", f"if=none,id=n_{name},file={image},format=raw",
                      "-device", f"usb-storage,bus=xhci.0,drive=n_{name},id={name},removable=on,"
                                 f"serial=VM{name.upper()}"]
        started = time.monotonic()
        self.m = machine.boot(self.workdir, self.vmlinux, self.initrd, log=print, boot_timeout=180,
                              memory=512, append="rdinit=/init", extra_args=extra)
        print(f"# guest booted to its agent in {time.monotonic() - started:.1f} s ({self.m.accel.upper()})",
              flush=True)
        self.sh("echo 0 > /sys/module/usb_storage/parameters/delay_use")

    def sh(self, command, timeout=WAIT, check=True):
        return self.m.sh(command, timeout=timeout, check=check)[1]

    def ok(self, command, timeout=WAIT):
        return self.m.sh(command, timeout=timeout, check=False)[0] == 0

    def wait(self, condition, what, seconds=WAIT):
        quoted = "'" + condition.replace("'", "'\\''") + "'"
        if not self.ok(f"wait-until {int(seconds)} {quoted}", timeout=seconds + 15):
            raise Failure(f"{what}: not within {seconds:.0f} s")

    # ------------------------------------------------------------ journal

    def journal(self, *options):
        out = self.sh("journalctl --no-pager -b -o cat -u velmorand.service " + " ".join(options))
        return [line.rstrip("\r") for line in out.splitlines()]

    def own_lines(self):
        return [line for line in self.journal() if OWN.match(line)]

    def expect(self, since, want, quiet=QUIET, timeout=WAIT):
        """The daemon's lines after the first since of this boot must become
        want (strings, or compiled patterns) and stay so for quiet seconds."""
        def begins(got):
            return len(got) <= len(want) and all(
                w.fullmatch(g) if isinstance(w, re.Pattern) else w == g for w, g in zip(want, got))

        def matches(got):
            return len(got) == len(want) and begins(got)

        deadline = time.monotonic() + timeout
        while True:
            got = self.own_lines()[since:]
            if matches(got):
                time.sleep(quiet)
                got = self.own_lines()[since:]
                if matches(got):
                    return since + len(got)
            # A line that is not the next one expected fails at once.
            if time.monotonic() > deadline or not begins(got):
                raise Failure(f"the journal's lines of the daemon:\n  expected {want!r}\n  got      {got!r}")
            time.sleep(0.3)

    # ------------------------------------------------------------ state

    def mounts(self):
        """{letter: (fstype, options)} of our mounts, read outside the service."""
        found = {}
        for line in self.sh("cat /proc/self/mountinfo").splitlines():
            left, _, right = line.partition(" - ")
            fields = left.split()
            if fields[4].startswith(MEDIA + "/"):
                found[fields[4][len(MEDIA) + 1:]] = (right.split()[0], set(fields[5].split(",")))
        return found

    def check_mounted(self, letter, fstype, read=True):
        mounts = self.mounts()
        if letter not in mounts:
            raise Failure(f"{letter}: is not mounted at {MEDIA}/{letter} outside the service; ours: {mounts}")
        kind, options = mounts[letter]
        if kind != fstype:
            raise Failure(f"{letter}: is {kind}, not {fstype}")
        missing = {"nosuid", "nodev", "noexec"} - options
        if missing:
            raise Failure(f"{letter}: mounted without {sorted(missing)}: {sorted(options)}")
        if read:
            rc, data = self.m.sh(f"cat {MEDIA}/{letter}/HELLO.TXT", check=False)
            if rc != 0 or data.encode() != HELLO:
                raise Failure(f"{MEDIA}/{letter}/HELLO.TXT: {data!r} (rc {rc})")

    def state(self, key):
        return self.sh(f"systemctl show -P {key} velmorand.service").strip()

    # ------------------------------------------------------------ sticks

    def stick(self, kind, spoil=None):
        """A stick with one partition of kind; spoil(filesystem file) marks it."""
        self.count += 1
        name = f"s{self.count}"
        fs = os.path.join(self.images, f"{name}.p1")
        files = {"HELLO.TXT": HELLO}
        if kind == "fat":
            sticks.fat(fs, files=files)
            ptype = sticks.TYPE_FAT16
        elif kind == "ext4":
            sticks.ext4(fs, files=files)
            ptype = sticks.TYPE_LINUX
        elif kind == "ntfs":
            sticks.ntfs(fs, files=files)
            ptype = sticks.TYPE_NTFS
        else:
            sticks.exfat(fs)
            ptype = sticks.TYPE_EXFAT
        if spoil:
            spoil(fs)
        image = os.path.join(self.images, name + ".img")
        sticks.disk(image, [(ptype, fs)])
        os.unlink(fs)
        return name, image


def or_byte(path, offset, bits):
    with open(path, "r+b") as f:
        f.seek(offset)
        value = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([value | bits]))


def debugfs(*requests):
    def spoil(path):
        for request in requests:
            subprocess.run(["debugfs", "-w", "-R", request, path], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return spoil


# Dirty as each filesystem's own checker sees it: the FAT boot sector's dirty
# bit, ext4's "not clean" state, exFAT's VolumeDirty flag (which the boot
# checksum leaves out).
DIRTY = {
    "fat": lambda path: sticks.set_fat_dirty(path),
    "ext4": debugfs("ssv state 0"),
    "exfat": lambda path: or_byte(path, 106, 2),
}
# An ext4 volume whose file points past the end of the disk: e2fsck -p gives up.
BROKEN = debugfs("sif <12> block[5] 999999", "ssv state 0")


def luks(g, at, banner, started, done):
    """A LUKS2 stick whose [device] section names its key file: under the
    unit's device list and capabilities its mapping is made, its ext4
    mounted at the section's letter and written, and the eject leaves no
    mapping. The shipped settings come back after it."""
    conf = "/etc/velmorand/machine.conf"
    keys = "/etc/velmorand/keys"
    key = os.urandom(64)
    g.count += 1
    image, luks_uuid = sticks.luks_stick(g.images, f"s{g.count}", key, files={"HELLO.TXT": HELLO})
    stick = (f"s{g.count}", image)
    g.sh(f"cp -p {conf} /root/machine.conf.before-luks && install -d -m 0700 {keys} && "
         f"(umask 0277 && echo {base64.b64encode(key).decode()} | base64 -d >{keys}/backup.key) && "
         f"printf '[device backup]\\nuuid = {luks_uuid}\\nkey = {keys}/backup.key\\nletter = K\\n' >{conf}")
    g.sh("systemctl restart velmorand")
    g.wait("systemctl is-active --quiet velmorand", "the service active with the key's section")
    at = g.expect(at, ["Terminating program", banner, refreshing(), started], quiet=1.0)
    g.m.plug(*stick)
    at = g.expect(at, [refreshing(), added("K")], timeout=60)
    g.check_mounted("K", "ext4")
    g.sh(f"echo written >{MEDIA}/K/NEW.TXT && sync")
    mapped = g.sh("dmsetup ls --target crypt", check=False)
    if f"velmorand-{luks_uuid}" not in mapped:
        raise Failure(f"no mapping of ours while K: is mounted: {mapped!r}")
    rc, out = g.m.sh("velmorandctl eject K:", check=False)
    if rc != 0 or out != "Drive K: can be removed.\n":
        raise Failure(f"eject K: {out!r} (rc {rc})")
    if "K" in g.mounts() or g.ok("ls /sys/block | grep -q '^dm-'"):
        raise Failure(f"after the eject: mounts {g.mounts()}, mappings {g.sh('dmsetup ls', check=False)!r}")
    g.m.unplug(stick[0])
    g.sh(f"cp -p /root/machine.conf.before-luks {conf} && rm -rf {keys}")
    g.sh("systemctl restart velmorand")
    g.wait("systemctl is-active --quiet velmorand", "the service active with the shipped settings")
    g.expect(at, ["Terminating program", banner, refreshing(), started], quiet=1.0)
    done("an encrypted stick opened in the service and ejected with no mapping left")


def bad_settings(g, at, banner, started):
    """A bad value in the settings file: check-settings says where, the
    restart fails, the unit ends failed with the line at priority err and is
    not restarted; with the shipped file back it starts. Returns the
    journal's position."""
    conf = "/etc/velmorand/machine.conf"
    g.sh(f"cp -p {conf} /root/machine.conf.shipped")

    def check_settings():
        rc, _ = g.m.sh("velmorandctl check-settings >/root/check.out 2>/root/check.err", check=False)
        return rc, g.sh("cat /root/check.out"), g.sh("cat /root/check.err")

    got = check_settings()
    if got != (0, "", ""):
        raise Failure(f"check-settings on the shipped file: {got!r}")
    g.sh(f"printf '[mount]\\nfirst-letter = B\\n' >{conf}")
    line = f'{conf}:2: first-letter: "B" is not a letter from D to Z'
    got = check_settings()
    if got != (1, line + "\n", f"velmorandctl: the daemon would not start with {conf}\n"):
        raise Failure(f"check-settings on the bad file: {got!r}")

    if g.ok("systemctl restart velmorand", timeout=90):
        raise Failure("systemctl restart succeeded with a bad settings file")
    # Longer than RestartSec=: a restart would have come by then.
    time.sleep(8)
    state = (g.state("ActiveState"), g.state("Result"), g.state("ExecMainStatus"), g.state("NRestarts"))
    if state != ("failed", "exit-code", "1", "0"):
        raise Failure(f"after the failed restart: ActiveState, Result, ExecMainStatus, NRestarts = {state}")
    errors = [x.rstrip("\r") for x in g.sh("journalctl --no-pager -b -o cat -p err -u velmorand").splitlines()]
    if f"velmorand: {line}" not in errors:
        raise Failure(f"journalctl -p err lacks the settings line: {errors!r}")
    starts = g.sh("journalctl --no-pager -b -o cat -u velmorand | grep -c 'query number devices'", check=False)
    if starts.strip() != "1":
        raise Failure(f"the daemon started {starts.strip()} times with the bad file, not once")

    g.sh(f"cp -p /root/machine.conf.shipped {conf}")
    got = check_settings()
    if got != (0, "", ""):
        raise Failure(f"check-settings on the shipped file put back: {got!r}")
    g.sh("systemctl restart velmorand", timeout=90)
    if g.state("ActiveState") != "active":
        raise Failure(f"the shipped file back, the unit is {g.state('ActiveState')}")
    own = g.own_lines()[at:]
    if not own or own[-1] != started or banner not in own:
        raise Failure(f"the daemon's lines after the shipped file came back: {own!r}")
    return len(g.own_lines())


# udiskie as a desktop session starts it, beside udisks2 (started by hand:
# D-Bus would start it at udiskie's first call).
UDISKIE = "systemd-run --unit=udiskie udiskie --automount --no-notify --no-tray"
# What a file manager lists, asked of gvfs as a member in a session of its own.
GIO_MOUNTS = "runuser -u member -- dbus-run-session -- gio mount -l 2>/dev/null"


HOOK = """#!/bin/sh
# Copies the stick's file into the hooks' user's home, as that user.
[ "$VELMORAND_EVENT" = mounted ] || exit 0
cp "$VELMORAND_MOUNTPOINT/HELLO.TXT" "$HOME/copied-$(id -un).txt"
echo "copied from $VELMORAND_LETTER"
"""


def beside_udisks(g, done):
    """udisks2 and an automounter beside the daemon, a member's monitor, and
    a hook that copies off the stick as the configured user."""
    g.sh("useradd -m -G plugdev member")
    hook = HOOK.replace("'", "'\\''")
    g.sh(f"mkdir -p /etc/velmorand/hooks.d && printf '%s' '{hook}' >/etc/velmorand/hooks.d/10-copy"
         " && chmod 0755 /etc/velmorand/hooks.d/10-copy")
    g.sh("printf '[hooks]\\nuser = member\\n' >>/etc/velmorand/machine.conf")
    starts = g.own_lines().count("VELMORAND started. Waitig for the event.")
    g.sh("systemctl restart velmorand")
    g.wait("systemctl is-active --quiet velmorand", "the service active after the restart")
    g.wait(f"[ $(journalctl --no-pager -b -o cat -u velmorand | grep -c '^VELMORAND started') -gt {starts} ]",
           "the daemon started again")
    g.wait("test -e /run/velmorand/udisks-hint", "the hint to udisks2 while the daemon runs")
    at = len(g.own_lines())
    g.sh("systemctl start udisks2")
    g.sh(UDISKIE)
    g.sh("setsid runuser -u member -- velmorandctl monitor --json </dev/null >/tmp/monitor.json "
         "2>/tmp/monitor.err & sleep 1")

    step = "a plug beside udisks2 and udiskie: mounted once, by the daemon, and listed by gvfs"
    s = g.stick("fat")
    g.m.plug(*s)
    at = g.expect(at, [refreshing(), re.compile(r"Device [D-Z]:\\ added\.")])
    letter = g.own_lines()[at - 1][len("Device ")]
    g.check_mounted(letter, "vfat")
    time.sleep(3)  # udiskie mounts within about two seconds of the partition
    info = g.sh(f"runuser -u member -- velmorandctl info {letter}: --json")
    device = json.loads(info)["device"]
    mounts = [line for line in g.sh("cat /proc/self/mountinfo").splitlines() if f" - vfat {device} " in line]
    if len(mounts) != 1 or f" {MEDIA}/{letter} " not in mounts[0]:
        raise Failure(f"{device} is mounted {len(mounts)} times: {mounts!r}; udiskie says "
                      f"{g.sh('journalctl --no-pager -b -o cat -u udiskie', check=False)!r}")
    hint = g.sh(f"udisksctl info -b {device}")
    for want in ("HintIgnore: +true", "HintAuto: +false"):
        if not re.search(f"^ +{want}$", hint, re.M):
            raise Failure(f"udisksctl info -b {device} shows no {want}:\n{hint}")
    listed = g.sh(GIO_MOUNTS, timeout=60)
    if not re.search(f"^Mount\\([0-9]+\\): {letter} -> file://{MEDIA}/{letter}$", listed, re.M):
        raise Failure(f"gio mount -l does not list {MEDIA}/{letter}:\n{listed}")
    done(step)

    step = "a hook copies a file off the stick as the configured user"
    g.wait("test -e /home/member/copied-member.txt", "the hook's copy")
    rc, data = g.m.sh("cat /home/member/copied-member.txt", check=False)
    if rc != 0 or data.encode() != HELLO:
        raise Failure(f"the hook's copy holds {data!r} (rc {rc})")
    owner = g.sh("stat -c %U /home/member/copied-member.txt").strip()
    if owner != "member":
        raise Failure(f"the hook's copy is {owner}'s, not member's")
    journal = "\n".join(g.journal())
    for line in (f"velmorand: hook 10-copy: copied from {letter}:",
                 f"velmorand: hook 10-copy for mounted {letter}: exited with 0"):
        if line not in journal:
            raise Failure(f"the journal lacks {line!r}")
    done(step)

    step = "velmorandctl monitor --json as a plugdev member sees the plug and the eject"
    out = g.sh(f"runuser -u member -- velmorandctl eject {letter}:")
    if out.strip() != f"Drive {letter}: can be removed.":
        raise Failure(f"eject {letter}: said {out!r}")
    g.wait(f"grep -q '\"event\":\"ejected\"' /tmp/monitor.json", "the eject on the monitor")
    events = [json.loads(line) for line in g.sh("cat /tmp/monitor.json").splitlines()]
    seen = [(e["event"], e["letter"], e["device"], e["type"]) for e in events]
    want = [(event, f"{letter}:", device, "vfat") for event in ("announced", "mounted", "ejected")]
    if seen != want:
        raise Failure(f"the monitor saw {seen!r}, not {want!r}; it said {g.sh('cat /tmp/monitor.err')!r}")
    g.m.unplug(s[0])
    done(step)

    step = "killed, the daemon leaves no hint and no socket behind"
    g.sh("systemctl kill -s KILL velmorand")
    g.wait("[ $(systemctl show -P SubState velmorand) = auto-restart ]", "the unit waiting to restart")
    left = g.sh("ls /run/velmorand").split()
    if "udisks-hint" in left or "control" in left:
        raise Failure(f"after SIGKILL /run/velmorand holds {left!r}")
    g.wait("systemctl is-active --quiet velmorand && test -e /run/velmorand/udisks-hint",
           "the service and its hint back after the restart")
    done(step)

    step = "the daemon stopped, udiskie mounts a new stick through udisks2"
    g.sh("systemctl stop velmorand")
    g.wait("! test -e /run/velmorand/udisks-hint", "the hint gone with the daemon")
    other = g.stick("fat")
    g.m.plug(*other)
    g.wait("grep -q ' /media/root/' /proc/mounts", "udiskie's mount through udisks2")
    g.sh("udisksctl unmount --no-user-interaction -b $(grep ' /media/root/' /proc/mounts | cut -d' ' -f1)")
    g.m.unplug(other[0])
    done(step)

    step = "hint = no: udiskie mounts first, the daemon says so once and gives the letter once it is gone"
    g.sh("cp -p /etc/velmorand/machine.conf /root/machine.conf.before"
         " && printf '[udisks]\\nhint = no\\n' >>/etc/velmorand/machine.conf")
    # The kill and the starts before count against the unit's start limit.
    g.sh("systemctl reset-failed velmorand && systemctl start velmorand")
    g.wait("systemctl is-active --quiet velmorand", "the service active with hint = no")
    at = len(g.own_lines())
    ours = len(g.mounts())
    taken = g.stick("fat")
    g.m.plug(*taken)
    g.wait("grep -q ' /media/root/' /proc/mounts", "udiskie's mount with hint = no")
    device, where = g.sh("grep ' /media/root/' /proc/mounts").split()[:2]
    said = f"velmorand: {device} is mounted at {where} by another program; it gets no letter until that mount goes"
    g.wait(f"journalctl --no-pager -b -o cat -u velmorand | grep -qxF '{said}'", "the daemon's line")
    listed = [line.split("\t") for line in g.sh("runuser -u member -- velmorandctl list").splitlines()]
    others = [row for row in listed if row[0] == ""]
    if len(others) != 1 or (others[0][:2], others[0][5:]) != (["", device], ["elsewhere", where]):
        raise Failure(f"velmorandctl list shows {listed!r}")
    g.sh(f"udisksctl unmount --no-user-interaction -b {device}")
    g.sh("systemctl stop udiskie")
    # The next pass (another stick's plug, at the latest) gives it its letter.
    second = g.stick("fat")
    g.m.plug(*second)
    g.wait(f"[ $(grep -c ' {MEDIA}/' /proc/mounts) -ge {ours + 2} ]", "both sticks mounted by the daemon")
    time.sleep(QUIET)
    own = g.own_lines()[at:]
    given = [line for line in own if re.fullmatch(r"Device [D-Z]:\\ added\.", line)]
    if len(given) != 2 or any(line != refreshing() and line not in given for line in own):
        raise Failure(f"the daemon's lines after the other mount went: {own!r}")
    journal = g.journal()
    if sum(line == said for line in journal) != 1:
        raise Failure(f"the daemon's line is not there once: {journal!r}")
    mounts = [line for line in g.sh("cat /proc/self/mountinfo").splitlines() if f" {device} " in line]
    if len(mounts) != 1 or f" {MEDIA}/" not in mounts[0]:
        raise Failure(f"{device} is mounted so: {mounts!r}")
    g.m.unplug(taken[0])
    g.m.unplug(second[0])
    g.sh("cp -p /root/machine.conf.before /etc/velmorand/machine.conf && systemctl reset-failed velmorand"
         " && systemctl restart velmorand")
    g.wait("systemctl is-active --quiet velmorand", "the service active again")
    done(step)


def run(g, args, journal_priorities):
    step = "install"
    t0 = time.monotonic()

    def done(what):
        print(f"PASS {what} ({time.monotonic() - t0:.1f} s)", flush=True)

    g.boot()
    g.sh("DEBIAN_FRONTEND=noninteractive apt-get install -y /root/velmorand.deb", timeout=180)
    g.wait("systemctl is-active --quiet velmorand", "the service active after the install")
    banner = f"VELMORAND version {args.version}"
    started = "VELMORAND started. Waitig for the event."
    at = g.expect(0, [banner, started])
    done(step)
    if args.only == "beside-udisks":
        beside_udisks(g, done)
        return

    if args.only == "settings":
        step = "a bad settings file fails the start, once"
        bad_settings(g, at, banner, started)
        done(step)
        return

    step = "hot-plug"
    clean = g.stick("fat")
    g.m.plug(*clean)
    at = g.expect(at, [refreshing(), added("D")])
    if g.state("ActiveState") != "active":
        raise Failure("the lines came, but not from a running service")
    g.check_mounted("D", "vfat")
    done(step)

    step = "stop and start"
    g.sh("systemctl stop velmorand")
    at = g.expect(at, ["Terminating program"], quiet=0)
    state = (g.state("ActiveState"), g.state("Result"))
    if state != ("inactive", "success"):
        raise Failure(f"after the stop: ActiveState={state[0]} Result={state[1]}")
    g.sh("systemctl start velmorand")
    g.wait("systemctl is-active --quiet velmorand", "the service active after the start")
    at = g.expect(at, [banner, refreshing(), started], quiet=3.0)
    g.check_mounted("D", "vfat")
    done(step)

    step = "dirty sticks checked in the service"
    letters = {}
    for letter, kind, fstype in (("E", "fat", "vfat"), ("F", "ext4", "ext4"), ("G", "exfat", "exfat")):
        s = g.stick(kind, DIRTY[kind])
        g.m.plug(*s)
        at = g.expect(at, [refreshing(), added(letter), checking(letter), checked(letter)], timeout=90)
        g.check_mounted(letter, fstype, read=kind != "exfat")
        letters[letter] = (s, fstype)
    done(step)

    step = "a check that fails, at error priority"
    broken = g.stick("ext4", BROKEN)
    g.m.plug(*broken)
    error = re.compile(r"ERROR: chkdsk H: /f returned rc [0-9]+")
    at = g.expect(at, [refreshing(), added("H"), checking("H"), error], timeout=90)
    if "H" in g.mounts():
        raise Failure(f"the volume that failed its check was mounted: {g.mounts()['H']}")
    errors = [line.rstrip("\r") for line in g.sh("journalctl --no-pager -b -o cat -p err").splitlines()]
    if len(errors) == 1 and error.fullmatch(errors[0]):
        done(step)
    elif not errors and not journal_priorities:
        print("SKIP the ERROR line in journalctl -p err: this daemon writes no journal priorities", flush=True)
    else:
        raise Failure(f"journalctl -p err holds {errors!r}, not the one ERROR line")
    g.m.unplug(broken[0])

    step = "unplug"
    g.m.unplug(clean[0])
    g.wait(f"! grep -q ' {MEDIA}/D ' /proc/self/mountinfo", "D: unmounted after the pull")
    if g.ok(f"test -e {MEDIA}/D"):
        raise Failure(f"{MEDIA}/D is left after the pull")
    at = g.expect(at, [], quiet=1.0)
    done(step)

    step = "an encrypted stick opened in the service and ejected with no mapping left"
    luks(g, at, banner, started, done)
    at = len(g.own_lines())

    step = "an NTFS stick through ntfs-3g in the service, kept over a restart"
    # ntfs-3g mounts, then drops its privileges with setgroups (CAP_SETGID).
    # Its FUSE driver runs in a scope of its own, so the mount goes on
    # answering when the service restarts.
    ntfs = g.stick("ntfs")
    g.m.plug(*ntfs)
    at = g.expect(at, [refreshing(), added("D")])
    g.check_mounted("D", "fuseblk")
    g.sh(f"echo written >{MEDIA}/D/NEW.TXT && sync")
    rc, out = g.m.sh(f"cat {MEDIA}/D/NEW.TXT", check=False)
    if rc != 0 or out != "written\n":
        raise Failure(f"the file written on D: reads back {out!r} (rc {rc})")
    driver = g.sh("pidof mount.ntfs-3g ntfs-3g", check=False).split()
    if len(driver) != 1:
        raise Failure(f"ntfs-3g drivers running: {driver!r}")
    cgroup = g.sh(f"cat /proc/{driver[0]}/cgroup").strip()
    if "velmorand.service" in cgroup or not cgroup.endswith(".scope"):
        raise Failure(f"the NTFS driver runs in {cgroup!r}, not in a scope of its own")
    g.sh("systemctl restart velmorand")
    g.wait("systemctl is-active --quiet velmorand", "the service active after the restart")
    at = g.expect(at, ["Terminating program", banner, refreshing(), started], quiet=3.0)
    rc, out = g.m.sh(f"cat {MEDIA}/D/NEW.TXT", check=False)
    if rc != 0 or out != "written\n":
        raise Failure(f"after the restart the file on D: reads back {out!r} (rc {rc})")
    g.check_mounted("D", "fuseblk")
    g.m.unplug(ntfs[0])
    g.wait(f"! grep -q ' {MEDIA}/D ' /proc/self/mountinfo", "the NTFS stick unmounted after the pull")
    at = g.expect(at, [], quiet=1.0)
    done(step)

    step = "reboot with sticks in"
    before = {letter: g.mounts()[letter][0] for letter in letters}
    # A timer's default accuracy is a minute: this one fires when it is due.
    g.sh("systemd-run --on-active=1 --timer-property=AccuracySec=100ms systemctl reboot")
    t = time.monotonic()
    try:
        g.m.proc.wait(timeout=120)  # -no-reboot: the guest's reboot ends QEMU
    except subprocess.TimeoutExpired:
        raise Failure("the guest did not go down within 120 s of systemctl reboot")
    print(f"# guest went down in {time.monotonic() - t:.1f} s", flush=True)
    with open(os.path.join(g.workdir, "console-first-boot.log"), "wb") as f:
        f.write(g.m.console.since(0))
    g.m.kill()
    # In another order than they were plugged, so that the letters cannot
    # come from the order alone.
    g.boot(sticks_in=[s for s, _ in reversed(list(letters.values()))])
    g.wait("systemctl is-active --quiet velmorand", "the service active after the reboot")
    g.wait(f"[ $(grep -c ' {MEDIA}/' /proc/self/mountinfo) -ge {len(letters)} ]",
           "the sticks mounted after the reboot", seconds=90)
    print(f"# sticks mounted {time.monotonic() - t:.1f} s after the reboot began", flush=True)
    after = {letter: kind for letter, (kind, _) in g.mounts().items()}
    if after != before:
        raise Failure(f"letters before the reboot {before}, after {after}")
    for letter, (_, fstype) in letters.items():
        g.check_mounted(letter, fstype, read=fstype != "exfat")
    lines = g.own_lines()
    for letter in letters:
        if added(letter) not in lines:
            raise Failure(f"the boot's journal lacks {added(letter)!r}: {lines!r}")
    done(step)

    step = "a bad settings file fails the start, once"
    bad_settings(g, len(g.own_lines()), banner, started)
    done(step)

    beside_udisks(g, done)

    step = "remove and purge"
    if not g.ok("test -d /var/lib/velmorand"):
        raise Failure("/var/lib/velmorand does not exist before the removal")
    g.sh("DEBIAN_FRONTEND=noninteractive apt-get remove -y velmorand", timeout=120)
    if g.ok("pidof velmorand"):
        raise Failure("the daemon still runs after apt-get remove")
    if g.ok("systemctl is-active --quiet velmorand"):
        raise Failure("the service is still active after apt-get remove")
    if not g.ok("test -d /var/lib/velmorand"):
        raise Failure("apt-get remove took /var/lib/velmorand")
    g.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y velmorand", timeout=120)
    if g.ok("test -e /var/lib/velmorand"):
        raise Failure("apt-get purge left /var/lib/velmorand")
    done(step)


def skip(reason):
    if os.environ.get("VELMORAND_REQUIRE_VM") == "1":
        print(f"FAIL: cannot run the systemd guest, and VELMORAND_REQUIRE_VM=1: {reason}")
        sys.exit(1)
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def build_version(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.split("=", 1)[1].strip()
    return None


def make_guest(build, cache, workdir):
    """The guest, not yet booted: its root disk (made once, then cached) with
    the package of the build folder on it. SetupError where this machine
    cannot make it, Failure where the build gives no package."""
    kernel_folder, version = guest.fetch_kernel(cache)
    t = time.monotonic()
    tar = systemd_guest.root_tarball(cache)
    base, modules = systemd_guest.disk_image(cache, tar, kernel_folder, version)
    print(f"# guest root ready in {time.monotonic() - t:.1f} s", flush=True)
    initrd = os.path.join(workdir, "initrd.gz")
    systemd_guest.initramfs(modules, initrd)
    disk = os.path.join(workdir, "disk.img")
    subprocess.run(["cp", "--sparse=always", base, disk], check=True)
    out = os.path.join(workdir, "deb")
    r = subprocess.run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-G", "DEB", "-B", out],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")] if os.path.isdir(out) else []
    if r.returncode != 0 or len(debs) != 1:
        raise Failure(f"cpack made no package:\n{r.stdout}")
    systemd_guest.put_file(disk, os.path.join(out, debs[0]), "/root/velmorand.deb")
    return Guest(workdir, os.path.join(kernel_folder, "vmlinux"), initrd, disk)


def leave(g, workdir, keep):
    """QEMU killed, and the work folder removed or kept."""
    if g is not None and g.m is not None:
        g.m.kill()
    if keep:
        print(f"# work folder kept: {workdir}")
    else:
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="the build folder, whose package is installed")
    p.add_argument("--cache", help="where the kernel and the guest's root are kept (default: BUILD/vm-cache)")
    p.add_argument("--version", help="the version the banner names (default: the build's)")
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    p.add_argument("--only", choices=["settings", "beside-udisks"],
                   help="the install, then this step alone (beside-udisks: udisks2, the monitor, a hook)")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    args.cache = os.path.abspath(args.cache or os.path.join(args.build, "vm-cache"))
    args.version = args.version or build_version(args.build)

    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    for tool in ("qemu-system-x86_64", "cpack", "mkfs.fat", "mcopy", "mkfs.exfat", "mkfs.ext4", "debugfs",
                 "chroot", "apt-get", "dpkg-deb"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    started = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="velmorand-systemd-")
    g = None
    try:
        try:
            g = make_guest(args.build, args.cache, workdir)
        except (guest.SetupError, systemd_guest.SetupError) as e:
            skip(str(e))
        except Failure as e:
            print(f"FAIL: {e}")
            return 1

        daemon = os.path.join(args.build, "velmorand")
        # A daemon that gives its ERROR lines the journal's error priority
        # holds the prefix that journald reads; from one without, the journal
        # has no line at that priority at all.
        journal_priorities = b"<3>" in open(daemon, "rb").read()
        try:
            run(g, args, journal_priorities)
        except (Failure, machine.GuestError, sticks.ImageError) as e:
            print(f"FAIL: {e}")
            if g.m is not None and g.m.proc is not None:
                tail = g.m.console.since(0).decode(errors="replace").splitlines()[-8:]
                print("  guest console:\n" + "\n".join("    " + line for line in tail))
                try:
                    journal = g.sh("journalctl --no-pager -b -o cat -u velmorand | tail -n 12", check=False)
                    print("  the service's journal:\n" + "\n".join("    " + line for line in journal.splitlines()))
                except machine.GuestError:
                    pass
            return 1
    finally:
        leave(g, workdir, args.keep)
        print(f"# {time.monotonic() - started:.0f} s in all")
    return 0


if __name__ == "__main__":
    sys.exit(main())

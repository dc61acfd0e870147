#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Figures of the daemon on a real kernel, in the QEMU guest of tests/vm/,
side by side with the least program that mounts a stick.

    bench/vm_bench.py --velmorand build/velmorand --cmd-exe build/interpreter/CMD.EXE \\
        [--cache build/vm-cache] [--plugs 12] [--hub 8] [--hub-rounds 3] [--idle 30]
        [--intervals] [--strace FILE] [--perf FILE]

The daemon and the floor (bench/vm_floor.c, compiled here with cc: it opens
the partition, reads the USB device's serial, probes with libblkid for the
same types, reads the first bytes, makes the mount point and mounts with the
same options) run in one guest and take turns, plug by plug: while one is
given a stick the other is stopped (SIGSTOP), and once it runs again it
finds only events of sticks already gone. The kernel sees one stick before
either starts, probed by libblkid and mounted by a third program, so that
the first plug of each is cold in the process alone.

Per plug of the daemon: the time from the guest kernel's partition scan
(its "sda: sda1" line, printed just before the partition's uevent) to the
"Device X:\\ added." line, less the settle delay, and the passes that plug
caused. Each plug's time is split by the daemon's own timestamps
(OS2_LINUX_TIMES, one clock in the guest): the hold from the USB device's
uevent to its disk's; from the disk's uevent to the attach posted (the USB
stack's own work on the disk's events); the attach post to the start of the
pass, less the settle delay; the sysfs walk (folders and lock, table, mounts
and block devices read); the probe (libblkid, the first bytes and the USB
device's serial, per volume); mount(2); the rest of the pass (plan,
records); the table write; what follows the pass up to the root probe
(drive map, announcement, the root's mount looked up); the root probe itself
(the first readdir). "daemon" sums what is the daemon's own: all but the
hold, mount(2) and the root probe. Beside each step, the processor time the
daemon's thread had in it (each timestamp carries its thread's): what the
wall time holds beyond that is waiting, for the device's blocks to be read,
for the console to take a line, for the timer to fire. For "post to pass" it
is the drive map's read before the pass alone. The floor's own share is the
time from the partition's uevent to its mount(2).

With --hub N, N sticks on one usb-hub are plugged in one go, for the daemon
and then for the floor, --hub-rounds times each: from the first partition's
uevent to the Nth mount(2) done, and the processor time of all the
program's threads over the round. For the hub the daemon runs with -t 0
(its settle delay is a rule, not its work), after one round not counted.

Then the daemon's CPU time, context switches and memory over an idle
period, beside busybox sleep in the same guest. Every figure with a goal
gets a verdict; the exit status is 3 when a goal is missed. Not a test: it
prints a table, and says whether the guest ran under TCG or KVM.
"""

import sys

sys.dont_write_bytecode = True

import argparse
import os
import re
import shutil
import statistics
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "vm"))

import guest  # noqa: E402
import machine  # noqa: E402
import sticks  # noqa: E402

SETTLE_MS = 600
TIMES = "/run/velmorand-times"
FLOOR = "/usr/bin/vm_floor"
FLOOR_TIMES = "/run/floor-times"
FLOOR_SERIAL = "VMF"  # the floor's sticks are named f...: machine.plug gives "VM" + the name

# The goals, as ratios to the floor.
GOAL_WARM = 1.5
GOAL_COLD = 2.0
GOAL_HUB = 1.3  # wall time, first uevent to all mounted
GOAL_HUB_CPU = 1.5  # processor time of all threads

# The split of a plug's time, in the table's order.
STEPS = ["hold", "disk to post", "post to pass", "sysfs walk", "probe", "mount(2)", "rest of the pass", "table write",
         "after the pass", "root probe", "daemon"]


def parse_points(text):
    """The timestamps: [(ms, thread CPU ms, name)], in the file's order."""
    points = []
    for line in text.splitlines():
        ns, cpu, name = line.split(" ", 2)
        points.append((int(ns) / 1e6, int(cpu) / 1e6, name))
    return points


def split(text):
    """The steps of one plug from the daemon's timestamps, in ms: the time
    each took ("wall") and the processor time the daemon's thread had in it
    ("cpu"); None when the plug gave no pass with a mount."""
    points = parse_points(text)

    def first(name, after=-1.0):
        return next((p for p in points if p[2] == name and p[0] >= after), None)

    usb = first("event add usb usb_device")
    disk = first("event add block disk")
    attach = first("attach")
    if usb is None or disk is None or attach is None:
        return None
    # The pass that mounted: the first pass after the attach with a mount.
    start = None
    for p in points:
        if p[2] == "pass" and p[0] >= attach[0]:
            start = p
        if p[2] == "mount" and start is not None:
            break
    else:
        return None
    before = first("map", attach[0])  # the drive map read before the pass
    end = first("passed", start[0])
    walked = first("walked", start[0])
    written = first("write", start[0])
    root = first("root", end[0]) if end else None
    rooted = first("rooted", end[0]) if end else None
    if None in (before, end, walked, written, root, rooted):
        return None

    def spans(open_, close, column):
        total, at = 0.0, None
        for p in points:
            if not start[0] <= p[0] <= end[0]:
                continue
            if p[2] == open_:
                at = p
            elif p[2] == close and at is not None:
                total, at = total + p[column] - at[column], None
        return total

    def steps(column):
        s = {
            "hold": disk[0] - usb[0] if column == 0 else float("nan"),
            "disk to post": attach[column] - disk[column],
            # The wait for the settle delay's end is not the thread's work:
            # its processor time is the drive map's read before the pass.
            "post to pass": start[0] - attach[0] - SETTLE_MS if column == 0 else start[1] - before[1],
            "sysfs walk": walked[column] - start[column],
            "probe": spans("probe", "probed", column),
            "mount(2)": spans("mount", "mounted", column),
            "table write": end[column] - written[column],
            "after the pass": root[column] - end[column],
            "root probe": rooted[column] - root[column],
        }
        s["rest of the pass"] = (end[column] - start[column] - s["sysfs walk"] - s["probe"] - s["mount(2)"] -
                                 s["table write"])
        s["daemon"] = (s["disk to post"] + s["post to pass"] + s["sysfs walk"] + s["probe"] +
                       s["rest of the pass"] + s["table write"] + s["after the pass"])
        return s

    return {"wall": steps(0), "cpu": steps(1)}


def intervals(text):
    """The time from each timestamp to the next, in ms, from the pass that
    mounted to the root probe's end: [("A > B", ms)], in order. A name seen
    again (one volume after another) counts each time."""
    points = [(t, n) for t, _, n in parse_points(text)]
    start = next((i for i, (_, n) in enumerate(points) if n == "pass" and
                  any(m == "mount" for _, m in points[i:])), None)
    if start is None:
        return []
    end = next((i for i, (_, n) in enumerate(points) if n == "rooted" and i > start), len(points) - 1)
    return [(f"{a[1]} > {b[1]}", b[0] - a[0]) for a, b in zip(points[start:end], points[start + 1:end + 1])]


class Turns:
    """The daemon and the floor in one guest, one of them stopped."""

    def __init__(self, m, daemon_pid, floor_pid):
        self.m, self.daemon, self.floor = m, daemon_pid, floor_pid

    def daemons_turn(self):
        self.m.sh(f"kill -STOP {self.floor}; kill -CONT {self.daemon}")
        self._quiet_daemon()

    def floors_turn(self):
        self._quiet_daemon()
        self.m.sh(f"kill -STOP {self.daemon}; kill -CONT {self.floor}")
        time.sleep(0.5)  # the events of sticks gone while it was stopped
        self.m.sh(f": > {FLOOR_TIMES}")

    def _quiet_daemon(self):
        """Lets a pass caused by the other's sticks (a settle delay and a
        pass over nothing) end, and clears the times."""
        time.sleep(SETTLE_MS / 1000 + 1.0)
        self.m.sh(f": > {TIMES}")


def gone(m):
    m.sh("wait-until 20 '! ls /sys/class/block | grep -q ^sd'")


def daemon_plug(m, images, name):
    """One stick for the daemon: (figures, passes); figures is None when it
    was never announced, else {"from partition": ms, "steps": split()}."""
    image, _ = sticks.stick(images, name, ["fat"], files={"HELLO.TXT": b"x"})
    con, out = m.console.size(), m.out.size()
    m.plug(name, image)
    try:
        m.out.wait_for(lambda d: re.search(rb"Device [D-Z]:\\ added\.\r\n", d[out:]), 30, "the stick announced")
    except machine.GuestError:
        passes = m.out.since(out).count(b"Refreshing LVM.\r\n")
        m.unplug(name)
        gone(m)
        os.unlink(image)
        return None, passes, ""
    time.sleep(1.5)  # passes that follow late
    text = m.out.since(out)
    line_at = m.out.time_of(out + re.search(rb"Device [D-Z]:\\ added", text).start())
    # The kernel's own line of the partition scan ("sda: sda1"), printed
    # just before the partition's uevent: no helper process in between.
    scan = re.search(rb"\]\s+sd[a-z]+: sd[a-z]+\d", m.console.since(con))
    times = m.sh(f"cat {TIMES} && : > {TIMES}")[1]
    figures = {"from partition": (line_at - m.console.time_of(con + scan.start())) * 1000 - SETTLE_MS
               if scan else None, "steps": split(times)}
    m.unplug(name)
    gone(m)
    os.unlink(image)
    return figures, text.count(b"Refreshing LVM.\r\n"), times


def floor_plug(m, images, name):
    """One stick for the floor: from the partition's uevent to its mount(2),
    (wall ms, CPU ms), or None when it failed."""
    image, _ = sticks.stick(images, name, ["fat"], files={"HELLO.TXT": b"x"})
    m.plug(name, image)
    m.sh(f"wait-until 30 'grep -q -e \"floor rooted\" -e \"floor failed\" {FLOOR_TIMES}'")
    points = parse_points(m.sh(f"cat {FLOOR_TIMES} && : > {FLOOR_TIMES}")[1])
    at = {n: (t, c) for t, c, n in points}
    figure = None
    if "floor rooted" in at:
        figure = (at["floor mount"][0] - at["floor event"][0], at["floor mount"][1] - at["floor event"][1])
    m.sh("umount -l /media/floor/* 2>/dev/null; true")
    m.unplug(name)
    gone(m)
    os.unlink(image)
    return figure


def cpu_ns(m, pid):
    """The processor time of all of pid's threads, in ns (schedstat)."""
    return sum(int(line.split()[0]) for line in m.sh(f"cat /proc/{pid}/task/*/schedstat")[1].splitlines())


def hub_round(m, images, prefix, count, done_name, times_file, pid):
    """count sticks on the hub's ports in one go: from the first partition's
    uevent to the count-th done_name point, and the processor time of pid
    over the round, both in ms."""
    plugged = []
    for k in range(count):
        image, _ = sticks.stick(images, f"{prefix}{k}", ["fat"], files={"HELLO.TXT": b"x"})
        plugged.append((f"{prefix}{k}", image))
    before = cpu_ns(m, pid)
    for k, (name, image) in enumerate(plugged):
        m.plug(name, image, port=f"1.{k + 1}")
    m.sh(f"wait-until 60 '[ $(grep -c \" {done_name}$\" {times_file}) -ge {count} ]'", timeout=90)
    cpu = (cpu_ns(m, pid) - before) / 1e6
    points = parse_points(m.sh(f"cat {times_file} && : > {times_file}")[1])
    first = next(t for t, _, n in points if n in ("event add block partition", "floor event"))
    last = [t for t, _, n in points if n == done_name][count - 1]
    m.sh("umount -l /media/floor/* 2>/dev/null; true")
    for name, image in plugged:
        m.unplug(name)
        os.unlink(image)
    gone(m)
    return last - first, cpu


def proc_figures(m, pid):
    stat = m.sh(f"cat /proc/{pid}/stat")[1].rsplit(")", 1)[1].split()
    ticks = int(stat[11]) + int(stat[12])  # utime, stime
    # smaps_rollup rather than status: the kernel updates status's counters
    # of a small process lazily (seen: 4 kB for a 1.4 MB busybox sleep).
    rollup = m.sh(f"cat /proc/{pid}/smaps_rollup")[1]
    fields = dict(re.findall(r"^(\w+):\s+(\d+)", rollup, re.M))
    threads = m.sh(f"ls /proc/{pid}/task")[1].split()
    switches = 0
    for t in threads:
        s = m.sh(f"cat /proc/{pid}/task/{t}/status", check=False)[1]
        switches += sum(int(v) for v in re.findall(r"ctxt_switches:\s+(\d+)", s))
    return ticks, switches, int(fields.get("Rss", 0)), int(fields.get("Anonymous", 0)), len(threads)


def verdict(value, floor, goal):
    """The ratio and whether it meets the goal: ("2.31x", "no")."""
    if not floor or value != value or floor != floor:
        return "n/a", "no"
    r = value / floor
    return f"{r:.2f}x", "yes" if r <= goal else "no"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--velmorand", required=True)
    p.add_argument("--cmd-exe", required=True)
    p.add_argument("--cache", default="build/vm-cache")
    p.add_argument("--plugs", type=int, default=12, help="plugs each for the daemon and the floor (at least 2)")
    p.add_argument("--hub", type=int, default=0, metavar="N", help="also N sticks (1 to 8) on one usb-hub at once")
    p.add_argument("--hub-rounds", type=int, default=3)
    p.add_argument("--idle", type=float, default=30.0)
    p.add_argument("--intervals", action="store_true",
                   help="also print the median time between each two timestamps of the pass")
    p.add_argument("--strace", metavar="FILE",
                   help="trace the daemon's system calls in the guest (strace -f) and write the trace here;"
                        " the times are then strace's, not the daemon's")
    p.add_argument("--perf", metavar="FILE",
                   help="sample the daemon in the guest (perf record -g, 10 kHz) and write perf report's"
                        " text here")
    args = p.parse_args()
    if args.plugs < 2 or not 0 <= args.hub <= 8:
        p.error("--plugs must be at least 2 and --hub at most 8")

    workdir = tempfile.mkdtemp(prefix="velmorand-vmbench-")
    m = None
    try:
        folder, version = guest.fetch_kernel(args.cache)
        initrd = os.path.join(workdir, "initrd.gz")
        t = time.monotonic()
        floor = os.path.join(workdir, "vm_floor")
        here = os.path.dirname(os.path.abspath(__file__))
        blkid = guest.run(["pkg-config", "--cflags", "--libs", "blkid"]).stdout.split()
        # The floor's filesystem table is the one the daemon's build made.
        table = os.path.join(os.path.dirname(os.path.abspath(args.velmorand)), "bench")
        guest.run(["cc", "-O2", "-I", table, "-o", floor, os.path.join(here, "vm_floor.c")] + blkid)
        extra = [(FLOOR, floor)]
        for wanted, tool in ((args.strace, "strace"), (args.perf, "perf")):
            if wanted and shutil.which(tool) is None:
                p.error(f"--{tool} needs {tool} installed")
            if wanted:
                extra.append((f"/usr/bin/{tool}", shutil.which(tool)))
        guest.build_initramfs(folder, version, args.velmorand, args.cmd_exe, initrd, extra_files=extra)
        build_s = time.monotonic() - t
        m = machine.boot(workdir, os.path.join(folder, "vmlinux"), initrd)
        accel = m.accel.upper()
        m.sh("echo 0 > /sys/module/usb_storage/parameters/delay_use")
        m.sh("echo 8 > /proc/sys/kernel/printk")  # every kernel message to the console
        images = os.path.join(workdir, "images")
        os.makedirs(images)
        # The kernel's first stick, before either program starts, probed by
        # libblkid and mounted by a third program: under TCG the code all of
        # them share (libblkid, libc, the kernel's) is translated once, by
        # whoever runs it first, and neither cold plug should pay for it.
        image, _ = sticks.stick(images, "w0", ["fat"], files={"HELLO.TXT": b"x"})
        m.plug("w0", image)
        m.sh("wait-until 30 'ls /sys/class/block | grep -q ^sd.1'")
        m.sh("part=/dev/$(ls /sys/class/block | grep ^sd.1 | head -n 1); blkid -p $part >/dev/null; "
             "mkdir -p /media/warm && mount -t vfat -o nosuid,nodev,noexec $part /media/warm && "
             "ls /media/warm >/dev/null && umount /media/warm")
        m.unplug("w0")
        gone(m)
        os.unlink(image)

        start_daemon = (f"env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root COMSPEC={guest.CMD_EXE_PATH} "
                        f"OS2_LINUX_TIMES={TIMES} "
                        f"start-stop-daemon -S -b -x /bin/run-daemon -- -n -t {SETTLE_MS}")
        m.sh(start_daemon)
        m.out.wait_for(lambda d: b"Waitig for the event.\r\n" in d, 30, "the daemon's start")
        pid = m.sh("pidof velmorand")[1].split()[0]
        m.sh(f": > {FLOOR_TIMES}; setsid {FLOOR} {FLOOR_TIMES} /media/floor {FLOOR_SERIAL} "
             "</dev/null >/dev/null 2>&1 &")
        m.sh("wait-until 20 'pidof vm_floor'")
        floor_pid = m.sh("pidof vm_floor")[1].split()[0]
        turns = Turns(m, pid, floor_pid)
        m.sh(f"kill -STOP {floor_pid}; : > {TIMES}")
        if args.strace:
            m.sh(f"setsid strace -f -tt -o /tmp/trace -p {pid} </dev/null >/dev/null 2>&1 &")
            m.sh("wait-until 20 'grep -q TracerPid:.[1-9] /proc/" + pid + "/status'")
        if args.perf:
            m.sh(f"setsid perf record -q -e cpu-clock -F 10000 -g -p {pid} -o /tmp/perf.data "
                 "</dev/null >/dev/null 2>&1 &")
            time.sleep(2)

        # Plug by plug, the daemon first: each one's first plug is its cold one.
        from_partition, passes, missed, splits, gaps, floors = [], [], 0, [], {}, []
        for i in range(args.plugs):
            turns.daemons_turn()
            figures, count, times = daemon_plug(m, images, f"b{i}")
            passes.append(count)
            if figures is None:
                missed += 1
            else:
                if figures["from partition"] is not None:
                    from_partition.append(figures["from partition"])
                for name, gap in intervals(times):
                    gaps.setdefault(name, []).append(gap)
                splits.append(figures["steps"])  # None when the pass had no mount
            turns.floors_turn()
            floors.append(floor_plug(m, images, f"f{i}"))

        hubs = {"daemon": [], "floor": []}
        if args.hub:
            # The settle delay is the daemon's rule, not its work: for the hub
            # it runs with -t 0, which passes at once over what has come, as
            # the floor mounts each stick as it comes. A first round warms it.
            turns.daemons_turn()
            m.sh("kill -INT $(pidof velmorand); wait-until 20 '! pidof velmorand'")
            out = m.out.size()
            m.sh(start_daemon.replace(f"-t {SETTLE_MS}", "-t 0"))
            m.out.wait_for(lambda d: b"Waitig for the event.\r\n" in d[out:], 30, "the daemon's start")
            pid = turns.daemon = m.sh("pidof velmorand")[1].split()[0]
            m.plug_hub("hub", 1)
            m.sh("wait-until 20 'cat /sys/bus/usb/devices/[0-9]-1/bDeviceClass 2>/dev/null | grep -q 09'")
            turns.daemons_turn()
            hub_round(m, images, "dhw", args.hub, "mounted", TIMES, pid)
            for r in range(args.hub_rounds):
                turns.daemons_turn()
                hubs["daemon"].append(hub_round(m, images, f"dh{r}x", args.hub, "mounted", TIMES, pid))
                turns.floors_turn()
                hubs["floor"].append(hub_round(m, images, f"fh{r}x", args.hub, "floor mounted", FLOOR_TIMES,
                                               floor_pid))
        turns.daemons_turn()

        if args.strace:
            m.sh("kill $(pidof strace); wait-until 20 '! pidof strace'")
            with open(args.strace, "w") as f:
                f.write(m.sh("cat /tmp/trace")[1])
        if args.perf:
            m.sh("kill -INT $(pidof perf); wait-until 30 '! pidof perf'")
            with open(args.perf, "w") as f:
                for how in ("--no-children --sort dso -g none",
                            "--no-children --sort dso,sym -g none --percent-limit 0.1",
                            "--no-children --sort sym -g caller,0.5,callee --percent-limit 1"):
                    f.write(m.sh(f"perf report -i /tmp/perf.data {how} --stdio 2>/dev/null", timeout=300)[1])
        sleeper = m.sh("setsid sleep 100000 </dev/null >/dev/null 2>&1 & echo $!")[1].split()[0]
        time.sleep(2)
        hz = 100  # USER_HZ
        d0, s0 = proc_figures(m, pid), proc_figures(m, sleeper)
        time.sleep(args.idle)
        d1, s1 = proc_figures(m, pid), proc_figures(m, sleeper)

        def ms(v):
            return statistics.median(v) if v else float("nan")

        def worst(v):
            return max(v, default=float("nan"))

        # The first plug of each is its cold one; the medians are of the rest.
        cold_steps = splits[0] if splits and splits[0] else None
        warm = [x for x in splits[1:] if x]
        cold_floor, warm_floors = floors[0], [f for f in floors[1:] if f]
        goals_missed = 0

        def judged(label, value, floor_value, goal, unit="ms"):
            nonlocal goals_missed
            r, met = verdict(value, floor_value, goal)
            goals_missed += met != "yes"
            return (label, f"{value:.1f} {unit}", f"floor {floor_value:.1f} {unit}  {r}  goal <= {goal}x: {met}")

        nan = float("nan")
        rows = [
            ("accelerator", accel, ""),
            ("initramfs build / guest boot", f"{build_s:.1f} s / {m.boot_seconds:.1f} s", ""),
            (f"partition scan to 'added' less {SETTLE_MS} ms, median / max of {len(from_partition)}",
             f"{ms(from_partition):.0f} / {worst(from_partition):.0f} ms", ""),
        ] + [
            (f"  {step}, median / max of {len(warm)} warm",
             f"{ms([x['wall'][step] for x in warm]):.1f} / {worst([x['wall'][step] for x in warm]):.1f} ms",
             "" if step == "hold" else f"CPU {ms([x['cpu'][step] for x in warm]):.2f} ms")
            for step in STEPS
        ] + [
            judged(f"own share of a warm plug, wall, median of {len(warm)} / {len(warm_floors)}",
                   ms([x["wall"]["daemon"] for x in warm]), ms([f[0] for f in warm_floors]), GOAL_WARM),
            judged("own share of a warm plug, CPU", ms([x["cpu"]["daemon"] for x in warm]),
                   ms([f[1] for f in warm_floors]), GOAL_WARM),
            judged("own share of the first (cold) plug, wall",
                   cold_steps["wall"]["daemon"] if cold_steps else nan, cold_floor[0] if cold_floor else nan,
                   GOAL_COLD),
            ("own share of the first (cold) plug, CPU",
             f"{cold_steps['cpu']['daemon']:.2f} ms" if cold_steps else "n/a",
             f"floor {cold_floor[1]:.2f} ms" if cold_floor else ""),
        ]
        if args.hub:
            rows.append(judged(f"{args.hub} sticks on a hub, first uevent to all mounted (daemon -t 0), median"
                               f" of {args.hub_rounds}", ms([h[0] for h in hubs["daemon"]]),
                               ms([h[0] for h in hubs["floor"]]), GOAL_HUB))
            rows.append(judged(f"{args.hub} sticks on a hub, processor time of all threads",
                               ms([h[1] for h in hubs["daemon"]]), ms([h[1] for h in hubs["floor"]]), GOAL_HUB_CPU))
        switches = d1[1] - d0[1]
        ticks = d1[0] - d0[0]
        goals_missed += switches != 0
        goals_missed += ticks != 0
        rows += [
            ("passes per plugged stick", " ".join(map(str, passes)),
             f"{missed} of {args.plugs} sticks never announced" if missed else ""),
            (f"idle CPU over {args.idle:.0f} s, all threads", f"{ticks} ticks ({ticks * 1000 // hz} ms)",
             f"sleep: {(s1[0] - s0[0]) * 1000 // hz} ms  goal 0: {'yes' if ticks == 0 else 'no'}"),
            ("idle context switches, all threads", str(switches),
             f"sleep: {s1[1] - s0[1]}  goal 0: {'yes' if switches == 0 else 'no'}"),
            ("resident set / anonymous", f"{d1[2]} KiB / {d1[3]} KiB ({d1[4]} threads)",
             f"sleep: {s1[2]} KiB / {s1[3]} KiB"),
        ]
        width = max(len(r[0]) for r in rows)
        print(f"{'figure':<{width}}  {'velmorand':<28}  beside")
        for name, value, beside in rows:
            print(f"{name:<{width}}  {value:<28}  {beside}")
        if args.intervals:
            print()
            width = max((len(n) for n in gaps), default=0)
            for name, values in gaps.items():
                print(f"{name:<{width}}  {statistics.median(values):6.2f} ms  ({len(values)})")
        if goals_missed:
            print(f"\n{goals_missed} goal{'s' if goals_missed != 1 else ''} missed")
            return 3
        return 0
    finally:
        if m is not None:
            m.kill()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

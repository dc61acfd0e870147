#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The daemon beside what a desktop user would pick instead, in the systemd
guest of tests/vm/systemd_test.py: the installed package's velmorand.service
(with the default settle delay, and with -t 0) against udisks2.service and
udiskie (`udiskie --automount --no-notify --no-tray`, in a unit of its own),
all from Debian's packages.

    bench/vm_neighbours.py --build build-rel [--cache DIR] [--rounds 6]

The three take turns on the same stick, round by round: for each turn the
others are stopped (the daemon stopped removes its hint to udisks2, and
udisks2 stopped does nothing), one plug warms the one whose turn it is, and
the next is measured. Per plug: the time from the partition's appearance
(its kernel uevent, read by a watcher in the guest on CLOCK_MONOTONIC) to
its mount in the mount table (the watcher polls /proc/self/mounts), and the
processor time over the plug (from before it to 2 s after the mount) of
each unit's cgroup (cpu.stat usage_usec): velmorand.service against
udisks2.service plus udiskie.service, systemd-udevd.service shown apart,
for it works for both. Each stick is unmounted before it is pulled (with
velmorandctl unmount, or udisksctl unmount for udiskie's mount), as a user
does: pulled while mounted, a FAT stick stays dirty and the daemon's -c would
check it at the next plug. That unmount and the pull are shown beside.

Goals, each with a verdict: the daemon's median time at most 0.9x
udiskie's, with the default delay and with -t 0; its processor time per plug
at most a twentieth of udisks2's and udiskie's together. The exit status is
3 when a goal is missed. Not a test: it prints a table.
"""

import sys

sys.dont_write_bytecode = True

import argparse
import os
import statistics
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "vm"))
sys.path.insert(0, HERE)

import guest  # noqa: E402
import systemd_guest  # noqa: E402
import systemd_test  # noqa: E402
from vm_bench import verdict  # noqa: E402

GOAL_TIME = 0.9
GOAL_CPU = 1 / 20
SETTLE_AFTER = 2.0  # seconds after the mount that still count to the plug
UNITS = ["velmorand.service", "udisks2.service", "udiskie.service", "systemd-udevd.service"]
WATCH_LOG = "/run/neighbours-watch.log"

# In the guest: each partition's kernel uevent and each new /dev/sd* mount,
# on CLOCK_MONOTONIC, one line each, in a unit of its own.
WATCH = r"""
import os, select, socket, sys, time
s = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 15)  # NETLINK_KOBJECT_UEVENT
s.bind((0, 1))
mounts = open("/proc/self/mounts")
p = select.poll()
p.register(s, select.POLLIN)
p.register(mounts, select.POLLPRI | select.POLLERR)
out = open(sys.argv[1], "a", buffering=1)
seen = set()
while True:
    for fd, _ in p.poll():
        now = time.monotonic()
        if fd == s.fileno():
            fields = s.recv(65536).split(b"\0")
            env = dict(f.split(b"=", 1) for f in fields[1:] if b"=" in f)
            if env.get(b"ACTION") == b"add" and env.get(b"DEVTYPE") == b"partition":
                out.write("appeared /dev/%s %.6f\n" % (env[b"DEVNAME"].decode(), now))
        else:
            mounts.seek(0)
            now_mounted = {l.split()[0] for l in mounts.read().splitlines() if l.startswith("/dev/sd")}
            for d in sorted(now_mounted - seen):
                out.write("mounted %s %.6f\n" % (d, now))
            seen = now_mounted
"""

DROP_IN = "/etc/systemd/system/velmorand.service.d/bench.conf"


def cpu_us(g):
    """{unit: usage_usec} of the units' cgroups; 0 for one not running."""
    found = {}
    for unit in UNITS:
        text = g.sh(f"cat /sys/fs/cgroup/system.slice/{unit}/cpu.stat 2>/dev/null || true")
        usage = [line.split()[1] for line in text.splitlines() if line.startswith("usage_usec ")]
        found[unit] = int(usage[0]) if usage else 0
    return found


def turn_to(g, who):
    """Only the one whose turn it is runs: "default", "t0" or "udiskie"."""
    if who == "udiskie":
        g.sh("systemctl stop velmorand")
        g.wait("! test -e /run/velmorand/udisks-hint", "the hint gone with the daemon")
        g.sh("systemctl start udisks2")
        g.sh("systemctl is-active --quiet udiskie || " + systemd_test.UDISKIE)
        g.wait("systemctl is-active --quiet udiskie udisks2", "udisks2 and udiskie running")
        time.sleep(2)  # udiskie connects to udisks2 after it starts
        return
    g.sh("systemctl stop udiskie udisks2 2>/dev/null; systemctl reset-failed udiskie 2>/dev/null; true")
    switches = "-t 0 " if who == "t0" else ""
    g.sh(f"mkdir -p {os.path.dirname(DROP_IN)} && printf '[Service]\\nExecStart=\\n"
         f"ExecStart=/usr/bin/velmorand {switches}-s -c\\n' >{DROP_IN} && systemctl daemon-reload"
         " && systemctl restart velmorand")
    g.wait("systemctl is-active --quiet velmorand", "the daemon running")


def plug_once(g, stick):
    """One plug: (ms from the partition's uevent to its mount, {unit: plug CPU
    µs}, {unit: unmount and pull CPU µs}, where it was mounted)."""
    name, image = stick
    g.sh(f": >{WATCH_LOG}")
    before = cpu_us(g)
    g.m.plug(name, image)
    g.wait(f"grep -q '^mounted ' {WATCH_LOG}", "the stick mounted", seconds=60)
    time.sleep(SETTLE_AFTER)
    after = cpu_us(g)
    lines = [line.split() for line in g.sh(f"cat {WATCH_LOG}").splitlines()]
    appeared = next(float(f[2]) for f in lines if f[0] == "appeared")
    device = next(f[1] for f in lines if f[0] == "appeared")
    mounted = next(float(f[2]) for f in lines if f[0] == "mounted" and f[1] == device)
    where = g.sh(f"grep '^{device} ' /proc/mounts | cut -d' ' -f2").strip()
    # Unmounted before the pull, as a user does ("safely remove"): a stick
    # pulled while mounted stays dirty, and the daemon's -c would check it at
    # the next plug.
    if where.startswith(systemd_test.MEDIA + "/"):
        g.sh(f"velmorandctl unmount {where[len(systemd_test.MEDIA) + 1:]}:")
    else:
        g.sh(f"udisksctl unmount --no-user-interaction -b {device}")
    g.m.unplug(name)
    g.wait(f"! grep -q '^{device} ' /proc/mounts", "the stick unmounted", seconds=60)
    time.sleep(SETTLE_AFTER)
    gone = cpu_us(g)
    plug = {u: after[u] - before[u] for u in UNITS}
    unplug = {u: gone[u] - after[u] for u in UNITS}
    return (mounted - appeared) * 1000, plug, unplug, where


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="the build folder whose package is installed")
    p.add_argument("--cache", help="where the kernel and the guest's root are kept (default: BUILD/vm-cache)")
    p.add_argument("--rounds", type=int, default=6, help="measured plugs of each (default 6)")
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    args.cache = os.path.abspath(args.cache or os.path.join(args.build, "vm-cache"))
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"

    workdir = tempfile.mkdtemp(prefix="velmorand-neighbours-")
    g = None
    try:
        try:
            g = systemd_test.make_guest(args.build, args.cache, workdir)
        except (guest.SetupError, systemd_guest.SetupError) as e:
            print(f"SKIP: {e}")
            return 77
        g.boot()
        g.sh("DEBIAN_FRONTEND=noninteractive apt-get install -y /root/velmorand.deb", timeout=180)
        g.wait("systemctl is-active --quiet velmorand", "the service active after the install")
        watch = WATCH.replace("'", "'\\''")
        g.sh(f"printf '%s' '{watch}' >/root/watch.py && systemd-run --unit=neighbours-watch "
             f"python3 /root/watch.py {WATCH_LOG}")
        stick = g.stick("fat")
        who_all = ["default", "t0", "udiskie"]
        rows = {who: [] for who in who_all}
        for r in range(args.rounds):
            # Each round in another order, so that none is always the first after a switch.
            order = who_all[r % 3:] + who_all[:r % 3]
            for who in order:
                turn_to(g, who)
                plug_once(g, stick)  # warms the one whose turn it is
                ms, plug, unplug, where = plug_once(g, stick)
                rows[who].append((ms, plug, unplug))
                print(f"# round {r + 1}, {who}: {ms:.0f} ms to {where}, plug CPU "
                      + ", ".join(f"{u.split('.')[0]} {plug[u] / 1000:.1f}" for u in UNITS if plug[u]), flush=True)
        accel = g.m.accel.upper()
    except (systemd_test.Failure, systemd_test.machine.GuestError) as e:
        print(f"FAIL: {e}")
        return 1
    finally:
        systemd_test.leave(g, workdir, args.keep)

    def own(who, key, units):
        index = 1 if key == "plug" else 2
        return median([sum(row[index][u] for u in units) / 1000 for row in rows[who]])

    daemon_units = ["velmorand.service"]
    peer_units = ["udisks2.service", "udiskie.service"]
    udevd = ["systemd-udevd.service"]
    peer_time = median([row[0] for row in rows["udiskie"]])
    peer_cpu = own("udiskie", "plug", peer_units)
    print(f"\nThe daemon beside udisks2 + udiskie, {args.rounds} measured plugs each, medians ({accel}):\n")
    print(f"| Figure | velmorand | velmorand -t 0 | udisks2 + udiskie |")
    print("|---|---|---|---|")
    print(f"| partition uevent to mounted, ms | {median([x[0] for x in rows['default']]):.0f} | "
          f"{median([x[0] for x in rows['t0']]):.0f} | {peer_time:.0f} |")
    print(f"| processor time per plug, ms | {own('default', 'plug', daemon_units):.1f} | "
          f"{own('t0', 'plug', daemon_units):.1f} | {peer_cpu:.1f} (udisks2 "
          f"{own('udiskie', 'plug', ['udisks2.service']):.1f}, udiskie {own('udiskie', 'plug', ['udiskie.service']):.1f}) |")
    print(f"| processor time per unmount and pull, ms | {own('default', 'unplug', daemon_units):.1f} | "
          f"{own('t0', 'unplug', daemon_units):.1f} | {own('udiskie', 'unplug', peer_units):.1f} |")
    print(f"| systemd-udevd per plug, ms | {own('default', 'plug', udevd):.1f} | {own('t0', 'plug', udevd):.1f} | "
          f"{own('udiskie', 'plug', udevd):.1f} |")
    print()
    missed = False
    for who, label in (("default", "the default 600 ms settle delay"), ("t0", "-t 0")):
        t = median([x[0] for x in rows[who]])
        ratio, met = verdict(t, peer_time, GOAL_TIME)
        why = ""
        if who == "default" and met == "no" and peer_time < 600 / GOAL_TIME:
            why = (f" (cannot be met by construction: the delay alone is 600 ms, and 0.9x of"
                   f" udiskie's {peer_time:.0f} ms is {peer_time * GOAL_TIME:.0f} ms)")
        beyond = f" ({t - 600:.0f} ms beyond the delay)" if who == "default" else ""
        print(f"time to mounted with {label}: {t:.0f} ms{beyond} beside {peer_time:.0f} ms, {ratio}, goal "
              f"{GOAL_TIME}x: {met}{why}")
        missed = missed or met == "no"
        c = own(who, "plug", daemon_units)
        ratio, met = verdict(c, peer_cpu, GOAL_CPU)
        print(f"processor time per plug with {label}: {c:.1f} ms beside {peer_cpu:.1f} ms, {ratio}, goal "
              f"{GOAL_CPU:.2f}x: {met}")
        missed = missed or met == "no"
    return 3 if missed else 0


if __name__ == "__main__":
    sys.exit(main())

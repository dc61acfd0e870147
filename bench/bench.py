#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The benchmarks of VELMORAND on the simulated machine, run by bench/run.

Every figure is measured in this one run, beside its peer or baseline:
idle cost, attach latency, a burst of posts during a held pass, memory,
start-up, the processor time of one pass and what the USB stack's kernel
filter keeps from libudev. Standard library only.

How things are measured:
- Processor time: the sum over all threads of /proc/PID/task/TID/schedstat
  (nanoseconds on the CPU), beside utime + stime of /proc/PID/stat (clock
  ticks). Context switches: voluntary_ctxt_switches summed over the threads'
  /proc/PID/task/TID/status (the process-level status shows the main thread
  only).
- The daemon runs under a pseudo-terminal, so its standard output is line
  buffered; a reader thread stamps each line with the monotonic clock as it
  arrives.
- Attach events: the daemon's FIFO in MACHINE/notify/ is moved aside once the
  daemon has started, so that `os2sim plug` only changes the machine state;
  the runner then posts the event itself by writing one byte 'A' into that
  FIFO, and the latency is counted from that write.
"""
import argparse
import csv
import datetime
import fcntl
import math
import os
import pty
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import textwrap
import threading
import time
import tty

CLK_TCK = os.sysconf("SC_CLK_TCK")
LETTERS_C_TO_Z = [chr(c) for c in range(ord("C"), ord("Z") + 1)]  # 24 letters


def now_ns():
    return time.monotonic_ns()


def log(text):
    print(text, file=sys.stderr, flush=True)


# ----------------------------------------------------------------- /proc


class ProcStats:
    """Readings of one process, summed over its threads."""

    def __init__(self, pid):
        self.pid = pid

    def _tasks(self):
        try:
            return os.listdir(f"/proc/{self.pid}/task")
        except FileNotFoundError:
            return []

    def _read(self, path):
        try:
            with open(path) as f:
                return f.read()
        except (FileNotFoundError, ProcessLookupError):
            return ""

    def cpu_ns(self, tids=None):
        total = 0
        for tid in tids or self._tasks():
            text = self._read(f"/proc/{self.pid}/task/{tid}/schedstat")
            if text:
                total += int(text.split()[0])
        return total

    def cpu_ticks(self):
        text = self._read(f"/proc/{self.pid}/stat")
        fields = text.rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime

    def switches(self, tids=None):
        voluntary = involuntary = 0
        for tid in tids or self._tasks():
            for line in self._read(f"/proc/{self.pid}/task/{tid}/status").splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    voluntary += int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches:"):
                    involuntary += int(line.split()[1])
        return voluntary, involuntary

    def memory_kb(self):
        values = {}
        for line in self._read(f"/proc/{self.pid}/status").splitlines():
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon"):
                values[key] = int(rest.split()[0])
        return values

    def threads_sleeping(self, tids=None):
        """True when every thread (or every one of tids) is in an
        interruptible sleep."""
        for tid in tids or self._tasks():
            text = self._read(f"/proc/{self.pid}/task/{tid}/stat")
            if text and text.rsplit(")", 1)[1].split()[0] != "S":
                return False
        return True

    def snapshot(self):
        voluntary, involuntary = self.switches()
        return {"ns": self.cpu_ns(), "ticks": self.cpu_ticks(), "vol": voluntary, "invol": involuntary}

    def thread_snapshot(self, tids):
        voluntary, involuntary = self.switches(tids)
        return {"ns": self.cpu_ns(tids), "vol": voluntary, "invol": involuntary}

    def other_threads(self):
        """The threads but the main one."""
        return [tid for tid in self._tasks() if tid != str(self.pid)]


def delta(after, before):
    return {key: after[key] - before[key] for key in after}


# ------------------------------------------------------------ processes


class PtyProcess:
    """A program whose standard output and error are a pseudo-terminal; each
    line is kept with the monotonic time at which it was read."""

    def __init__(self, argv, env=None):
        master, slave = pty.openpty()
        tty.setraw(slave)  # no echo, no CR added: the bytes as written
        self.spawned_ns = now_ns()
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env=env)
        os.close(slave)
        self.master = master
        self.stats = ProcStats(self.proc.pid)
        self.lines = []
        self.eof = False
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        pending = b""
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                data = b""
            stamp = now_ns()
            if not data:
                break
            pending += data
            with self.cond:
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    self.lines.append((stamp, line.rstrip(b"\r").decode("latin-1")))
                self.cond.notify_all()
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    def wait_line(self, prefix, start=0, timeout=30.0):
        """The (time, index) of the first line from index start that begins
        with prefix."""
        deadline = time.monotonic() + timeout
        with self.cond:
            index = start
            while True:
                while index < len(self.lines):
                    if self.lines[index][1].startswith(prefix):
                        return self.lines[index][0], index
                    index += 1
                left = deadline - time.monotonic()
                if self.eof or left <= 0:
                    raise RuntimeError(f"no line {prefix!r} from {self.proc.args[0]}; got {self.lines[start:]!r}")
                self.cond.wait(left)

    def count(self, prefix, start=0):
        with self.cond:
            return sum(1 for _, text in self.lines[start:] if text.startswith(prefix))

    def wait_count(self, prefix, wanted, start=0, timeout=30.0):
        """Waits for wanted lines from index start that begin with prefix."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while sum(1 for _, text in self.lines[start:] if text.startswith(prefix)) < wanted:
                left = deadline - time.monotonic()
                if self.eof or left <= 0:
                    raise RuntimeError(f"fewer than {wanted} lines {prefix!r}")
                self.cond.wait(left)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.proc.wait(timeout=15)
        self.reader.join(timeout=5)
        os.close(self.master)
        return code


class Trace:
    """The machine's trace, read as it grows."""

    def __init__(self, machine):
        self.path = os.path.join(machine, "trace")
        self.offset = 0
        self.pending = ""
        self.lines = []
        self.counts = {}

    def refresh(self):
        try:
            with open(self.path) as f:
                f.seek(self.offset)
                data = f.read()
                self.offset = f.tell()
        except FileNotFoundError:
            return
        self.pending += data
        *complete, self.pending = self.pending.split("\n")
        self.lines.extend(complete)
        for prefix in self.counts:
            self.counts[prefix] += sum(1 for line in complete if line.startswith(prefix))

    def count(self, prefix):
        if prefix not in self.counts:
            self.counts[prefix] = sum(1 for line in self.lines if line.startswith(prefix))
        self.refresh()
        return self.counts[prefix]

    def wait_count(self, prefix, wanted, timeout=30.0):
        deadline = time.monotonic() + timeout
        while self.count(prefix) < wanted:
            if time.monotonic() > deadline:
                raise RuntimeError(f"trace: fewer than {wanted} lines {prefix!r}")
            time.sleep(0.0005)


class Bench:
    def __init__(self, build, workdir):
        self.velmorand = os.path.join(build, "velmorand")
        self.os2sim = os.path.join(build, "os2sim")
        self.idle_wait = os.path.join(build, "idle_wait")
        self.idle_linked = os.path.join(build, "idle_linked")
        self.linux_pass = os.path.join(build, "linux_pass")
        self.linux_floor = os.path.join(build, "linux_floor")
        self.uevent_filter = os.path.join(build, "uevent_filter")
        self.skipped = []
        self.workdir = workdir
        self.machines = 0
        self.peak = {"VmHWM": 0, "RssAnon": 0}

    def machine(self):
        self.machines += 1
        folder = os.path.join(self.workdir, f"machine-{self.machines}")
        self.sim(folder, "init")
        return folder

    def sim(self, machine, *args):
        subprocess.run([self.os2sim, "--machine", machine, *args], check=True,
                       stdout=subprocess.DEVNULL)

    def skip(self, what):
        log(f"skipped: {what}")
        self.skipped.append(what)

    def note_memory(self, daemon):
        values = daemon.stats.memory_kb()
        for key in self.peak:
            self.peak[key] = max(self.peak[key], values.get(key, 0))
        return values


class Daemon(PtyProcess):
    """The daemon on its own simulated machine, its events posted by us."""

    def __init__(self, bench, machine, args):
        env = dict(os.environ, OS2_MACHINE=machine)
        super().__init__([bench.velmorand, *args], env=env)
        self.machine = machine
        self.trace = Trace(machine)
        self.started_ns, _ = self.wait_line("VELMORAND started.")
        fifo = os.path.join(machine, "notify", f"{self.proc.pid}-1")
        aside = os.path.join(machine, f"events-{self.proc.pid}.fifo")
        os.rename(fifo, aside)  # os2sim no longer reaches it; we post
        self.events = os.open(aside, os.O_WRONLY | os.O_NONBLOCK)
        self.waits = 1
        self.trace.wait_count("DosWaitEventSem", 1)
        self.settle()

    def post(self, count=1):
        for _ in range(count):
            os.write(self.events, b"A")

    def unread_posts(self):
        buf = struct.pack("i", 0)
        return struct.unpack("i", fcntl.ioctl(self.events, termios.FIONREAD, buf))[0]

    def settle(self, timeout=10.0, tids=None):
        """Waits until every thread (or every one of tids) sleeps."""
        deadline = time.monotonic() + timeout
        while not self.stats.threads_sleeping(tids):
            if time.monotonic() > deadline:
                raise RuntimeError("daemon does not come to rest")
            time.sleep(0.0005)

    def wait_next_wait(self):
        """Waits until the loop waits again after one more pass."""
        self.waits += 1
        self.trace.wait_count("DosWaitEventSem", self.waits)
        self.settle()

    def stop(self, sig=signal.SIGTERM):
        os.close(self.events)
        return super().stop(sig)


# -------------------------------------------------------------- figures


def median(values):
    return statistics.median(values)


def p99(values):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(0.99 * len(ordered)) - 1)]


class Table:
    COLUMNS = ["figure", "unit", "velmorand", "peers", "ratio", "goal", "met"]

    def __init__(self):
        self.rows = []

    def add(self, figure, unit, value, peers=(), ratio="", goal="", met=""):
        peers_text = "; ".join(f"{name} {fmt(v)}" for name, v in peers)
        if isinstance(met, bool):
            met = "yes" if met else "NO"
        self.rows.append([figure, unit, fmt(value), peers_text, fmt(ratio), goal, met])

    WIDTH = 80  # the table fits a terminal of 80 columns; the CSV keeps each row whole

    def print(self):
        """Each figure on a line (its name wrapped), its peers and goal on
        indented lines below."""
        value_w, unit_w, ratio_w, met_w = 9, 6, 6, 3
        name_w = self.WIDTH - value_w - unit_w - ratio_w - met_w - 4
        print(f"{'figure':<{name_w}} {'value':>{value_w}} {'unit':<{unit_w}} {'ratio':>{ratio_w}} {'met':<{met_w}}")
        print("-" * self.WIDTH)
        for figure, unit, value, peers, ratio_text, goal, met in self.rows:
            names = textwrap.wrap(figure, name_w, subsequent_indent="  ") or [""]
            for line in names[:-1]:
                print(line)
            print(f"{names[-1]:<{name_w}} {value:>{value_w}} {unit:<{unit_w}} {ratio_text:>{ratio_w}} {met:<{met_w}}".rstrip())
            for label, text in (("beside", peers), ("goal", goal)):
                if text:
                    for line in textwrap.wrap(f"{label}: {text}", self.WIDTH, initial_indent="    ",
                                              subsequent_indent="      "):
                        print(line)

    def write_csv(self, path):
        with open(path, "w", newline="") as f:
            writer = csv.writer(f)
            writer.writerow(self.COLUMNS)
            writer.writerows(self.rows)


def fmt(value):
    if isinstance(value, float):
        if value == 0:
            return "0"
        if abs(value) >= 100:
            return f"{value:.0f}"
        if abs(value) >= 10:
            return f"{value:.1f}"
        return f"{value:.3g}" if abs(value) < 1 else f"{value:.2f}"
    return str(value)


def ratio(a, b):
    return a / b if b else float("nan")


def choose_udev_peer(workdir):
    """udevadm monitor when it runs here, else the nearest event waiter."""
    candidates = []
    if shutil.which("udevadm"):
        candidates.append(("udevadm monitor", ["udevadm", "monitor"]))
        candidates.append(("udevadm monitor --kernel", ["udevadm", "monitor", "--kernel"]))
    fifo = os.path.join(workdir, "peer.fifo")
    os.mkfifo(fifo)
    candidates.append(("cat FIFO (blocking read)", ["sh", "-c", f'exec cat "{fifo}" 3<>"{fifo}"']))
    for name, argv in candidates:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        if proc.poll() is None:
            return name, proc
        log(f"  {name} does not run here (exit {proc.returncode}); trying the next waiter")
    raise RuntimeError("no event-waiting peer runs here")


def figure_idle(bench, table, seconds, memory):
    log(f"idle: {seconds} s of waiting, daemon beside its peers")
    daemon = Daemon(bench, bench.machine(), [])
    watched = tempfile.mkdtemp(dir=bench.workdir)
    peers = [("inotifywait -m", subprocess.Popen(["inotifywait", "-m", "-q", watched], stdin=subprocess.DEVNULL,
                                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))]
    peers.append(choose_udev_peer(bench.workdir))
    base = subprocess.Popen([bench.idle_wait], stdout=subprocess.PIPE)
    base.stdout.readline()
    peers.append(("idle_wait (C)", base))
    time.sleep(2.0)  # past every start-up
    daemon.settle()
    subjects = [("velmorand", daemon.stats)] + [(name, ProcStats(p.pid)) for name, p in peers]
    before = {name: stats.snapshot() for name, stats in subjects}
    time.sleep(seconds)
    after = {name: stats.snapshot() for name, stats in subjects}
    d = {name: delta(after[name], before[name]) for name, _ in subjects}
    for name, _ in subjects:
        if name != "velmorand" and [p for n, p in peers if n == name][0].poll() is not None:
            raise RuntimeError(f"{name} ended during the idle run")
    others = [name for name, _ in subjects if name != "velmorand"]
    v = d["velmorand"]
    table.add(f"idle CPU over {seconds} s (schedstat)", "us", v["ns"] / 1000,
              [(n, d[n]["ns"] / 1000) for n in others], goal="0", met=v["ns"] == 0)
    table.add(f"idle CPU over {seconds} s (utime+stime)", "ticks", v["ticks"],
              [(n, d[n]["ticks"]) for n in others], goal="0", met=v["ticks"] == 0)
    table.add(f"idle voluntary context switches over {seconds} s", "count", v["vol"],
              [(n, d[n]["vol"]) for n in others], goal="0", met=v["vol"] == 0)
    table.add(f"idle involuntary context switches over {seconds} s", "count", v["invol"],
              [(n, d[n]["invol"]) for n in others], goal="0", met=v["invol"] == 0)
    memory["daemon_idle"] = bench.note_memory(daemon)
    memory["base"] = ProcStats(base.pid).memory_kb()
    memory["threads"] = len(os.listdir(f"/proc/{daemon.proc.pid}/task"))
    for _, p in peers:
        p.terminate()
        p.wait(timeout=10)
    daemon.stop()


def peer_latency(bench, count):
    """inotifywait -m: time from a file's creation to its event line."""
    watched = tempfile.mkdtemp(dir=bench.workdir)
    peer = PtyProcess(["inotifywait", "-m", "-q", "-e", "create", "--format", "%f", watched])
    time.sleep(0.3)
    times = []
    for i in range(count):
        start = len(peer.lines)
        name = f"f{i}"
        sent = now_ns()
        os.close(os.open(os.path.join(watched, name), os.O_CREAT | os.O_WRONLY, 0o644))
        stamp, _ = peer.wait_line(name, start)
        times.append((stamp - sent) / 1e6)
    peer.stop()
    return times


def poll_overshoot(milliseconds, count):
    """How late a poll() with a timeout of milliseconds returns here: the
    floor under a settle delay that the platform waits out with poll."""
    waiter = select.poll()
    late = []
    for _ in range(count):
        started = now_ns()
        waiter.poll(milliseconds)
        late.append((now_ns() - started) / 1e6 - milliseconds)
    return late


def attach_latency(bench, args, settle_ms, count, pause_s=0.0):
    daemon = Daemon(bench, bench.machine(), args)
    times = []
    for i in range(count):
        bench.sim(daemon.machine, "plug", f"stick{i}", "E")
        time.sleep(pause_s)  # the machine left idle before the attach
        start = len(daemon.lines)
        sent = now_ns()
        daemon.post()
        stamp, _ = daemon.wait_line("Device E:\\ added.", start)
        times.append((stamp - sent) / 1e6 - settle_ms)
        daemon.wait_next_wait()
        bench.sim(daemon.machine, "unplug", f"stick{i}")
    time.sleep(0.05)
    passes = daemon.count("Refreshing LVM.")
    bench.note_memory(daemon)
    daemon.stop()
    return times, passes


def figure_latency(bench, table, count, default_count, timer_count, cold_count):
    log(f"attach latency: inotifywait -m peer, {count} events")
    peer = peer_latency(bench, count)
    log(f"attach latency: {timer_count} poll() timeouts of 600 ms")
    late = poll_overshoot(600, timer_count)
    log(f"attach latency: -n -t 0, {count} attaches")
    fast, fast_passes = attach_latency(bench, ["-n", "-t", "0"], 0, count)
    log(f"attach latency: -n -t 0 after 600 ms of idleness, {cold_count} attaches")
    cold, cold_passes = attach_latency(bench, ["-n", "-t", "0"], 0, cold_count, pause_s=0.6)
    log(f"attach latency: -n with the default 600 ms delay, {default_count} attaches")
    slow, slow_passes = attach_latency(bench, ["-n"], 600, default_count)
    peer_name = "inotifywait -m (create to line)"
    timer_name = f"poll(600 ms) lateness, {timer_count} runs"
    for label, times, passes, n, extra in (
            ("-t 0", fast, fast_passes, count, []),
            ("-t 0 posted after 600 ms idle", cold, cold_passes, cold_count, []),
            ("default 600 ms", slow, slow_passes, default_count, [(timer_name, median(late))])):
        table.add(f"attach latency minus delay, {label}, median of {n}", "ms", median(times),
                  [(peer_name, median(peer))] + extra, ratio=ratio(median(times), median(peer)),
                  goal="one pass, no added wait", met=passes == n and min(times) >= 0)
        table.add(f"attach latency minus delay, {label}, p99 of {n}", "ms", p99(times),
                  [(peer_name, p99(peer))] + [(name, max(late)) for name, _ in extra],
                  ratio=ratio(p99(times), p99(peer)),
                  goal="one pass, no added wait", met=passes == n and min(times) >= 0)
        table.add(f"passes per attach, {label}", "passes", passes / n, goal="1", met=passes == n)
    added = ratio(median(slow) - median(late), median(cold))
    table.add("default-delay latency less poll lateness, over -t 0 after 600 ms idle", "ratio", added,
              [("default over plain -t 0", ratio(median(slow), median(fast)))],
              goal="0.8 to 1.25: the delay adds only itself", met=0.8 <= added <= 1.25)


def remove_system_drive(machine):
    """Takes C: out of the machine's state, so that a pass can find 24 new
    drives (C: to Z:). Done under the machine's lock with a rename, as
    os2sim writes the state."""
    with open(os.path.join(machine, "lock"), "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        path = os.path.join(machine, "state")
        with open(path) as f:
            lines = [line for line in f if not line.startswith("volume C ")]
        with open(path + ".new", "w") as f:
            f.writelines(lines)
        os.rename(path + ".new", path)


def figure_pass_cost(bench, table, reps):
    log(f"pass cost: 0, 1 and 24 new drives, {reps} passes each")
    machine = bench.machine()
    remove_system_drive(machine)
    daemon = Daemon(bench, machine, ["-n", "-t", "0"])
    costs = {0: [], 1: [], 24: []}
    switches = {0: [], 1: [], 24: []}
    for rep in range(reps):
        for drives in (0, 1, 24):
            name = f"p{rep}-{drives}"
            if drives == 1:
                bench.sim(machine, "plug", name, "E")
            elif drives == 24:
                bench.sim(machine, "plug", name, *LETTERS_C_TO_Z)
            start = len(daemon.lines)
            before = daemon.stats.snapshot()
            daemon.post()
            daemon.wait_next_wait()
            after = daemon.stats.snapshot()
            daemon.wait_count("Refreshing LVM.", 1, start)
            daemon.wait_count("Device ", drives, start)
            time.sleep(0.002)
            found = daemon.count("Device ", start)
            if found != drives:
                raise RuntimeError(f"pass found {found} drives, not {drives}")
            d = delta(after, before)
            costs[drives].append(d["ns"] / 1000)
            switches[drives].append(d["vol"])
            if drives:
                bench.sim(machine, "unplug", name)
    bench.note_memory(daemon)
    daemon.stop()
    base = median(costs[0])
    for before, drives in ((None, 0), (0, 1), (1, 24)):
        table.add(f"CPU of one pass, {drives} new drive{'' if drives == 1 else 's'}, median of {reps}", "us", median(costs[drives]),
                  [("0 new drives", base)], ratio=ratio(median(costs[drives]), base),
                  goal="grows with the drives found" if drives else "",
                  met=median(costs[drives]) > median(costs[before]) if drives else "")
    table.add("CPU per new drive, (24-drive pass - 0-drive pass) / 24", "us",
              (median(costs[24]) - base) / 24)
    table.add("voluntary context switches of one pass, 0 / 1 / 24 new drives", "count",
              "/".join(str(int(median(switches[k]))) for k in (0, 1, 24)))



# ------------------------------------------------- the real Linux machine


def linux_machine_missing():
    """Why the Linux machine's figures cannot be made here, or None."""
    if os.geteuid() != 0:
        return "not root"
    if not os.path.exists("/dev/loop-control"):
        return "no /dev/loop-control"
    for tool in ("losetup", "mkfs.ext4"):
        if not shutil.which(tool):
            return f"no {tool}"
    with open("/proc/filesystems") as f:
        if "ext4" not in f.read().split():
            return "the kernel mounts no ext4"
    return None


class PassRunner:
    """bench/linux_pass: the daemon's pass, run in a process of its own on
    demand, on the machine that OS2_MACHINE names (the Linux machine when
    unset)."""

    def __init__(self, bench, env):
        read_end, write_end = os.pipe()
        self.out = open(os.path.join(bench.workdir, f"pass-{len(os.listdir(bench.workdir))}.out"), "w")
        self.proc = subprocess.Popen([bench.linux_pass, str(write_end)], stdin=subprocess.PIPE,
                                     stdout=self.out, stderr=self.out, env=env, pass_fds=[write_end],
                                     text=True)
        os.close(write_end)
        self.replies = os.fdopen(read_end)

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        answer = self.replies.readline().split()
        if not answer:
            raise RuntimeError(f"linux_pass ended on {command!r}")
        return answer

    def run_pass(self):
        """(CPU in us, new drives, roots that answer)."""
        _, ns, new, answering = self.ask("pass")
        return int(ns) / 1000, int(new), int(answering)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.replies.close()
        self.out.close()


def sysfs_of(node):
    return os.path.realpath(f"/sys/class/block/{os.path.basename(node)}")


LINUX_COUNTS = (0, 1, 4, 8, 16, 23)  # up to the 23 letters D: to Z:
GOAL_PER_VOLUME = 1.2
GOAL_SLOPE = 1.2  # the pass's slope over 1 to 23 volumes, beside the floor's
GOAL_LINEAR = 0.98  # the least R^2 of the pass's costs over 1 to 23 volumes on their line
GOAL_STARTUP = 2.5


def line_fit(xs, ys):
    """Least squares: (slope, intercept, R^2)."""
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    slope = sxy / sxx
    intercept = my - slope * mx
    total = sum((y - my) ** 2 for y in ys)
    residual = sum((y - (intercept + slope * x)) ** 2 for x, y in zip(xs, ys))
    return slope, intercept, 1 - residual / total if total else 1.0


def figure_linux_pass(bench, table, reps):
    counts = LINUX_COUNTS
    missing = linux_machine_missing()
    if missing:
        bench.skip(f"pass cost on the Linux machine ({missing}; needs root, /dev/loop-control, ext4)")
        return
    log(f"pass cost, Linux machine on loop images: {', '.join(map(str, counts))} new volumes, beside"
        f" the floor that opens, probes and mounts as many, {reps} passes each")
    images = os.path.join(bench.workdir, "images")
    os.mkdir(images)
    paths = []
    for i in range(max(counts)):
        path = os.path.join(images, f"volume{i}.img")
        with open(path, "wb") as f:
            f.truncate(8 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-L", f"BENCH{i}", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        paths.append(path)
    root = os.path.join(bench.workdir, "linux-root")
    os.mkdir(root)
    floor_media = os.path.join(bench.workdir, "floor-media")
    os.mkdir(floor_media)
    env = {k: v for k, v in os.environ.items() if k != "OS2_MACHINE"}
    env.update(OS2_LINUX_ROOT=root, OS2_LINUX_LOOP_MEDIA=images)
    linux = PassRunner(bench, env)
    # As the daemon: its passes read again what the uevents touched.
    if linux.ask("listen") != ["ok"]:
        raise RuntimeError("linux_pass cannot listen to the kernel's uevents")
    costs = {k: [] for k in counts}
    floor_costs = {k: [] for k in counts}
    recorded = []  # the 0-volume pass over a recorded tree: no figure of the host's devices
    recorded_tree = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sysfs", "empty_reader")
    attached = []

    def attach(k):
        for path in paths[:k]:
            attached.append(subprocess.run(["losetup", "-f", "--show", path], check=True,
                                           capture_output=True, text=True).stdout.strip())

    def floor_undo():
        for point in sorted(os.listdir(floor_media)):
            subprocess.run(["umount", os.path.join(floor_media, point)], check=True)
            os.rmdir(os.path.join(floor_media, point))

    try:
        for rep in range(reps):
            linux.ask(f"sysfs {recorded_tree}")
            cost, new, _ = linux.run_pass()
            if new != 0:
                raise RuntimeError(f"Linux pass over the recorded tree: {new} new drives, not 0")
            recorded.append(cost)
            linux.ask("sysfs ")
            for k in counts:
                # The pass and the floor take turns, on the same images.
                attach(k)
                cost, new, answering = linux.run_pass()
                if new != k or answering != k:
                    raise RuntimeError(f"Linux pass: {new} new drives, {answering} answering, not {k}")
                costs[k].append(cost)
                # As when the devices go: the volume manager lets go, then the loops.
                while attached:
                    node = attached.pop()
                    linux.ask(f"gone {sysfs_of(node)}")
                    subprocess.run(["losetup", "-d", node], check=True)
                attach(k)
                floor = subprocess.run([bench.linux_floor, floor_media, *attached], check=True,
                                       capture_output=True, text=True)
                floor_costs[k].append(int(floor.stdout) / 1000)
                floor_undo()
                while attached:
                    subprocess.run(["losetup", "-d", attached.pop()], check=True)
    finally:
        for node in attached:
            subprocess.run(["losetup", "-d", node], check=False)
        linux.stop()
        with open("/proc/self/mountinfo") as f:
            left = [line.split()[4] for line in f
                    if line.split()[4].startswith((root + "/", floor_media + "/"))]
        for point in left:
            subprocess.run(["umount", "-l", point], check=False)
        if left:
            raise RuntimeError(f"mounts left after the Linux passes: {left}")
    base = median(costs[0])
    table.add(f"Linux machine, CPU of one pass (in-process), 0 new volumes, a recorded sysfs tree (an empty"
              f" card reader), median of {reps}", "us", median(recorded))
    for k in counts:
        table.add(f"Linux machine, CPU of one pass (in-process), {k} new volume{'' if k == 1 else 's'},"
                  f" median of {reps}", "us", median(costs[k]),
                  [("floor, same volumes", median(floor_costs[k]))] if k else [],
                  goal="grows with the volumes" if k else "",
                  met=median(costs[k]) > median(costs[counts[counts.index(k) - 1]]) if k else "")
    # Per volume: what a pass with more volumes costs over the empty pass,
    # beside the floor's own per-volume work on the same images.
    for k in counts[1:]:
        per = (median(costs[k]) - base) / k
        floor_per = median(floor_costs[k]) / k
        r = ratio(per, floor_per)
        table.add(f"Linux machine, CPU per new ext4 volume, ({k}-volume pass - 0-volume pass) / {k}", "us", per,
                  [(f"floor, {k} volumes / {k}", floor_per)], ratio=r,
                  goal=f"within {GOAL_PER_VOLUME}x the floor", met=r <= GOAL_PER_VOLUME)
    # The line through the passes of 1 to 23 volumes, beside the floor's.
    ks = list(counts[1:])
    slope, _, fit = line_fit(ks, [median(costs[k]) for k in ks])
    floor_slope, _, _ = line_fit(ks, [median(floor_costs[k]) for k in ks])
    r = ratio(slope, floor_slope)
    table.add(f"Linux machine, slope of the pass over {ks[0]} to {ks[-1]} volumes (least squares)", "us", slope,
              [("floor's slope", floor_slope)], ratio=r, goal=f"within {GOAL_SLOPE}x the floor's",
              met=r <= GOAL_SLOPE)
    table.add("Linux machine, the pass's costs on that line, R^2", "", fit,
              goal=f"at least {GOAL_LINEAR}", met=fit >= GOAL_LINEAR)


def smaps_private_kb(pid):
    """Private_Clean and Private_Dirty of smaps_rollup: the pages that no
    other process maps."""
    values = {"Private_Clean": 0, "Private_Dirty": 0}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in values:
                    values[key] = int(rest.split()[0])
    except FileNotFoundError:
        pass
    return values


def idle_memory_of(stats):
    values = stats.memory_kb()
    private = smaps_private_kb(stats.pid)
    values["Private"] = private["Private_Clean"] + private["Private_Dirty"]
    values["Private_Dirty"] = private["Private_Dirty"]
    return values


GOAL_LINKED_MEMORY = 1.2


def figure_linked_memory(bench, table):
    """Each program alone (no other of ours maps the same pages), at rest.
    Private pages are those no other process maps: a library that no other
    process on the host maps is private to each, and a binary just written
    by the build counts as dirty until written back, hence the sync."""
    log("memory: the daemon at rest on each machine, beside a minimal program with the same libraries")
    os.sync()
    readings = {}
    base = subprocess.Popen([bench.idle_linked], stdout=subprocess.PIPE)
    base.stdout.readline()
    time.sleep(1.0)
    readings["base"] = idle_memory_of(ProcStats(base.pid))
    base.terminate()
    base.wait(timeout=10)
    root = tempfile.mkdtemp(dir=bench.workdir)
    linux_env = {k: v for k, v in os.environ.items() if k != "OS2_MACHINE"}
    linux_env["OS2_LINUX_ROOT"] = root
    for name, env in (("Linux machine", linux_env),
                      ("simulated machine", dict(os.environ, OS2_MACHINE=bench.machine()))):
        daemon = PtyProcess([bench.velmorand], env=env)
        daemon.wait_line("VELMORAND started.")
        time.sleep(1.0)
        deadline = time.monotonic() + 10
        while not daemon.stats.threads_sleeping() and time.monotonic() < deadline:
            time.sleep(0.001)
        readings[name] = idle_memory_of(daemon.stats)
        readings[name]["threads"] = len(os.listdir(f"/proc/{daemon.proc.pid}/task"))
        daemon.stop()
    b = readings["base"]
    for name in ("Linux machine", "simulated machine"):
        r = readings[name]
        for key, label in (("VmRSS", "resident (VmRSS)"), ("Private", "private (Private_Clean+_Dirty)"),
                           ("Private_Dirty", "private dirty (Private_Dirty)"),
                           ("RssAnon", "anonymous (RssAnon)")):
            value = ratio(r[key], b[key])
            # Clean private pages are file pages that no other process maps
            # at the moment: that figure swings with whatever else runs on the
            # host, so the goal is on the dirty ones, which only we cost.
            goal = f"within {GOAL_LINKED_MEMORY}x" if key in ("VmRSS", "Private_Dirty") else ""
            table.add(f"{name}, idle {label}, {r['threads']} threads", "KiB", r[key],
                      [("idle_linked (C++, same libraries)", b[key])], ratio=value, goal=goal,
                      met=value <= GOAL_LINKED_MEMORY if goal else "")


def figure_filter(bench, table, rounds):
    """bench/uevent_filter: the kernel's uevents of other subsystems (each
    /dev/mem device's, and the bdi of a loop device of our own, as a plug
    sends for its disk) that the USB stack's filter keeps from libudev, and
    libudev's processor time on them, beside a monitor without the filter.
    Uevents other programs cause meanwhile are in the counts too."""
    if os.geteuid() != 0 or not os.path.exists("/dev/loop-control") or not shutil.which("losetup"):
        bench.skip("the kernel filter's count (needs root, /dev/loop-control and losetup)")
        return
    log(f"kernel filter: {rounds} rounds of uevents of other subsystems and one block device's")
    image = os.path.join(bench.workdir, "filter.img")
    with open(image, "wb") as f:
        f.truncate(1 << 20)
    loop = subprocess.run(["losetup", "-f", "--show", image], check=True, capture_output=True,
                          text=True).stdout.strip()
    try:
        block = os.path.join(sysfs_of(loop), "uevent")
        others = sorted(os.path.join("/sys/class/mem", name, "uevent") for name in os.listdir("/sys/class/mem"))
        others.append(os.path.join(os.path.realpath(os.path.join(sysfs_of(loop), "bdi")), "uevent"))
        out = subprocess.run([bench.uevent_filter, str(rounds), block, *others], check=True,
                             capture_output=True, text=True).stdout.split()
    finally:
        subprocess.run(["losetup", "-d", loop], check=False)
    got = {out[i]: int(out[i + 1]) for i in range(0, len(out), 2)}
    removed = got["sent"] - got["passed"]
    table.add(f"kernel uevents the USB stack's filter removes, of {got['sent']} sent", "count", removed,
              [("passed to libudev", got["passed"])])
    table.add("devices libudev hands the stack, filter on / off", "count", got["devices_filtered"],
              [("without the filter", got["devices_plain"])], goal="the same",
              met=got["devices_filtered"] == got["devices_plain"])
    saved = (got["cpu_plain_ns"] - got["cpu_filtered_ns"]) / 1000
    table.add(f"libudev's processor time on {got['sent']} uevents, filter on", "us", got["cpu_filtered_ns"] / 1000,
              [("without the filter", got["cpu_plain_ns"] / 1000),
               ("saved for each removed uevent", saved / removed if removed else 0)],
              ratio=ratio(got["cpu_filtered_ns"], got["cpu_plain_ns"]))


def figure_burst(bench, table, posts, ordinary_passes):
    log(f"burst: {posts} posts during one held pass")
    machine = bench.machine()
    settle_ms = 100  # a delay long enough to read the CPU between the passes
    daemon = Daemon(bench, machine, ["-n", "-t", str(settle_ms)])
    main_thread = [str(daemon.proc.pid)]
    notifier = daemon.stats.other_threads()  # the thread that takes the events
    bench.sim(machine, "plug", "burst", "E")
    bench.sim(machine, "hold", "Rediscover_PRMs")
    daemon.post()
    daemon.trace.wait_count("Rediscover_PRMs held", 1)
    daemon.settle(tids=notifier)
    # The main thread waits inside the held Rediscover_PRMs: what does that cost?
    held_before = daemon.stats.thread_snapshot(main_thread)
    time.sleep(1.0)
    held = delta(daemon.stats.thread_snapshot(main_thread), held_before)
    before_posts = daemon.stats.thread_snapshot(notifier)
    started = now_ns()
    daemon.post(posts)  # one write of one byte for each post
    posted_ms = (now_ns() - started) / 1e6
    deadline = time.monotonic() + 30
    while daemon.unread_posts() > 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    daemon.settle(tids=notifier)
    after_posts = daemon.stats.thread_snapshot(notifier)
    bench.note_memory(daemon)
    bench.sim(machine, "release", "Rediscover_PRMs")
    daemon.trace.wait_count("DosSleep", 2)  # the held pass is over
    daemon.settle()
    after_held = daemon.stats.snapshot()
    # Waits: the first, the one after the held pass (it returns at once, the
    # semaphore being posted) and the one after the pass that follows.
    daemon.trace.wait_count("DosWaitEventSem", 3)
    daemon.settle()
    after_follow = daemon.stats.snapshot()
    time.sleep(1.0)  # any further pass would show by now
    daemon.wait_count("Refreshing LVM.", 2)
    passes = daemon.count("Refreshing LVM.")
    waits = daemon.trace.count("DosWaitEventSem")
    # The baseline: ordinary passes of the same daemon, read over the same
    # span (from inside the settle delay to the next wait).
    ordinary = []
    daemon.waits = waits
    for _ in range(ordinary_passes):
        sleeps = daemon.trace.count("DosSleep")
        daemon.post()
        daemon.trace.wait_count("DosSleep", sleeps + 1)
        daemon.settle()
        before = daemon.stats.snapshot()
        daemon.wait_next_wait()
        ordinary.append(delta(daemon.stats.snapshot(), before)["ns"] / 1000)
    bench.note_memory(daemon)
    daemon.stop()
    follow = passes - 1
    posts_cost = delta(after_posts, before_posts)
    follow_cost = delta(after_follow, after_held)
    table.add(f"passes after a held pass with {posts} posts", "passes", follow, goal="1",
              met=follow == 1 and waits == 3)
    follow_ratio = ratio(follow_cost["ns"] / 1000, median(ordinary))
    table.add("CPU of the pass(es) that follow the burst", "us", follow_cost["ns"] / 1000,
              [(f"one ordinary pass, median of {ordinary_passes}", median(ordinary))], ratio=follow_ratio,
              goal="one pass: at most 1.5x an ordinary one", met=follow_ratio <= 1.5)
    table.add(f"CPU of taking the {posts} posts, notification thread (written in {posted_ms:.0f} ms)", "us",
              posts_cost["ns"] / 1000, [("per post", posts_cost["ns"] / 1000 / posts)])
    table.add(f"voluntary context switches while taking the {posts} posts", "count", posts_cost["vol"])
    table.add("CPU of the main thread held in Rediscover_PRMs, per second", "ms/s", held["ns"] / 1e6,
              [("voluntary switches/s", held["vol"])], goal="0 (a held call blocks)",
              met=held["ns"] < 1e6)


def figure_startup(bench, table, count, memory):
    log(f"start-up: exec to the start message beside /bin/true and idle_linked, {count} runs each")
    machine = bench.machine()
    daemon_ms = []
    true_ms = []
    linked_ms = []  # the daemon's libraries loaded, nothing done: exec to its first line
    for i in range(count):
        if i % 20 == 0:
            bench.sim(machine, "init")  # keeps the trace short
        daemon = PtyProcess([bench.velmorand], env=dict(os.environ, OS2_MACHINE=machine))
        stamp, _ = daemon.wait_line("VELMORAND started.")
        daemon_ms.append((stamp - daemon.spawned_ns) / 1e6)
        if daemon.stop() != 0:
            raise RuntimeError("the daemon did not stop with exit code 0")
        master, slave = pty.openpty()
        started = now_ns()
        subprocess.Popen(["/bin/true"], stdin=subprocess.DEVNULL, stdout=slave, stderr=slave).wait()
        true_ms.append((now_ns() - started) / 1e6)
        os.close(slave)
        os.close(master)
        linked = PtyProcess([bench.idle_linked])
        stamp, _ = linked.wait_line("ready")
        linked_ms.append((stamp - linked.spawned_ns) / 1e6)
        linked.stop()
    r = ratio(median(daemon_ms), median(true_ms))
    table.add(f"start-up, exec to the start message, median of {count}", "ms", median(daemon_ms),
              [("/bin/true exec to exit", median(true_ms)),
               (f"idle_linked exec to its line ({ratio(median(linked_ms), median(true_ms)):.2f}x /bin/true)",
                median(linked_ms))], ratio=r,
              goal=f"within {GOAL_STARTUP}x /bin/true", met=r <= GOAL_STARTUP)
    table.add(f"start-up, p99 of {count}", "ms", p99(daemon_ms),
              [("/bin/true", p99(true_ms))], ratio=ratio(p99(daemon_ms), p99(true_ms)))


def figure_memory(bench, table, memory):
    idle = memory["daemon_idle"]
    base = memory["base"]
    table.add(f"idle resident set (VmRSS), {memory['threads']} threads", "KiB", idle["VmRSS"],
              [("idle_wait (C)", base["VmRSS"])], ratio=ratio(idle["VmRSS"], base["VmRSS"]))
    table.add("idle anonymous memory (RssAnon)", "KiB", idle["RssAnon"], [("idle_wait (C)", base["RssAnon"])],
              ratio=ratio(idle["RssAnon"], base["RssAnon"]))
    table.add("peak resident set over all runs (VmHWM)", "KiB", bench.peak["VmHWM"], [("idle_wait (C)", base["VmHWM"])],
              ratio=ratio(bench.peak["VmHWM"], base["VmHWM"]))
    table.add("peak anonymous memory seen (RssAnon, sampled)", "KiB", bench.peak["RssAnon"],
              [("idle_wait (C)", base["RssAnon"])], ratio=ratio(bench.peak["RssAnon"], base["RssAnon"]))


def describe(build, workdir):
    def run(*argv):
        try:
            return subprocess.run(argv, capture_output=True, text=True, check=False).stdout.strip()
        except OSError:
            return "?"
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    commit = run("git", "-C", os.path.dirname(os.path.abspath(__file__)), "describe", "--always", "--dirty")
    fs = run("stat", "-f", "-c", "%T", workdir)
    return (f"velmorand {commit}, {build}; Linux {os.uname().release}, {cpu}, {os.cpu_count()} CPUs; "
            f"machine folders on {fs} ({workdir})")


# The figures in the order of a full run; --only names some of them.
FIGURES = ("idle", "latency", "pass", "linux", "filter", "burst", "startup", "memory")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build folder with velmorand, os2sim, idle_wait, idle_linked, linux_pass and uevent_filter")
    parser.add_argument("--results", required=True, help="folder for the CSV")
    parser.add_argument("--quick", action="store_true", help="a short smoke run with small counts")
    parser.add_argument("--only", default=",".join(FIGURES),
                        help="a comma-separated list of the figures to measure, of: " + ", ".join(FIGURES))
    opts = parser.parse_args()
    only = set(opts.only.split(","))
    if only - set(FIGURES):
        parser.error("unknown figures: " + ", ".join(sorted(only - set(FIGURES))))
    if opts.quick:
        idle_s, attaches, default_attaches, timers, cold_attaches, reps, posts, starts = 5, 20, 5, 3, 5, 5, 1000, 10
        filter_rounds = 20
    else:
        idle_s, attaches, default_attaches, timers, cold_attaches, reps, posts, starts = 60, 300, 200, 20, 50, 30, 10000, 100
        filter_rounds = 200

    workdir = tempfile.mkdtemp(prefix="velmorand-bench-")
    began = time.monotonic()
    bench = Bench(opts.build, workdir)
    table = Table()
    memory = {}
    try:
        header = describe(opts.build, workdir)
        log(header)
        if "idle" in only:
            figure_idle(bench, table, idle_s, memory)
        if "latency" in only:
            figure_latency(bench, table, attaches, default_attaches, timers, cold_attaches)
        if "pass" in only:
            figure_pass_cost(bench, table, reps)
        if "linux" in only:
            figure_linux_pass(bench, table, reps)
        if "filter" in only:
            figure_filter(bench, table, filter_rounds)
        if "burst" in only:
            figure_burst(bench, table, posts, reps)
        if "startup" in only:
            figure_startup(bench, table, starts, memory)
        if "idle" in only:
            figure_memory(bench, table, memory)
        if "memory" in only:
            figure_linked_memory(bench, table)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    elapsed = time.monotonic() - began
    os.makedirs(opts.results, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = os.path.join(opts.results, f"{stamp}{'-quick' if opts.quick else ''}.csv")
    table.write_csv(path)
    note(f"{header}; {'quick' if opts.quick else 'full'} run of {elapsed:.0f} s")
    table.print()
    note(f"written to {path}")
    for what in bench.skipped:
        note(f"skipped: {what}")
    missed = [row[0] for row in table.rows if row[6] == "NO"]
    if missed:
        note("goals missed: " + "; ".join(missed))
        return 3
    return 0


def note(text):
    """A comment line of the output, wrapped to the table's width."""
    print("\n".join(textwrap.wrap(text, Table.WIDTH, initial_indent="# ", subsequent_indent="#   ",
                                   break_long_words=False, break_on_hyphens=False)))


if __name__ == "__main__":
    sys.exit(main())

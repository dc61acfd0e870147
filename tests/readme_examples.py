#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The README's examples on a simulated machine, run as a user would type
them and compared with what the README shows, so that the two cannot drift
apart: the two-terminal try-out, the dirty stick checked with -c, and the
FIFO and socket readers of "Reading the log through a pipe". Each example
is taken from the README itself; only "./build" is the build folder given
and Ctrl+C is a SIGINT sent once the stick has been announced.

Usage: readme_examples.py README BUILD_FOLDER VERSION
"""
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import tty
import time

WAIT = 15  # seconds for any one output to appear


class Failure(Exception):
    pass


def blocks(text, heading):
    """The indented blocks of the section that starts with heading, each a
    list of lines without their four spaces."""
    text = "\n" + text
    start = text.index("\n" + heading + "\n")
    end = text.find("\n## ", start + 1)
    found, current = [], []
    for line in text[start:end if end >= 0 else len(text)].split("\n"):
        if line.startswith("    ") or (current and line == ""):
            current.append(line[4:])
        elif current:
            found.append(current)
            current = []
    if current:
        found.append(current)
    return found


def strip_blank_end(lines):
    while lines and lines[-1] == "":
        lines = lines[:-1]
    return lines


class Terminal:
    """A program on a pseudo-terminal, as a user's terminal shows it."""

    def __init__(self, argv, cwd, env, screen=""):
        master, slave = pty.openpty()
        tty.setraw(slave)
        self.process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=slave, stdout=slave, stderr=slave,
                                        start_new_session=True)
        os.close(slave)
        self.master = master
        self.screen = screen
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.screen += data.decode(errors="replace").replace("\r\n", "\n")

    def text(self):
        with self.lock:
            return self.screen

    def wait_for(self, expected, what):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.text() == expected:
                return
            if not expected.startswith(self.text()):
                break
            time.sleep(0.05)
        raise Failure(f"{what}: the terminal shows {self.text()!r}, the README {expected!r}")

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)
        try:
            code = self.process.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise Failure("the daemon did not stop on SIGINT")
        self.reader.join(WAIT)
        return code

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)


def run(command, cwd, env):
    """A command of a second terminal: what it shows there."""
    terminal = Terminal(["bash", "-c", command], cwd, env)
    try:
        terminal.process.wait(WAIT)
        terminal.reader.join(WAIT)
        return terminal.text()
    except subprocess.TimeoutExpired:
        raise Failure(f"$ {command} did not end")
    finally:
        terminal.close()


def exported(command, env):
    """Applies "export A=... B=..." to env, as the shell would."""
    out = subprocess.run(["bash", "-c", command + "; env -0"], cwd=env["PWD"], env=env, stdout=subprocess.PIPE, timeout=WAIT,
                         check=True).stdout.decode()
    env.clear()
    env.update(item.split("=", 1) for item in out.split("\0") if "=" in item)


def try_it(readme, folder, env, version):
    """The two terminals: the daemon in the first, os2sim and velmorandctl
    in the second."""
    first = blocks(readme, "# VELMORAND")[0][0]
    daemon_command = first.split("&& ")[-1]
    if not daemon_command.startswith("OS2_MACHINE=$PWD/demo-machine ./build/velmorand"):
        raise Failure(f"the README's first command does not start the daemon: {first!r}")
    section = blocks(readme, "## Try it: two terminals on a simulated machine")
    terminal = Terminal(["bash", "-c", daemon_command], folder, env)
    try:
        shown = ""
        for block in section:
            if block[0].startswith("$ "):
                command, expected = None, []
                for line in strip_blank_end(block) + ["$ "]:
                    if line.startswith("$ "):
                        if command is not None:
                            check_command(command, expected, folder, env)
                        command, expected = line[2:], []
                    else:
                        expected.append(line)
            else:
                shown += "\n".join(strip_blank_end(block)).replace("X.Y.Z", version) + "\n"
                terminal.wait_for(shown, "the daemon's terminal")
        terminal.interrupt()
        terminal.wait_for(shown + "Terminating program\n", "the daemon's terminal after Ctrl+C")
    finally:
        terminal.close()


def check_command(command, expected, folder, env):
    if command.startswith("export "):
        exported(command, env)
        got = ""
    else:
        got = run(command, folder, env)
    want = "\n".join(expected) + ("\n" if expected else "")
    if got != want:
        raise Failure(f"$ {command}\n  printed {got!r}\n  the README shows {want!r}")


def dirty_stick(readme, folder, env, version):
    """One terminal: the daemon in the background with -c, a dirty stick
    plugged, checked, and the daemon stopped with kill -INT %1."""
    block = strip_blank_end(blocks(readme, "## A dirty stick, plugged in and checked")[0])
    job = re.compile(r"^\[\d+\]")
    shown, daemon, before = "", None, ""
    try:
        for line in block:
            if job.match(line):
                continue  # the shell's own job lines
            if not line.startswith("$ "):
                shown += line.replace("X.Y.Z", version) + "\n"
                continue
            if daemon is not None:
                daemon.wait_for(shown, "the terminal")
            command = line[2:]
            if command.startswith("export "):
                exported(command, env)
            elif command.endswith(" &"):
                daemon = Terminal(["bash", "-c", command[:-2]], folder, env, screen=before)
            elif command == "kill -INT %1":
                daemon.interrupt()
            else:
                # A foreground command's output shows on the same terminal.
                out = run(command, folder, env)
                if daemon is None:
                    before += out
                else:
                    with daemon.lock:
                        daemon.screen += out
        daemon.wait_for(shown, "the terminal")
        log = os.path.join(folder, "velmorand.log")
        with open(log, "rb") as f:
            lines = f.read()
        if lines.count(b"\r\n") != 5 or not lines.endswith(b"\r\n"):
            raise Failure(f"velmorand.log does not hold five messages ending in CR LF: {lines!r}")
    finally:
        if daemon is not None:
            daemon.close()


def pipe_readers(readme, folder, env, version):
    """The FIFO reader and the socket reader, in that order in one shell:
    the daemon's line runs as typed, a stick is plugged once it waits, and
    Ctrl+C stops it; the reader must have every progress message."""
    section = blocks(readme, "## Reading the log through a pipe")
    if len(section) < 2:
        raise Failure("the pipe section has no FIFO and socket examples")
    for name, block in (("FIFO", section[0]), ("socket", section[1])):
        lines = strip_blank_end(block)
        at = [i for i, line in enumerate(lines) if line.startswith("./build/velmorand ")]
        if len(at) != 1:
            raise Failure(f"the {name} example has no one daemon line")
        before, daemon_line, after = lines[:at[0]], lines[at[0]], lines[at[0] + 1:]
        output = os.path.join(folder, f"{name}.out")
        script = "\n".join(before).replace("cat <&3 &", f"cat <&3 >{output} &")
        script = script.replace("\"$OS2_MACHINE/pipes/watch\" & reader=$!",
                                f"\"$OS2_MACHINE/pipes/watch\" >{output} & reader=$!")
        if output not in script:
            raise Failure(f"the {name} example's reader is not where this test looks for it")
        script += f"""
for i in $(seq 100); do [ -e "$OS2_MACHINE/pipes/watch" ] && break; sleep 0.05; done
{daemon_line} >{folder}/{name}.daemon & daemon=$!
# Its output is a file's, written at the end: it waits once its FIFO is made.
for i in $(seq 200); do [ -n "$(ls "$OS2_MACHINE/notify" 2>/dev/null)" ] && break; sleep 0.05; done
./build/os2sim plug stick E
for i in $(seq 200); do grep -q 'added' {output} 2>/dev/null && break; sleep 0.05; done
kill -INT $daemon; wait $daemon
""" + "\n".join(after)
        done = subprocess.run(["bash", "-c", "set -m\n" + script], cwd=folder, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=4 * WAIT)
        with open(output, "rb") as f:
            got = f.read()
        want = b"VELMORAND started. Waitig for the event.\r\nRefreshing LVM.\r\nDevice E:\\ added.\r\n"
        if got != want:
            raise Failure(f"the {name} reader got {got!r}, not {want!r} (shell: {done.stdout!r})")
        if os.path.exists(os.path.join(env["OS2_MACHINE"], "pipes", "watch")):
            raise Failure(f"the {name} example left its pipe behind")
        subprocess.run(["./build/os2sim", "unplug", "stick"], cwd=folder, env=env, check=True, timeout=WAIT)


def main():
    readme_path, build, version = sys.argv[1:4]
    with open(readme_path) as f:
        readme = f.read()
    failures = 0
    for example in (try_it, dirty_stick, pipe_readers):
        folder = tempfile.mkdtemp(prefix="velmorand-readme-")
        try:
            os.symlink(os.path.abspath(build), os.path.join(folder, "build"))
            env = {k: v for k, v in os.environ.items() if k not in ("OS2_MACHINE", "COMSPEC", "PYTHONUNBUFFERED")}
            env["PWD"] = folder
            if example is pipe_readers:
                env["OS2_MACHINE"] = os.path.join(folder, "demo-machine")
            example(readme, folder, env, version)
            print(f"ok: {example.__name__}")
        except (Failure, subprocess.TimeoutExpired) as e:
            print(f"FAIL: {example.__name__}: {e}")
            failures += 1
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

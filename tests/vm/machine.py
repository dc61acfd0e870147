# SPDX-License-Identifier: MIT
"""A QEMU guest driven from the host: its three serial ports, the command
channel to the guest's agent, and QMP for plugging USB sticks.

ttyS0 is the kernel console (kept for diagnosis, and timestamped line by line
for the benchmark), ttyS1 the agent's command channel, ttyS2 the daemon's own
output; on the virt machine (arm64, armhf), which has one UART, the two
channels are virtio consoles (hvc0, hvc1). Every wait has a deadline and fails with what
was expected and the last lines seen. QEMU runs in its own process group and
is always killed.
"""

import base64
import ctypes
import json
import os
import signal
import socket
import subprocess
import threading
import time


class GuestError(Exception):
    pass


def _tail(data, lines=12):
    text = bytes(data).decode(errors="replace") if isinstance(data, (bytes, bytearray)) else data
    return "\n".join("    " + l for l in text.splitlines()[-lines:])


class SerialReader:
    """Collects what one guest serial port sends, with arrival times."""

    def __init__(self, sock):
        self.sock = sock
        self.data = bytearray()
        self.chunks = []  # (host monotonic time, offset after the chunk)
        self.cond = threading.Condition()
        self.closed = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.data += chunk
                self.chunks.append((time.monotonic(), len(self.data)))
                self.cond.notify_all()

    def size(self):
        with self.cond:
            return len(self.data)

    def since(self, offset):
        with self.cond:
            return bytes(self.data[offset:])

    def wait_for(self, predicate, timeout, what):
        """Waits until predicate(data) is true; returns the data."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(bytes(self.data)):
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise GuestError(f"{'port closed' if self.closed else 'timed out'} "
                                     f"after {timeout:.0f} s waiting for {what}; last lines:\n"
                                     + _tail(self.data))
                self.cond.wait(left)
            return bytes(self.data)

    def time_of(self, offset):
        """Host time at which the byte at offset arrived."""
        with self.cond:
            for t, end in self.chunks:
                if end > offset:
                    return t
        return None


class Qmp:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.file = self.sock.makefile("rwb")
        self.events = []
        self.lock = threading.Lock()
        self._read()  # greeting
        self.command("qmp_capabilities")

    def _read(self):
        line = self.file.readline()
        if not line:
            raise GuestError("QMP connection closed")
        return json.loads(line)

    def command(self, name, **arguments):
        with self.lock:
            message = {"execute": name}
            if arguments:
                message["arguments"] = arguments
            self.file.write(json.dumps(message).encode() + b"\n")
            self.file.flush()
            while True:
                reply = self._read()
                if "event" in reply:
                    self.events.append(reply)
                    continue
                if "error" in reply:
                    raise GuestError(f"QMP {name} {arguments}: {reply['error'].get('desc')}")
                return reply.get("return")

    def wait_event(self, name, timeout, match=lambda e: True):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for e in self.events:
                    if e["event"] == name and match(e):
                        self.events.remove(e)
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    raise GuestError(f"timed out after {timeout:.0f} s waiting for QMP event {name}")
                self.sock.settimeout(left)
                try:
                    self.events.append(self._read())
                except socket.timeout:
                    pass
                finally:
                    self.sock.settimeout(None)


def kvm_usable():
    """KVM only where a real hardware module backs /dev/kvm."""
    return (os.access("/dev/kvm", os.R_OK | os.W_OK)
            and any(os.path.isdir(f"/sys/module/{m}") for m in ("kvm_intel", "kvm_amd")))


SLOTS = 4


def qemu_binary(arch="x86_64"):
    return "qemu-system-" + arch  # x86_64, aarch64, arm


def _board(arch, accel, wav):
    """The machine, its CPU, the kernel's console and the two channels
    (command, daemon output) as QEMU options, per architecture."""
    channels = ["-serial", "chardev:con"]
    if arch == "x86_64":
        return ([*("-machine", "pc,accel=" + accel + ",pcspk-audiodev=snd0"),
                 *("-cpu", "max" if accel == "tcg" else "host"),
                 *("-audiodev", f"wav,id=snd0,path={wav}")],
                "console=ttyS0 tsc=reliable",
                channels + ["-serial", "chardev:cmd", "-serial", "chardev:out"])
    if arch == "aarch64":
        # virt has one UART and no PC speaker; cortex-a57 is much faster than
        # "max" under TCG (no pointer authentication to emulate).
        return ([*("-machine", "virt,accel=" + accel), *("-cpu", "cortex-a57" if accel == "tcg" else "host")],
                "console=ttyAMA0",
                channels + ["-device", "virtio-serial-pci,id=vser",
                            "-device", "virtconsole,chardev=cmd,bus=vser.0",
                            "-device", "virtconsole,chardev=out,bus=vser.0"])
    if arch == "arm":
        # 32-bit ARMv7 (armhf) on the same virt machine, under TCG only.
        return ([*("-machine", "virt,highmem=off,accel=tcg"), *("-cpu", "cortex-a15")],
                "console=ttyAMA0",
                channels + ["-device", "virtio-serial-pci,id=vser",
                            "-device", "virtconsole,chardev=cmd,bus=vser.0",
                            "-device", "virtconsole,chardev=out,bus=vser.0"])
    raise GuestError(f"no guest board for {arch}")


class Machine:
    """One booted guest."""

    def __init__(self, workdir, vmlinux, initrd, accel="tcg", memory=384, boot_timeout=90,
                 append="rdinit=/init", extra_args=(), arch="x86_64"):
        self.workdir = workdir
        self.accel = accel
        self.sticks = {}  # id -> image path
        self.drives = []  # card readers and optical drives plugged
        self.slots_used = {"slot": 0, "cd": 0}
        self.seq = 0
        self.proc = None
        wav = os.path.join(workdir, "speaker.wav")
        self.wav_path = wav
        socks = {n: os.path.join(workdir, n + ".sock") for n in ("cmd", "out", "con", "qmp")}
        for path in socks.values():
            if os.path.exists(path):
                os.unlink(path)
        board, console, channels = _board(arch, accel, wav)
        argv = [
            qemu_binary(arch), "-nodefaults", "-no-user-config", "-display", "none",
            *board,
            "-m", str(memory), "-smp", "1",
            "-kernel", vmlinux, "-initrd", initrd,
            "-append", f"{console} panic=-1 loglevel=4 " + append,
            "-no-reboot", "-nic", "none",
            "-chardev", f"socket,id=con,path={socks['con']},server=on,wait=off",
            "-chardev", f"socket,id=cmd,path={socks['cmd']},server=on,wait=off",
            "-chardev", f"socket,id=out,path={socks['out']},server=on,wait=off",
            *channels,
            "-device", "qemu-xhci,id=xhci,p2=8,p3=8",
            # Drives without a medium for card readers and optical drives, each
            # used once: QEMU drops a drive with the device that held it.
            *[a for i in range(SLOTS) for a in ("-drive", f"if=none,id=slot{i}")],
            *[a for i in range(SLOTS) for a in ("-drive", f"if=none,id=cd{i},media=cdrom")],
            "-qmp", f"unix:{socks['qmp']},server=on,wait=off",
            *extra_args,
        ]
        self.qemu_log = open(os.path.join(workdir, "qemu.log"), "wb")
        # Its own process group, and SIGKILL when this process dies.
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.qemu_log,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     preexec_fn=_die_with_parent)
        self.started = time.monotonic()
        try:
            self.console = SerialReader(self._connect(socks["con"]))
            self.cmd_sock = self._connect(socks["cmd"])
            self.cmd = SerialReader(self.cmd_sock)
            self.out = SerialReader(self._connect(socks["out"]))
            self.qmp = Qmp(socks["qmp"])
            try:
                self.cmd.wait_for(lambda d: b"READY\n" in d, boot_timeout, "the guest's agent (boot)")
            except GuestError as e:
                raise GuestError(f"{e}\n  console:\n{_tail(self.console.since(0))}")
            self.boot_seconds = time.monotonic() - self.started
            self.cmd_offset = self.cmd.size()
        except BaseException:
            self.kill()
            raise

    def _connect(self, path, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise GuestError(f"QEMU ended with {self.proc.returncode}: "
                                 + open(self.qemu_log.name, errors="replace").read()[-500:])
            s = socket.socket(socket.AF_UNIX)
            try:
                s.connect(path)
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise GuestError(f"QEMU did not open {path}")
                time.sleep(0.02)

    # ------------------------------------------------------------ commands

    def sh(self, command, timeout=30, check=True):
        """Runs command in the guest via sh -c; returns (rc, output)."""
        self.seq += 1
        seq = self.seq
        payload = base64.b64encode(command.encode()).decode()
        self.cmd_sock.sendall(f"{seq} {payload}\n".encode())
        marker = f"DONE {seq} ".encode()
        offset = self.cmd_offset

        def answered(data):
            i = data.find(marker, offset)
            return i >= 0 and data.find(b"\n", i) >= 0

        try:
            data = self.cmd.wait_for(answered, timeout, f"the guest command {command!r}")
        except GuestError as e:
            raise GuestError(f"{e}\n  console:\n{_tail(self.console.since(0))}")
        i = data.find(marker, offset)
        end = data.find(b"\n", i)
        self.cmd_offset = end + 1
        _, _, rc, *rest = data[i:end].decode().split(" ")
        output = base64.b64decode(rest[0]).decode(errors="replace") if rest and rest[0] else ""
        rc = int(rc)
        if check and rc != 0:
            raise GuestError(f"guest command {command!r} exited with {rc}:\n{_tail(output)}")
        return rc, output

    def out_text(self, offset=0):
        return self.out.since(offset)

    # ------------------------------------------------------------ sticks

    def plug(self, stick_id, image, port=None):
        """A stick; port, as "1.3", puts it on a hub's port (plug_hub)."""
        node = "n_" + stick_id
        self.qmp.command("blockdev-add", driver="raw", **{"node-name": node},
                         **{"read-only": False},
                         file={"driver": "file", "filename": os.path.abspath(image)})
        where = {"port": port} if port else {}
        self.qmp.command("device_add", driver="usb-storage", bus="xhci.0", drive=node,
                         id=stick_id, removable=True, serial="VM" + stick_id.upper(), **where)
        self.sticks[stick_id] = image

    def plug_hub(self, hub_id, port):
        """A USB 2 hub with 8 ports on the controller's port (a number)."""
        self.qmp.command("device_add", driver="usb-hub", bus="xhci.0", port=str(port), id=hub_id)

    def unplug(self, stick_id, timeout=30):
        self.qmp.command("device_del", id=stick_id)
        # A child device's event comes first; only the stick's own frees the node.
        self.qmp.wait_event("DEVICE_DELETED", timeout,
                            lambda e: e.get("data", {}).get("device") == stick_id)
        self.qmp.command("blockdev-del", **{"node-name": "n_" + stick_id})
        del self.sticks[stick_id]

    def unplug_all(self):
        for stick_id in list(self.sticks):
            self.unplug(stick_id)
        for drive_id in list(self.drives):
            self.unplug_drive(drive_id)

    # ------------------------------------------------------------ removable media

    def _slot(self, kind):
        n = self.slots_used[kind]
        if n >= SLOTS:
            raise GuestError(f"no {kind} drive left in this boot")
        self.slots_used[kind] = n + 1
        return f"{kind}{n}"

    def plug_reader(self, reader_id, card=None):
        """A card reader, empty or with a card (an image) in."""
        slot = self._slot("slot")
        if card is not None:
            self.insert(slot, card)
        self.qmp.command("device_add", driver="usb-storage", bus="xhci.0", drive=slot,
                         id=reader_id, removable=True, serial="VM" + reader_id.upper())
        self.drives.append(reader_id)
        return slot

    def plug_dvd(self, dvd_id, disc=None):
        """A USB DVD drive: a bulk-only transport with one CD-ROM LUN."""
        slot = self._slot("cd")
        if disc is not None:
            self.insert(slot, disc, read_only=True)
        self.qmp.command("device_add", driver="usb-bot", bus="xhci.0", id=dvd_id)
        self.qmp.command("device_add", driver="scsi-cd", bus=dvd_id + ".0", lun=0, drive=slot,
                         id=dvd_id + "-cd")
        self.qmp.command("qom-set", path="/machine/peripheral/" + dvd_id, property="attached",
                         value=True)
        self.drives.append(dvd_id)
        return slot

    def insert(self, slot, image, read_only=False):
        self.qmp.command("blockdev-change-medium", device=slot, filename=os.path.abspath(image),
                         format="raw", **{"read-only-mode": "read-only" if read_only else "read-write"})

    def eject(self, slot, force=True):
        """Takes the medium out; without force, a locked drive only has its
        button pressed (QEMU then answers with an error)."""
        try:
            self.qmp.command("eject", device=slot, force=force)
            return True
        except GuestError:
            if force:
                raise
            return False

    def tray_open(self, slot):
        for block in self.qmp.command("query-block"):
            if block.get("device") == slot:
                return bool(block.get("tray_open"))
        raise GuestError(f"no drive {slot}")

    def unplug_drive(self, drive_id, timeout=30):
        self.qmp.command("device_del", id=drive_id)
        self.qmp.wait_event("DEVICE_DELETED", timeout,
                            lambda e: e.get("data", {}).get("device") == drive_id)
        self.drives.remove(drive_id)

    # ------------------------------------------------------------ end

    def wav_size(self):
        try:
            return os.path.getsize(self.wav_path)
        except OSError:
            return 0

    def kill(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                self.qmp.command("quit")
                self.proc.wait(timeout=5)
            except Exception:
                pass
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        self.qemu_log.close()
        self.proc = None


_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def boot(workdir, vmlinux, initrd, log=print, boot_timeout=90, arch="x86_64", **options):
    """Boots with KVM where it really works (within a short deadline), else TCG."""
    options["arch"] = arch
    if kvm_usable() and arch == os.uname().machine:
        try:
            m = Machine(workdir, vmlinux, initrd, accel="kvm", boot_timeout=20, **options)
            return m
        except GuestError as e:
            log(f"KVM boot failed, falling back to TCG: {str(e).splitlines()[0]}")
    return Machine(workdir, vmlinux, initrd, accel="tcg", boot_timeout=boot_timeout, **options)

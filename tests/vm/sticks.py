"""Stick images made on the host, without root: each filesystem is made in a
file of its own, files are put on it (mtools, mkfs.ext4 -d), and the disk is
an MBR followed by the partitions at 1 MiB boundaries.
"""

import os
import random
import re
import shutil
import subprocess
import uuid

MIB = 1 << 20

# MBR partition types.
TYPE_FAT16 = 0x0E
TYPE_EXFAT = 0x07
TYPE_NTFS = 0x07
TYPE_LINUX = 0x83


class ImageError(Exception):
    pass


def _run(argv, **kw):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode != 0:
        raise ImageError(f"{' '.join(argv)} exited with {r.returncode}: {r.stdout.strip()}")
    return r.stdout


def fat(path, size_mib=16, files=None, label="VMSTICK"):
    """A FAT16 filesystem with the given files ({name: bytes})."""
    if os.path.exists(path):
        os.unlink(path)
    volume_id = "%08X" % random.getrandbits(32)
    _run(["mkfs.fat", "-F", "16", "-n", label, "-i", volume_id, "-h", "2048",
          "-C", path, str(size_mib * 1024)])
    for name, data in (files or {}).items():
        source = path + ".file"
        with open(source, "wb") as f:
            f.write(data)
        _run(["mcopy", "-i", path, source, "::" + name])
        os.unlink(source)
    return path


def set_fat_dirty(path, offset=0):
    """Sets the dirty bit the kernel and fsck.fat both read: bit 0 of the
    boot sector's reserved byte (0x25 on FAT12/16, 0x41 on FAT32)."""
    with open(path, "r+b") as f:
        f.seek(offset)
        boot = f.read(512)
        at = 0x41 if boot[0x52:0x57] == b"FAT32" else 0x25
        f.seek(offset + at)
        f.write(bytes([boot[at] | 1]))


def fat_check(path, offset=0):
    """fsck.fat -n of the filesystem at offset: (exit code, output)."""
    target = path
    if offset:
        target = path + ".part"
        with open(path, "rb") as src, open(target, "wb") as dst:
            src.seek(offset)
            shutil.copyfileobj(src, dst)
    r = subprocess.run(["fsck.fat", "-n", target], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    if offset:
        os.unlink(target)
    return r.returncode, r.stdout


def exfat(path, size_mib=16, label="VMEXFAT"):
    with open(path, "wb") as f:
        f.truncate(size_mib * MIB)
    _run(["mkfs.exfat", "-L", label, path])
    return path


def ext4(path, size_mib=16, files=None, label="vmext4"):
    content = path + ".d"
    shutil.rmtree(content, ignore_errors=True)
    os.makedirs(content)
    for name, data in (files or {}).items():
        with open(os.path.join(content, name), "wb") as f:
            f.write(data)
    if os.path.exists(path):
        os.unlink(path)
    _run(["mkfs.ext4", "-q", "-F", "-L", label, "-U", str(uuid.uuid4()), "-d", content,
          path, f"{size_mib}M"])
    shutil.rmtree(content)
    return path


def ntfs(path, size_mib=16, files=None, label="VMNTFS"):
    """An NTFS filesystem (mkntfs) with the given files (ntfscp)."""
    with open(path, "wb") as f:
        f.truncate(size_mib * MIB)
    _run(["mkntfs", "-F", "-f", "-q", "-L", label, path])
    for name, data in (files or {}).items():
        source = path + ".file"
        with open(source, "wb") as f:
            f.write(data)
        _run(["ntfscp", "-f", path, source, name])
        os.unlink(source)
    return path


def ext4_asking_for_panic(path, files=None):
    """An ext4 filesystem whose superblock asks the kernel to panic on an
    error, with its root directory's first block overwritten with junk: the
    first readdir of the root meets the error."""
    ext4(path, files=files)
    _run(["tune2fs", "-e", "panic", path])
    # debugfs names itself on the first line, then the blocks.
    block = int(_run(["debugfs", "-R", "blocks <2>", path]).splitlines()[-1].split()[0])
    size = int(re.search(r"^Block size:\s+(\d+)", _run(["dumpe2fs", "-h", path]), re.M).group(1))
    with open(path, "r+b") as f:
        f.seek(block * size)
        f.write(bytes(random.getrandbits(8) for _ in range(size)))
    return path


def disk(path, partitions):
    """Writes a disk image: an MBR and [(type, filesystem file)], each
    partition starting on a MiB boundary. Returns the byte offsets."""
    offsets, entries = [], b""
    start = MIB
    for ptype, fs in partitions:
        size = os.path.getsize(fs)
        sectors = (size + 511) // 512
        entries += bytes([0x00, 0xFE, 0xFF, 0xFF, ptype, 0xFE, 0xFF, 0xFF])
        entries += (start // 512).to_bytes(4, "little") + sectors.to_bytes(4, "little")
        offsets.append(start)
        start += (size + MIB - 1) // MIB * MIB
    mbr = bytearray(512)
    mbr[440:444] = random.getrandbits(32).to_bytes(4, "little")
    mbr[446:446 + len(entries)] = entries
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as out:
        out.write(mbr)
        for (ptype, fs), offset in zip(partitions, offsets):
            out.seek(offset)
            with open(fs, "rb") as src:
                shutil.copyfileobj(src, out)
        out.truncate(start)
    return offsets


def stick(folder, name, kinds, files=None, dirty=False):
    """A stick image named name in folder with one partition per kind
    ("fat", "exfat", "ext4", "ext4-panic", "ntfs"); files go on each
    partition but the exFAT ones."""
    parts = []
    for i, kind in enumerate(kinds):
        fs = os.path.join(folder, f"{name}.p{i + 1}")
        if kind == "fat":
            fat(fs, files=files)
            if dirty:
                set_fat_dirty(fs)
            parts.append((TYPE_FAT16, fs))
        elif kind == "exfat":
            exfat(fs)
            parts.append((TYPE_EXFAT, fs))
        elif kind == "ext4":
            ext4(fs, files=files)
            parts.append((TYPE_LINUX, fs))
        elif kind == "ext4-panic":
            ext4_asking_for_panic(fs, files=files)
            parts.append((TYPE_LINUX, fs))
        elif kind == "ntfs":
            ntfs(fs, files=files)
            parts.append((TYPE_NTFS, fs))
        else:
            raise ValueError(kind)
    image = os.path.join(folder, name + ".img")
    offsets = disk(image, parts)
    for _, fs in parts:
        os.unlink(fs)
    return image, offsets

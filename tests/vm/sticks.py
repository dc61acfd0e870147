# SPDX-License-Identifier: MIT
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


# A LUKS2 header with a small keyslot area, and the data 1 MiB in.
LUKS_DATA_SECTORS = 2048


def luks(path, key, files=None, label="vmsecret"):
    """A LUKS2 volume (cryptsetup luksFormat on the file, fast PBKDF2) that
    opens with key (bytes), holding an ext4 filesystem with files. The data
    is encrypted here as dm-crypt does, aes-xts-plain64 in 512-byte sectors
    with the volume key the header holds: the host needs no dm-crypt.
    Returns the LUKS UUID."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    keyfile = path + ".key"
    with open(keyfile, "wb") as f:
        f.write(key)
    inner = ext4(path + ".inner", files=files, label=label)
    size = os.path.getsize(inner)
    with open(path, "wb") as f:
        f.truncate(LUKS_DATA_SECTORS * 512 + size)
    _run(["cryptsetup", "luksFormat", "-q", "--type", "luks2", "--pbkdf", "pbkdf2",
          "--pbkdf-force-iterations", "1000", "--cipher", "aes-xts-plain64", "--key-size", "512",
          "--sector-size", "512", "--luks2-metadata-size", "16k", "--luks2-keyslots-size", "512k",
          "--offset", str(LUKS_DATA_SECTORS), "--key-file", keyfile, path])
    dump = _run(["cryptsetup", "luksDump", "-q", "--dump-volume-key", "--key-file", keyfile, path])
    os.unlink(keyfile)
    hexkey = re.search(r"MK dump:\s*((?:[0-9a-f]{2}\s+)+)", dump).group(1)
    volume_key = bytes.fromhex("".join(hexkey.split()))
    with open(inner, "rb") as src, open(path, "r+b") as out:
        out.seek(LUKS_DATA_SECTORS * 512)
        sector = 0
        while True:
            plain = src.read(512)
            if not plain:
                break
            tweak = sector.to_bytes(16, "little")
            enc = Cipher(algorithms.AES(volume_key), modes.XTS(tweak)).encryptor()
            out.write(enc.update(plain) + enc.finalize())
            sector += 1
    os.unlink(inner)
    return _run(["cryptsetup", "luksUUID", path]).strip()


def corrupt_luks_header(path):
    """Junk over the JSON area of both LUKS2 headers (16 KiB each): the
    magic and the UUID that libblkid reads stay, libcryptsetup loads none."""
    with open(path, "r+b") as f:
        for header in (0, 16384):
            f.seek(header + 4096)
            f.write(bytes(random.getrandbits(8) for _ in range(12288)))


def luks_stick(folder, name, key, files=None, corrupt=False):
    """A stick with one partition, a LUKS2 volume (luks): (image, LUKS UUID)."""
    fs = os.path.join(folder, f"{name}.p1")
    uuid_text = luks(fs, key, files=files)
    if corrupt:
        corrupt_luks_header(fs)
    image = os.path.join(folder, name + ".img")
    disk(image, [(TYPE_LINUX, fs)])
    os.unlink(fs)
    return image, uuid_text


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


def udf(path, size_mib=16, label="VMUDF"):
    """An empty UDF filesystem in 2048-byte blocks, a DVD's sectors, without
    the MBR mkudffs puts before one on a disk. mkudffs makes no files: put
    them on it through the kernel's driver."""
    with open(path, "wb") as f:
        f.truncate(size_mib * MIB)
    _run(["mkudffs", "--media-type=hd", "--blocksize=2048", "--bootarea=erase",
          f"--label={label}", path])
    return path


def _both16(v):
    return v.to_bytes(2, "little") + v.to_bytes(2, "big")


def _both32(v):
    return v.to_bytes(4, "little") + v.to_bytes(4, "big")


def _dir_record(identifier, extent, size, directory, when):
    length = 33 + len(identifier) + (1 - len(identifier) % 2)
    record = bytes([length, 0]) + _both32(extent) + _both32(size)
    record += bytes([when[0] - 1900, *when[1:6], 0, 2 if directory else 0, 0, 0]) + _both16(1)
    record += bytes([len(identifier)]) + identifier
    return record + b"\0" * (length - len(record))


def iso9660(path, label="VMDISC", files=None, when=None):
    """A plain ISO 9660 disc (no Rock Ridge, no Joliet) with files in its
    root ({NAME.EXT: bytes}); when (y, m, d, h, min, s) is its creation time,
    which blkid makes its UUID of."""
    when = when or (2026, 1, 1, 12, 0, random.randrange(60))
    sector = 2048
    files = files or {}
    first_file = 21  # system area 0-15, descriptors 16-17, path tables 18-19, root 20
    extents, at = [], first_file
    for data in files.values():
        extents.append(at)
        at += max(1, (len(data) + sector - 1) // sector)
    total = at
    root = _dir_record(b"\0", 20, sector, True, when) + _dir_record(b"\1", 20, sector, True, when)
    for (name, data), extent in zip(files.items(), extents):
        root += _dir_record(name.encode() + b";1", extent, len(data), False, when)
    stamp = ("%04d%02d%02d%02d%02d%02d00" % when).encode() + b"\0"
    pvd = bytearray(sector)
    pvd[0:8] = b"\1CD001\1\0"
    pvd[8:40] = b" " * 32
    pvd[40:72] = label.encode().ljust(32)
    pvd[80:88] = _both32(total)
    pvd[120:124] = _both16(1)
    pvd[124:128] = _both16(1)
    pvd[128:132] = _both16(sector)
    pvd[132:140] = _both32(10)
    pvd[140:144] = (18).to_bytes(4, "little")
    pvd[148:152] = (19).to_bytes(4, "big")
    pvd[156:190] = _dir_record(b"\0", 20, sector, True, when)
    pvd[190:813] = b" " * (813 - 190)
    pvd[813:830] = stamp
    pvd[830:847] = stamp
    pvd[847:864] = b"0" * 16 + b"\0"
    pvd[864:881] = b"0" * 16 + b"\0"
    pvd[881] = 1
    terminator = b"\xffCD001\1".ljust(sector, b"\0")
    path_l = bytes([1, 0]) + (20).to_bytes(4, "little") + (1).to_bytes(2, "little") + b"\0\0"
    path_m = bytes([1, 0]) + (20).to_bytes(4, "big") + (1).to_bytes(2, "big") + b"\0\0"
    with open(path, "wb") as out:
        out.write(b"\0" * 16 * sector)
        out.write(bytes(pvd) + terminator)
        out.write(path_l.ljust(sector, b"\0") + path_m.ljust(sector, b"\0"))
        out.write(root.ljust(sector, b"\0"))
        for data, extent in zip(files.values(), extents):
            out.seek(extent * sector)
            out.write(data)
        out.truncate(total * sector)
    return path

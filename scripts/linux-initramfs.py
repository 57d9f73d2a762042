#!/usr/bin/env python3
"""Builds the initramfs of the QEMU tests' Linux guest and puts the kernel beside it.

    scripts/linux-initramfs.py [--out DIR]      (default build/linux)

DIR/initrd.gz: a gzip'd cpio (newc) archive of Debian's static busybox
(busybox-static) and an /init that takes the kernel's messages off the
console, mounts sysfs, prints every file under
/sys/firmware/efi/esrt and /sys/firmware/efi/fw_platform_size to the console,
one "PATH=VALUE" line each (PATH below /sys/firmware), between the lines
"touchos: sysfs begin" and "touchos: sysfs end, N files", and powers the
machine off. DIR/vmlinuz: the kernel that scripts/setup.sh unpacked from
Debian's linux-image package into .cache/linux.

The archive is the same bytes for the same busybox (fixed times and owners):
an unchanged archive is not written again. Exits 1 with one line when the
kernel or a static busybox is missing.
"""

import argparse
import gzip
import io
import shutil
import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUSYBOX = Path("/bin/busybox")
KERNELS = ROOT / ".cache/linux/boot"
MARK = "touchos: sysfs"

INIT = f"""#!/bin/sh
# The Linux guest's only process: the ESRT as sysfs shows it, then power off.
# The kernel's own messages stay off the console from here on, so that none
# falls between these lines.
export PATH=/bin
dmesg -n 1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "{MARK} begin"
n=0
for f in $(find /sys/firmware/efi/esrt -type f | sort) /sys/firmware/efi/fw_platform_size; do
  echo "${{f#/sys/firmware/}}=$(cat "$f")"
  n=$((n + 1))
done
echo "{MARK} end, $n files"
poweroff -f
"""

APPLETS = ["sh", "dmesg", "mount", "find", "sort", "cat", "poweroff"]


def is_static_elf(data):
    """True for a 64-bit ELF executable without a program interpreter."""
    if data[:5] != b"\x7fELF\x02":
        return False
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    return all(struct.unpack_from("<I", data, phoff + i * phentsize)[0] != 3 for i in range(phnum))


def cpio_newc(entries):
    """The archive of ENTRIES [(name, mode, data, rdev major, rdev minor)], with its trailer."""
    out = io.BytesIO()
    for ino, (name, mode, data, major, minor) in enumerate(entries + [("TRAILER!!!", 0, b"", 0, 0)], 1):
        encoded = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, major, minor, len(encoded), 0]
        out.write(b"070701" + b"".join(b"%08X" % f for f in fields) + encoded)
        out.write(b"\0" * (-out.tell() % 4) + data)
        out.write(b"\0" * (-out.tell() % 4))
    return out.getvalue()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default=str(ROOT / "build/linux"))
    args = parser.parse_args()

    kernels = sorted(KERNELS.glob("vmlinuz-*"))
    if len(kernels) != 1:
        print(f"linux-initramfs: {len(kernels)} kernels in {KERNELS}, one wanted (make setup)", file=sys.stderr)
        return 1
    busybox = BUSYBOX.read_bytes() if BUSYBOX.is_file() else b""
    if not is_static_elf(busybox):
        print(f"linux-initramfs: {BUSYBOX} is not a static 64-bit busybox (busybox-static, make setup)",
              file=sys.stderr)
        return 1

    directory, regular, link, char = 0o040755, 0o100755, 0o120777, 0o020600
    entries = [("bin", directory, b"", 0, 0), ("dev", directory, b"", 0, 0), ("proc", directory, b"", 0, 0),
               ("sys", directory, b"", 0, 0), ("dev/console", char, b"", 5, 1),
               ("bin/busybox", regular, busybox, 0, 0), ("init", regular, INIT.encode(), 0, 0)]
    entries += [(f"bin/{applet}", link, b"busybox", 0, 0) for applet in APPLETS]
    archive = gzip.compress(cpio_newc(entries), compresslevel=6, mtime=0)

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    initrd = out / "initrd.gz"
    if not initrd.is_file() or initrd.read_bytes() != archive:
        tmp = out / "initrd.gz.tmp"
        tmp.write_bytes(archive)
        tmp.replace(initrd)
    vmlinuz = out / "vmlinuz"
    if not vmlinuz.is_file() or vmlinuz.read_bytes() != kernels[0].read_bytes():
        shutil.copyfile(kernels[0], out / "vmlinuz.tmp")
        (out / "vmlinuz.tmp").replace(vmlinuz)
    print(f"linux-initramfs: {initrd} ({len(archive)} bytes), {vmlinuz} ({kernels[0].name})")
    return 0


if __name__ == "__main__":
    sys.exit(main())

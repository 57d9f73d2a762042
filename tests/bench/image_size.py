#!/usr/bin/env python3
"""The image's size, and its size without the package block.

    tests/bench/image_size.py IMAGE BLOCK [DEBUG]

IMAGE is the built image (build/TouchUpdate.efi), BLOCK the package block
touchfw embed wrote into it (build/package/TouchPackage.block), DEBUG the
image's ELF with symbols (optional; its gTouchPackageBlock is checked against
where the block was found). The sections come from objdump -h; the block is
found by its bytes, which must lie once, whole, inside one section.
"""

import re
import subprocess
import sys

TARGET = 24 * 1024   # code and data outside the block: less than this
BLOCK_SYMBOL = "gTouchPackageBlock"


def sections(image):
    out = subprocess.run(["objdump", "-h", image], check=True, capture_output=True, text=True).stdout
    found = []
    for m in re.finditer(r"^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+2\*\*\d+", out, re.M):
        found.append({"name": m[1], "size": int(m[2], 16), "vma": int(m[3], 16), "offset": int(m[4], 16)})
    if not found:
        sys.exit(f"image_size: objdump -h lists no section in {image}")
    return found


def symbol(debug, name):
    out = subprocess.run(["nm", "-S", debug], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[3] == name:
            return int(fields[0], 16), int(fields[1], 16)
    return None


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    image_path, block_path = sys.argv[1], sys.argv[2]
    image = open(image_path, "rb").read()
    block = open(block_path, "rb").read()

    at = image.find(block)
    if at < 0 or image.find(block, at + 1) >= 0:
        sys.exit(f"image_size: the block {block_path} is not in {image_path} exactly once")
    secs = sections(image_path)
    home = [s for s in secs if s["offset"] <= at and at + len(block) <= s["offset"] + s["size"]]
    if len(home) != 1:
        sys.exit("image_size: the block does not lie inside one section")
    home = home[0]
    block_vma = home["vma"] + at - home["offset"]

    checked = ""
    if len(sys.argv) == 4:
        found = symbol(sys.argv[3], BLOCK_SYMBOL)
        if found != (block_vma, len(block)):
            sys.exit(f"image_size: {BLOCK_SYMBOL} in {sys.argv[3]} is {found}, the block was found at "
                     f"{block_vma:#x}, {len(block)} bytes")
        checked = f", where {BLOCK_SYMBOL} lies"

    loaded = sum(s["size"] for s in secs)
    headers = min(s["offset"] for s in secs)
    end = max(s["offset"] + s["size"] for s in secs)
    outside = loaded - len(block)

    print(f"{image_path}: {len(image):,} bytes")
    print(f"  {'section':<10} {'bytes':>9}")
    for s in secs:
        note = f"  holds the package block: {len(block):,} bytes at {block_vma:#x}{checked}" if s is home else ""
        print(f"  {s['name']:<10} {s['size']:>9,}{note}")
    print(f"  {'headers':<10} {headers:>9,}  (before the first section)")
    print(f"  {'after':<10} {len(image) - end:>9,}  (after the last section: the signature)")
    print(f"  the image without the block: {len(image) - len(block):,} bytes")
    print(f"  its code and data outside the block (the sections less the block): {outside:,} bytes "
          f"= {outside / 1024:.1f} KiB")
    met = outside < TARGET
    print(f"\nfigure image: {len(image):,} bytes, {len(image) - len(block):,} without the block; code and data "
          f"outside the block {outside / 1024:.1f} KiB (target under {TARGET // 1024} KiB): {'met' if met else 'MISSED'}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())

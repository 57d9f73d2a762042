#!/usr/bin/env python3
"""Writes the binary sources of the small packages: two short firmware frame
streams and a THQA blob. Reproducible (fixed seeds, a PRNG of its own), and
valid for the simulated bootloader (README, "Frames the simulated bootloader
takes"):

  frame = 2 length bytes (big-endian), then the data: a payload and a
          CRC-16/CCITT-FALSE (big-endian) of the payload
  frame 0's payload starts with 0x54 0x46, the firmware's version byte, its
          build byte and the number of frames (16 bits, big-endian)

    generate-sources.py OUT_DIR

fw-only.frames  4 frames of 22 data bytes, firmware 0x21 build 0x01
all.frames      3 frames of 22 data bytes, firmware 0x22 build 0x02
thqa.bin        the 5 header bytes, then a 16-byte body
"""
import importlib.util
import os
import sys

# The PRNG and the CRC are the reference package's own.
_spec = importlib.util.spec_from_file_location(
    "reference_sources", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reference", "generate-sources.py"))
_reference = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_reference)
XorShift32 = _reference.XorShift32
crc16 = _reference.crc16

FRAME_DATA = 22
THQA_HEADER = bytes([0x84, 0x50, 0x03, 0x01, 0x05])
THQA_BODY = 16


def firmware(rng, frames, version, build):
    stream = bytearray()
    for index in range(frames):
        payload = bytearray(rng.bytes(FRAME_DATA - 2))
        if index == 0:
            payload[0:6] = bytes([0x54, 0x46, version, build]) + frames.to_bytes(2, "big")
        data = bytes(payload) + crc16(payload).to_bytes(2, "big")
        stream += FRAME_DATA.to_bytes(2, "big") + data
    return bytes(stream)


def main():
    out = sys.argv[1]
    assert crc16(b"123456789") == 0x29B1
    with open(f"{out}/fw-only.frames", "wb") as f:
        f.write(firmware(XorShift32(0x51A11F00), 4, 0x21, 0x01))
    with open(f"{out}/all.frames", "wb") as f:
        f.write(firmware(XorShift32(0x51A11A11), 3, 0x22, 0x02))
    with open(f"{out}/thqa.bin", "wb") as f:
        f.write(THQA_HEADER + XorShift32(0x7B10B7B1).bytes(THQA_BODY))


if __name__ == "__main__":
    main()

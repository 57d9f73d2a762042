#!/usr/bin/env python3
"""Writes the binary sources of the reference package: the firmware frame
stream and the THQA blob. Synthetic and reproducible (a fixed seed, a PRNG of
its own), and valid for the simulated bootloader (sim/FirmwareFrame.h):

  frame data = payload, then a CRC-16/CCITT-FALSE (big-endian) of the payload
  frame 0's payload starts with 0x54 0x46, the firmware's version byte, its
  build byte and the number of frames (16 bits, big-endian)

    generate-sources.py OUT_DIR
"""
import sys

FRAMES = 834
MIN_DATA, MAX_DATA = 18, 274          # data bytes per frame
FIRMWARE_VERSION, FIRMWARE_BUILD = 0x20, 0xAD
THQA_HEADER = bytes([0x84, 0x50, 0x03, 0x01, 0x05])
THQA_BODY = 256


class XorShift32:
    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def next(self):
        x = self.state
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.state = x
        return x

    def bytes(self, count):
        return bytes(self.next() & 0xFF for _ in range(count))


def crc16(data, crc=0xFFFF):
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def firmware(rng):
    lengths = [MIN_DATA + rng.next() % (MAX_DATA - MIN_DATA + 1) for _ in range(FRAMES)]
    # Both bounds occur.
    lengths[1], lengths[2] = MIN_DATA, MAX_DATA
    stream = bytearray()
    for index, length in enumerate(lengths):
        payload = bytearray(rng.bytes(length - 2))
        if index == 0:
            payload[0:6] = bytes([0x54, 0x46, FIRMWARE_VERSION, FIRMWARE_BUILD]) + FRAMES.to_bytes(2, "big")
        data = bytes(payload) + crc16(payload).to_bytes(2, "big")
        stream += length.to_bytes(2, "big") + data
    return bytes(stream)


def main():
    out = sys.argv[1]
    assert crc16(b"123456789") == 0x29B1
    with open(f"{out}/firmware.frames", "wb") as f:
        f.write(firmware(XorShift32(0x5EED1234)))
    with open(f"{out}/thqa.bin", "wb") as f:
        f.write(THQA_HEADER + XorShift32(0x7A0A7A0A).bytes(THQA_BODY))


if __name__ == "__main__":
    main()

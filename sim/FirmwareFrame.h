/** @file
  What the simulated bootloader takes as a valid firmware, and what the tools
  that make reference firmware write:

  - every frame's data ends with a CRC-16/CCITT-FALSE (polynomial 0x1021,
    initial 0xFFFF, no reflection, no final XOR), big-endian, of the data
    bytes before it;
  - the first frame's data begins with a 6-byte header: 0x54 0x46, the new
    firmware's version byte, its build byte, and the number of frames of the
    whole firmware (16 bits, big-endian);
  - after that many valid frames the firmware is complete.

  Freestanding; constexpr so that host tools can use it too.
**/

#ifndef TOUCH_SIM_FIRMWARE_FRAME_H_
#define TOUCH_SIM_FIRMWARE_FRAME_H_

#include <Base.h>

namespace TouchSim {

constexpr UINT8  kFirmwareMagic0       = 0x54;
constexpr UINT8  kFirmwareMagic1       = 0x46;
constexpr UINTN  kFirmwareHeaderBytes  = 6;
constexpr UINTN  kFrameCrcBytes        = 2;

constexpr UINT16
FrameCrc16 (
  const UINT8  *Data,
  UINTN        Length
  )
{
  UINT16  Crc = 0xFFFF;

  for (UINTN Index = 0; Index < Length; Index++) {
    Crc = (UINT16)(Crc ^ (Data[Index] << 8));
    for (int Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc & 0x8000) ? (UINT16)((Crc << 1) ^ 0x1021) : (UINT16)(Crc << 1);
    }
  }

  return Crc;
}

/// TRUE when the frame's data ends with the CRC of the bytes before it.
constexpr BOOLEAN
FrameCrcValid (
  const UINT8  *Data,
  UINTN        Length
  )
{
  if (Length < kFrameCrcBytes + 1) {
    return FALSE;
  }

  const UINT16  Crc = FrameCrc16 (Data, Length - kFrameCrcBytes);
  return (Data[Length - 2] == (Crc >> 8)) && (Data[Length - 1] == (Crc & 0xFF));
}

/// TRUE when the frame's data begins a firmware (and fits its header).
constexpr BOOLEAN
FrameStartsFirmware (
  const UINT8  *Data,
  UINTN        Length
  )
{
  return (Length >= kFirmwareHeaderBytes + kFrameCrcBytes) &&
         (Data[0] == kFirmwareMagic0) && (Data[1] == kFirmwareMagic1);
}

}  // namespace TouchSim

#endif

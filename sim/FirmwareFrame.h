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

/// The CRC's tables, four bytes at a time instead of a bit at a time: the
/// bootloader checks every byte of a firmware, and a bit at a time that check
/// cost more than the rest of a simulated update. Entry[K][V] is what byte V
/// followed by K zero bytes adds to the CRC.
struct FRAME_CRC_TABLES {
  UINT16    Entry[4][256];
};

constexpr FRAME_CRC_TABLES
MakeFrameCrcTables (
  )
{
  FRAME_CRC_TABLES  Tables {};

  for (UINTN Value = 0; Value < 256; Value++) {
    UINT16  Crc = (UINT16)(Value << 8);
    for (int Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc & 0x8000) ? (UINT16)((Crc << 1) ^ 0x1021) : (UINT16)(Crc << 1);
    }

    Tables.Entry[0][Value] = Crc;
  }

  for (UINTN Zeros = 1; Zeros < 4; Zeros++) {
    for (UINTN Value = 0; Value < 256; Value++) {
      const UINT16  Before = Tables.Entry[Zeros - 1][Value];
      Tables.Entry[Zeros][Value] = (UINT16)((Before << 8) ^ Tables.Entry[0][Before >> 8]);
    }
  }

  return Tables;
}

inline constexpr FRAME_CRC_TABLES  kFrameCrcTables = MakeFrameCrcTables ();

constexpr UINT16
FrameCrc16 (
  const UINT8  *Data,
  UINTN        Length
  )
{
  const auto  &T   = kFrameCrcTables.Entry;
  UINT16      Crc  = 0xFFFF;
  UINTN       Index = 0;

  for ( ; Length - Index >= 4; Index += 4) {
    Crc = (UINT16)(T[3][(Crc >> 8) ^ Data[Index]] ^ T[2][(Crc & 0xFF) ^ Data[Index + 1]] ^
                   T[1][Data[Index + 2]] ^ T[0][Data[Index + 3]]);
  }

  for ( ; Index < Length; Index++) {
    Crc = (UINT16)((Crc << 8) ^ T[0][(Crc >> 8) ^ Data[Index]]);
  }

  return Crc;
}

// The check value of CRC-16/CCITT-FALSE, the CRC of the digits 1 to 9: two
// steps of four bytes and one of a byte.
inline constexpr UINT8  kFrameCrcCheckInput[] = { '1', '2', '3', '4', '5', '6', '7', '8', '9' };
static_assert (FrameCrc16 (kFrameCrcCheckInput, sizeof (kFrameCrcCheckInput)) == 0x29B1, "CRC-16/CCITT-FALSE");
static_assert (FrameCrc16 (kFrameCrcCheckInput, 0) == 0xFFFF, "no byte leaves the initial value");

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

/** @file
  What the simulated bootloader takes as a valid firmware frame.

  A frame goes out as 2 bytes of data length L, most significant first, then
  L data bytes:

    data[0..1]      frame index, big-endian, from 0
    data[2..3]      number of frames of the whole firmware, big-endian
    data[4..L-3]    payload; frame 0's payload starts with the new firmware's
                    version byte and build byte
    data[L-2..L-1]  CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, not
                    reflected, no final XOR) over the 2 length bytes and
                    data[0..L-3], big-endian

  Freestanding: constexpr helpers only, no standard library.
**/

#ifndef TOUCH_SIM_FIRMWARE_FORMAT_H_
#define TOUCH_SIM_FIRMWARE_FORMAT_H_

extern "C" {
#include <Base.h>
}

namespace TouchSim {
namespace FirmwareFormat {

constexpr UINT16  kCrcPolynomial = 0x1021;
constexpr UINT16  kCrcInitial    = 0xFFFF;

/// Bytes of the length field in front of the data.
constexpr UINTN  kLengthBytes        = 2;
/// Offsets within the frame data.
constexpr UINTN  kFrameIndexOffset   = 0;
constexpr UINTN  kFrameCountOffset   = 2;
constexpr UINTN  kPayloadOffset      = 4;
/// Bytes of the CRC at the end of the frame data.
constexpr UINTN  kCrcBytes           = 2;
/// Data bytes of a frame with an empty payload.
constexpr UINTN  kMinimumDataLength  = kPayloadOffset + kCrcBytes;
/// Offsets within frame 0's payload.
constexpr UINTN  kVersionOffset      = 0;
constexpr UINTN  kBuildOffset        = 1;

/// Data lengths the reference firmware's frames keep to.
constexpr UINTN  kReferenceMinDataLength = 18;
constexpr UINTN  kReferenceMaxDataLength = 274;

/// Carries the CRC over Length bytes on from Crc.
constexpr UINT16
Crc16 (
  const UINT8  *Data,
  UINTN        Length,
  UINT16       Crc = kCrcInitial
  )
{
  for (UINTN Index = 0; Index < Length; Index++) {
    Crc = (UINT16)(Crc ^ (UINT16)(Data[Index] << 8));
    for (int Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc & 0x8000) ? (UINT16)((Crc << 1) ^ kCrcPolynomial) : (UINT16)(Crc << 1);
    }
  }

  return Crc;
}

constexpr UINT16
ReadBigEndian16 (
  const UINT8  *Bytes
  )
{
  return (UINT16)((Bytes[0] << 8) | Bytes[1]);
}

/// The CRC a frame of Length data bytes must carry: over its length field
/// and all data bytes before the CRC. Length is at least kCrcBytes.
constexpr UINT16
ExpectedFrameCrc (
  const UINT8  *Data,
  UINT16       Length
  )
{
  const UINT8  LengthField[kLengthBytes] = { (UINT8)(Length >> 8), (UINT8)Length };

  return Crc16 (Data, Length - kCrcBytes, Crc16 (LengthField, kLengthBytes));
}

/// True when Data (Length bytes) is frame Index of a firmware of Count frames
/// with a correct CRC.
constexpr BOOLEAN
FrameIsValid (
  const UINT8  *Data,
  UINT16       Length,
  UINT16       Index,
  UINT16       Count
  )
{
  if (Length < kMinimumDataLength) {
    return FALSE;
  }

  return (ReadBigEndian16 (Data + kFrameIndexOffset) == Index)
         && (ReadBigEndian16 (Data + kFrameCountOffset) == Count)
         && (ReadBigEndian16 (Data + Length - kCrcBytes) == ExpectedFrameCrc (Data, Length));
}

namespace Detail {
constexpr UINT8  kCheckString[] = { '1', '2', '3', '4', '5', '6', '7', '8', '9' };
}

static_assert (Crc16 (Detail::kCheckString, sizeof (Detail::kCheckString)) == 0x29B1,
               "CRC-16/CCITT-FALSE check value");

}  // namespace FirmwareFormat
}  // namespace TouchSim

#endif

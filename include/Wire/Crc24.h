/** @file
  The 24-bit checksum of the blob transfer: pairs of bytes taken as 16-bit
  words, first byte low, folded into the sum one at a time. Shared by the
  updater and the simulated blob receiver.
**/

#ifndef WIRE_CRC24_H_
#define WIRE_CRC24_H_

#include <Base.h>

#define CRC24_POLYNOMIAL  0x80001BU
#define CRC24_TOP_BIT     0x01000000U
#define CRC24_MASK        0x00FFFFFFU

/**
  Folds one 16-bit word into the checksum.

  @param[in] Crc   Checksum so far (24 bits).
  @param[in] Low   First byte of the pair.
  @param[in] High  Second byte of the pair.

  @return The new checksum, 24 bits.
**/
static inline UINT32
Crc24Step (
  IN UINT32  Crc,
  IN UINT8   Low,
  IN UINT8   High
  )
{
  UINT32  Result = (Crc << 1) ^ (UINT32)(Low | (High << 8));

  if ((Result & CRC24_TOP_BIT) != 0) {
    Result ^= CRC24_POLYNOMIAL;
  }

  return Result & CRC24_MASK;
}

#endif

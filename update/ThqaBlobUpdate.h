/** @file
  The THQA blob: its bytes sent in frames through the blob report, each
  frame acknowledged by the controller with the running checksum.
**/

#ifndef THQA_BLOB_UPDATE_H_
#define THQA_BLOB_UPDATE_H_

#include <UpdaterCommon.h>
#include <Protocol/PlatformI2cAccess.h>
#include <Wire/ThqaFrame.h>

/// The pause before the first read of a blob frame's acknowledgement and
/// after each "no message" answer, and the reads it gets before the frame is
/// given up.
#define THQA_ACK_DELAY_MS              300
#define THQA_ACK_MAX_READS             90

/**
  The blob transfer's checksum. When Length is odd a zero byte is stored at
  Data[Length] and counted: the buffer must have room for it.

  @param[in]     Crc     Checksum so far.
  @param[in,out] Data    Bytes; Data[Length] receives 0 when Length is odd.
  @param[in]     Length  At least 1.

  @return The new 24-bit checksum.
**/
UINT32
Crc24 (
  IN     UINT32  Crc,
  IN OUT UINT8   *Data,
  IN     UINTN   Length
  );

EFI_STATUS
WriteThqaBlob (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *ThqaStart,
  IN UINT32                        ThqaLength
  );

#endif

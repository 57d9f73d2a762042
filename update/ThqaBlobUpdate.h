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

/**
  Gives the controller the package's THQA blob: the section read whole
  (refused before anything is written), the control byte written to the
  blob object, the blob's bytes sent in frames that each fill the object,
  every frame acknowledged in a message with the running checksum, the
  transfer closed, and bit 7 of the type-43 object's first byte set to say
  the blob is in place (a controller without that object keeps its blob
  unflagged).

  @param[in] I2c         The platform's I2C access protocol.
  @param[in] ThqaStart   First character of the THQA section.
  @param[in] ThqaLength  The section's length, from the package header.

  @retval EFI_SUCCESS             The blob was taken and flagged.
  @retval STATUS_UPDATER_FAILURE  The section is refused, the controller has
                                  no blob object or one too small for a
                                  frame, no message object for the
                                  acknowledgements, a frame was not
                                  acknowledged with the checksum, or the
                                  type-43 byte read back holds another
                                  value.
  @return                         The status of a bus transfer that failed.
**/
EFI_STATUS
WriteThqaBlob (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *ThqaStart,
  IN UINT32                        ThqaLength
  );

#endif

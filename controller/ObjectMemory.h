/** @file
  Reading and writing the controller's object memory through HID reports.
**/

#ifndef OBJECT_MEMORY_H_
#define OBJECT_MEMORY_H_

#include <UpdaterCommon.h>
#include <Protocol/PlatformI2cAccess.h>
#include <Wire/HidObjectReport.h>

/// Answer reads per request before the answer is given up as never ready.
#define OBJECT_ANSWER_MAX_READS      100
/// Answers in a row that carry no byte before a read is given up.
#define OBJECT_READ_MAX_EMPTY_ANSWERS  100

/**
  Fills a request. The buffer is cleared with the boot services' SetMem first.

  @param[out] Request     The request.
  @param[in]  WriteCount  Address bytes plus data bytes.
  @param[in]  ReadCount   Bytes to return; 0 for a write.
  @param[in]  Address     Object-memory address.
  @param[in]  Data        DataLength bytes to write, or NULL.
  @param[in]  DataLength  At most HID_OBJECT_MAX_WRITE.
**/
VOID
BuildObjectRequest (
  OUT HID_OBJECT_REQUEST  *Request,
  IN  UINT8               WriteCount,
  IN  UINT8               ReadCount,
  IN  UINT16              Address,
  IN  CONST UINT8         *Data OPTIONAL,
  IN  UINT8               DataLength
  );

/**
  Reads Length bytes of object memory from Address into Out, at most
  HID_OBJECT_MAX_READ bytes a request; a short answer is followed by a
  request for the bytes it left.

  @retval EFI_SUCCESS             All requests answered (the status of the last answer read).
  @retval STATUS_UPDATER_FAILURE  The change line did not assert, an answer could not be read,
                                  stayed busy, claimed more bytes than were asked for, or
                                  OBJECT_READ_MAX_EMPTY_ANSWERS answers in a row carried none.
**/
EFI_STATUS
ReadObjectMemory (
  IN  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN  UINT16                        Address,
  IN  UINT16                        Length,
  OUT VOID                          *Out
  );

/// Most bytes ReadObjectMemorySettled compares.
#define OBJECT_MEMORY_SETTLED_MAX  16

/**
  Reads Length bytes (at most OBJECT_MEMORY_SETTLED_MAX) at Address for bytes
  the updater writes back or puts on record, so that a byte changed on the
  way is not taken: read twice, and when the two readings disagree, a third
  time. A third reading that agrees with either earlier one is what the
  controller holds (the other reading was changed on the bus). One that
  agrees with neither shows bytes that change on their own (a counter, a
  status the controller keeps): they hold no one value, and the last reading
  is taken.

  @param[out] Steady  Optional: TRUE when two readings agreed.

  @retval EFI_SUCCESS             Out holds the reading taken.
  @retval STATUS_UPDATER_FAILURE  Length is too large.
  @return                         The failing read's status.
**/
EFI_STATUS
ReadObjectMemorySettled (
  IN  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN  UINT16                        Address,
  IN  UINT16                        Length,
  OUT VOID                          *Out,
  OUT BOOLEAN                       *Steady OPTIONAL
  );

/**
  Writes a command to which the controller may give no answer because it
  leaves application mode on it (the restart into its bootloader): written as
  WriteObjectMemory writes, and an answer that cannot be read is no failure
  to report, only a status to return.

  @retval as WriteObjectMemory
**/
EFI_STATUS
WriteObjectCommand (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT16                        Address,
  IN UINT8                         Value
  );

/**
  Writes Length bytes from Data to object memory at Address, at most
  HID_OBJECT_MAX_WRITE bytes a request.

  @retval EFI_SUCCESS             Written (the status of the last answer read).
  @retval STATUS_UPDATER_FAILURE  The change line did not assert after a request.
  @retval others                  Reading an answer failed with that status.
**/
EFI_STATUS
WriteObjectMemory (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT16                        Address,
  IN UINT16                        Length,
  IN CONST VOID                    *Data
  );

#endif

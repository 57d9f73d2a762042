/** @file
  The firmware record: the in-memory copy of the non-volatile variable
  "VR_ESRT" (include/Wire/FirmwareRecord.h), opened once per run, marked
  when a firmware update starts and when the updates have succeeded, and
  released.

  The copy lives in gUpdater.FirmwareRecord (a pool buffer, null while no
  record is open) and gUpdater.FirmwareRecordSize (the number of bytes every
  write gives the variable). The variable services are always called at
  TPL_CALLBACK or below, whatever level the caller holds.
**/

#ifndef FIRMWARE_RECORD_H_
#define FIRMWARE_RECORD_H_

#include <UpdaterCommon.h>
#include <Wire/FirmwareRecord.h>

/**
  Opens the record: reads the variable into a pool buffer, or creates it
  (40 bytes, all zero but LowestSupportedFwVersion = 0x10000000) when the
  variable does not exist yet.

  An existing variable shorter than 40 bytes is held as a whole 40-byte
  record: its bytes keep their offsets and the missing ones are those of a
  newly created record, so the next mark writes a complete entry. A longer
  variable is held and written back whole, the bytes past the entry
  included.

  @retval EFI_SUCCESS            The record is open, or the first
                                 GetVariable returned another non-error
                                 status and no record is open.
  @retval EFI_OUT_OF_RESOURCES   No pool for the record.
  @retval EFI_INVALID_PARAMETER  The variable could not be read into the
                                 buffer.
  @retval other                  An error of the first GetVariable, or of
                                 the SetVariable that creates the variable.
                                 No record is open after any error.
**/
EFI_STATUS
OpenFirmwareRecord (
  VOID
  );

/**
  Marks a firmware update as started: LastAttemptStatus 1 and
  LastAttemptVersion TargetVersion, written to the variable. A failed write
  is ignored: the update goes on. Does nothing when no record is open.

  @param[in] TargetVersion  The package's target version.
**/
VOID
MarkAttempt (
  IN UINT32  TargetVersion
  );

/**
  Tells whether the open record says that a firmware update of
  TargetVersion was started and never marked a success: an earlier run's
  transfer of this package's firmware may have stopped part-way.

  @param[in] TargetVersion  The package's target version.

  @retval TRUE   A record is open and says so.
  @retval FALSE  It does not, or no record is open.
**/
BOOLEAN
AttemptPending (
  IN UINT32  TargetVersion
  );

/**
  Marks the updates as succeeded: LastAttemptStatus 0 and FwVersion
  DeviceVersion, written to the variable.

  @param[in] DeviceVersion  The version the controller reports now.

  @retval EFI_SUCCESS      The record was written.
  @retval EFI_NOT_STARTED  No record is open; nothing was written.
  @retval other            The status of the failed SetVariable.
**/
EFI_STATUS
MarkSuccess (
  IN UINT32  DeviceVersion
  );

/**
  Frees the record's buffer and clears the pointer. Does nothing when no
  record is open, so a second release is harmless.
**/
VOID
ReleaseFirmwareRecord (
  VOID
  );

/**
  Tells on which bus the controller answered the probe in an earlier run
  (the variable "VR_TOUCH_BUS"), when the platform still has as many buses.

  @param[in]  BusCount  SMBus handles the probe sees now.
  @param[out] Bus       The bus kept.

  @retval TRUE   A bus is kept, and was kept with BusCount buses.
  @retval FALSE  None is, or it was kept with another number of buses.
**/
BOOLEAN
RecallControllerBus (
  IN  UINT8  BusCount,
  OUT UINT8  *Bus
  );

/**
  Keeps the bus on which the controller answered the probe, for a later run
  that finds it silent in application mode. The variable is written only
  when it does not hold this bus already; a failed write is ignored.

  @param[in] Bus       BusIndex, where the controller answered.
  @param[in] BusCount  SMBus handles the probe saw.
**/
VOID
RememberControllerBus (
  IN UINT8  Bus,
  IN UINT8  BusCount
  );

#endif

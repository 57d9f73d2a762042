/** @file
  The firmware record variable "VR_ESRT": open (read or create), mark the
  attempt, mark the success, release.
**/

#include "FirmwareRecord.h"
#include <UpdaterState.h>

extern "C" {
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
}

/**
  The record as the updater creates it: all zero but the lowest supported
  version. Also the filler of a variable too short to hold a whole record.
**/
STATIC constexpr EFI_SYSTEM_RESOURCE_ENTRY  mNewRecord = {
  .LowestSupportedFwVersion = FIRMWARE_RECORD_LOWEST_SUPPORTED_VERSION,
};

STATIC
EFI_SYSTEM_RESOURCE_ENTRY *
Record (
  VOID
  )
{
  return (EFI_SYSTEM_RESOURCE_ENTRY *)gUpdater.FirmwareRecord;
}

//
// Task priority around the variable services.
//
// The run holds TPL_NOTIFY so that no firmware event runs inside a bus
// sequence, but UEFI allows GetVariable and SetVariable only up to
// TPL_CALLBACK: a variable driver may wait on its store or on SMM, and a
// firmware that checks stops there. Every variable call of the record is
// therefore made at TPL_CALLBACK when the caller holds a higher level, and
// the caller's level is raised back right after it. A caller at or below
// TPL_CALLBACK keeps its level: it is never lowered further, since that
// would let the caller's own events run. No bus sequence spans a variable
// call, so events that run while the level is lowered cannot split one.
//
// UEFI has no service that reads the current level; RaiseTPL to
// TPL_HIGH_LEVEL (allowed at every level) returns it, and the next RestoreTPL
// goes straight to the level the call is made at.
//

/**
  Moves to the level the variable services are called at.

  @return The caller's level, for LeaveVariableLevel.
**/
STATIC
EFI_TPL
EnterVariableLevel (
  VOID
  )
{
  EFI_TPL  CallerTpl;

  CallerTpl = gBS->RaiseTPL (TPL_HIGH_LEVEL);
  gBS->RestoreTPL ((CallerTpl > TPL_CALLBACK) ? TPL_CALLBACK : CallerTpl);
  return CallerTpl;
}

/**
  Goes back to the caller's level after a variable call.

  @param[in] CallerTpl  What EnterVariableLevel returned.
**/
STATIC
VOID
LeaveVariableLevel (
  IN EFI_TPL  CallerTpl
  )
{
  if (CallerTpl > TPL_CALLBACK) {
    gBS->RaiseTPL (CallerTpl);
  }
}

/**
  GetVariable of the record's name and GUID, no attributes returned.
**/
STATIC
EFI_STATUS
GetRecordVariable (
  IN OUT UINTN  *DataSize,
  OUT    VOID   *Data OPTIONAL
  )
{
  EFI_TPL     CallerTpl;
  EFI_STATUS  Status;

  CallerTpl = EnterVariableLevel ();
  Status    = gRT->GetVariable (
                     const_cast<CHAR16 *>(FIRMWARE_RECORD_NAME),
                     (EFI_GUID *)FixedPcdGetPtr (PcdFirmwareRecordGuid),
                     NULL,
                     DataSize,
                     Data
                     );
  LeaveVariableLevel (CallerTpl);
  return Status;
}

/**
  Writes the open record to the variable: attributes 7, FirmwareRecordSize
  bytes.
**/
STATIC
EFI_STATUS
WriteRecordVariable (
  VOID
  )
{
  EFI_TPL     CallerTpl;
  EFI_STATUS  Status;

  CallerTpl = EnterVariableLevel ();
  Status    = gRT->SetVariable (
                     const_cast<CHAR16 *>(FIRMWARE_RECORD_NAME),
                     (EFI_GUID *)FixedPcdGetPtr (PcdFirmwareRecordGuid),
                     FIRMWARE_RECORD_ATTRIBUTES,
                     gUpdater.FirmwareRecordSize,
                     gUpdater.FirmwareRecord
                     );
  LeaveVariableLevel (CallerTpl);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: record: not written: %r\n", Status));
  }

  return Status;
}

/**
  First run on this machine: a new 40-byte record, written at once.
**/
STATIC
EFI_STATUS
CreateRecord (
  VOID
  )
{
  gUpdater.FirmwareRecordSize = FIRMWARE_RECORD_SIZE;
  gUpdater.FirmwareRecord     = AllocateZeroPool (FIRMWARE_RECORD_SIZE);
  if (gUpdater.FirmwareRecord == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Record ()->LowestSupportedFwVersion = FIRMWARE_RECORD_LOWEST_SUPPORTED_VERSION;
  return WriteRecordVariable ();
}

/**
  Reads the existing variable of ReportedSize bytes into a new buffer.

  The buffer always holds a whole record. A variable shorter than 40 bytes
  would otherwise be written past its buffer by the marks (offsets 20 to
  39); it is widened instead: its bytes keep their offsets, the missing ones
  are those of a newly created record, and FirmwareRecordSize becomes 40, so
  the first mark turns the variable into a complete entry. A variable longer
  than 40 bytes keeps its size: the marks write it back whole, and the bytes
  past the entry are never lost.
**/
STATIC
EFI_STATUS
ReadRecord (
  IN UINTN  ReportedSize
  )
{
  UINTN       Size;
  EFI_STATUS  Status;

  gUpdater.FirmwareRecord = AllocateZeroPool (MAX (ReportedSize, (UINTN)FIRMWARE_RECORD_SIZE));
  if (gUpdater.FirmwareRecord == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Size   = ReportedSize;
  Status = GetRecordVariable (&Size, gUpdater.FirmwareRecord);
  if (EFI_ERROR (Status)) {
    FreePool (gUpdater.FirmwareRecord);
    gUpdater.FirmwareRecord = NULL;
    return EFI_INVALID_PARAMETER;
  }

  if (Size < FIRMWARE_RECORD_SIZE) {
    CopyMem (
      (UINT8 *)gUpdater.FirmwareRecord + Size,
      (CONST UINT8 *)&mNewRecord + Size,
      FIRMWARE_RECORD_SIZE - Size
      );
    Size = FIRMWARE_RECORD_SIZE;
  }

  gUpdater.FirmwareRecordSize = (UINT32)Size;
  TracePoint ();
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
OpenFirmwareRecordSteps (
  VOID
  )
{
  UINTN       Size;
  EFI_STATUS  Status;

  //
  // Ask for the variable's size: no buffer, size 0.
  //
  Size   = 0;
  Status = GetRecordVariable (&Size, NULL);
  if (Status == EFI_NOT_FOUND) {
    //
    // First run: create it.
    //
    Status = CreateRecord ();
    DEBUG ((EFI_ERROR (Status) ? DEBUG_ERROR : DEBUG_INFO, "TouchUpdate: record: created: %r\n", Status));
  } else if (Status == EFI_BUFFER_TOO_SMALL) {
    //
    // It exists: read it.
    //
    gUpdater.FirmwareRecordSize = (UINT32)Size;
    Status                      = ReadRecord (Size);
    DEBUG ((EFI_ERROR (Status) ? DEBUG_ERROR : DEBUG_INFO, "TouchUpdate: record: found, %u bytes: %r\n", (UINT32)Size,
            Status));
  } else {
    DEBUG ((EFI_ERROR (Status) ? DEBUG_ERROR : DEBUG_INFO, "TouchUpdate: record: the size query answered %r\n", Status));
  }

  //
  // Any other status is the result as it stands; a non-error one leaves
  //    no record open.
  //
  if (EFI_ERROR (Status)) {
    //
    // No record is kept after a failure. The buffer is freed once: a
    //    failed read has already freed it and cleared the pointer.
    //
    TracePoint ();
    ReleaseFirmwareRecord ();
  }

  return Status;
}

EFI_STATUS
OpenFirmwareRecord (
  VOID
  )
{
  return RunPhase (UpdatePhaseOpenFirmwareRecord, [&] { return OpenFirmwareRecordSteps (); });
}

BOOLEAN
AttemptPending (
  IN UINT32  TargetVersion
  )
{
  return (Record () != NULL) && (Record ()->LastAttemptStatus == FIRMWARE_RECORD_ATTEMPT_STARTED) &&
         (Record ()->LastAttemptVersion == TargetVersion);
}

STATIC
EFI_STATUS
MarkAttemptSteps (
  IN UINT32  TargetVersion
  )
{
  if (Record () == NULL) {
    return EFI_NOT_STARTED;
  }

  Record ()->LastAttemptStatus  = FIRMWARE_RECORD_ATTEMPT_STARTED;
  Record ()->LastAttemptVersion = TargetVersion;
  return WriteRecordVariable ();
}

VOID
MarkAttempt (
  IN UINT32  TargetVersion
  )
{
  //
  // A record that cannot be written must not stop the update it describes:
  // only the phase sees the write's status.
  //
  (VOID)RunPhase (UpdatePhaseMarkAttempt, [&] { return MarkAttemptSteps (TargetVersion); });
}

STATIC
EFI_STATUS
MarkSuccessSteps (
  IN UINT32  DeviceVersion
  )
{
  if (Record () == NULL) {
    return EFI_NOT_STARTED;
  }

  Record ()->LastAttemptStatus = FIRMWARE_RECORD_ATTEMPT_SUCCEEDED;
  Record ()->FwVersion         = DeviceVersion;
  return WriteRecordVariable ();
}

EFI_STATUS
MarkSuccess (
  IN UINT32  DeviceVersion
  )
{
  return RunPhase (UpdatePhaseMarkSuccess, [&] { return MarkSuccessSteps (DeviceVersion); });
}

VOID
ReleaseFirmwareRecord (
  VOID
  )
{
  if (gUpdater.FirmwareRecord != NULL) {
    FreePool (gUpdater.FirmwareRecord);
  }

  gUpdater.FirmwareRecord = NULL;
}

BOOLEAN
RecallControllerBus (
  IN  UINT8  BusCount,
  OUT UINT8  *Bus
  )
{
  EFI_TPL     CallerTpl;
  EFI_STATUS  Status;
  UINT8       Kept[CONTROLLER_BUS_SIZE];
  UINTN       Size;

  Size      = sizeof (Kept);
  CallerTpl = EnterVariableLevel ();
  Status    = gRT->GetVariable (
                     const_cast<CHAR16 *>(CONTROLLER_BUS_NAME),
                     (EFI_GUID *)FixedPcdGetPtr (PcdFirmwareRecordGuid),
                     NULL,
                     &Size,
                     Kept
                     );
  LeaveVariableLevel (CallerTpl);

  //
  // A bus kept when the platform had another number of buses may name
  // another one now: it is not taken.
  //
  if (EFI_ERROR (Status) || (Size != sizeof (Kept)) || (Kept[1] != BusCount) || (Kept[0] >= BusCount)) {
    return FALSE;
  }

  *Bus = Kept[0];
  return TRUE;
}

VOID
RememberControllerBus (
  IN UINT8  Bus,
  IN UINT8  BusCount
  )
{
  EFI_TPL     CallerTpl;
  UINT8       Kept;
  UINT8       Value[CONTROLLER_BUS_SIZE];

  // Written only when it changes: the store is flash.
  if (RecallControllerBus (BusCount, &Kept) && (Kept == Bus)) {
    return;
  }

  Value[0]  = Bus;
  Value[1]  = BusCount;
  CallerTpl = EnterVariableLevel ();
  (VOID)gRT->SetVariable (
               const_cast<CHAR16 *>(CONTROLLER_BUS_NAME),
               (EFI_GUID *)FixedPcdGetPtr (PcdFirmwareRecordGuid),
               CONTROLLER_BUS_ATTRIBUTES,
               sizeof (Value),
               Value
               );
  LeaveVariableLevel (CallerTpl);
}

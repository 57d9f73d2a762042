/** @file
  The record pass of the QEMU test builds.
**/

#include "RecordProbe.h"
#include <FirmwareRecord.h>
#include <UpdaterState.h>

// Reads the record through gUpdater.FirmwareRecord only after OpenFirmwareRecord succeeds, and
// returns without releasing when that pointer is null. A LastAttemptVersion of 0x10AB0001 gives
// target 0x10AB0002. MarkAttempt's status is dropped, and MarkSuccess's status is returned after
// the release.
EFI_STATUS
RunRecordProbe (
  VOID
  )
{
  EFI_SYSTEM_RESOURCE_ENTRY  *Entry;
  UINT32                     Target;
  EFI_STATUS                 Status;

  Status = OpenFirmwareRecord ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Entry = (EFI_SYSTEM_RESOURCE_ENTRY *)gUpdater.FirmwareRecord;
  if (Entry == NULL) {
    return EFI_NOT_STARTED;
  }

  Target = (Entry->LastAttemptVersion == 0) ? RECORD_PROBE_FIRST_TARGET : Entry->LastAttemptVersion + 1;
  MarkAttempt (Target);
  Status = MarkSuccess (Target);
  ReleaseFirmwareRecord ();
  return Status;
}

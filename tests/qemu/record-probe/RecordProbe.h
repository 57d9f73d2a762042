/** @file
  A pass over the firmware record for the QEMU test build of the record
  (TouchUpdateRecordProbe.inf), which runs it in place of the package: it
  shows the record being created in the firmware's own store on a first boot
  and found on the next. No shipped image contains it.
**/

#ifndef RECORD_PROBE_H_
#define RECORD_PROBE_H_

#include <UpdaterCommon.h>

/// LastAttemptVersion the probe marks on a record that names none yet.
#define RECORD_PROBE_FIRST_TARGET  0x10AB0001

/**
  Opens the record, marks an attempt and a success, and releases it. The
  version marked is RECORD_PROBE_FIRST_TARGET on a new record and one more
  than the record's LastAttemptVersion on a record a previous boot left, so
  that the marks of each boot tell a found record from a re-created one.

  @retval EFI_SUCCESS      The record was opened and both marks written.
  @retval EFI_NOT_STARTED  The variable could be neither read nor created
                           and no record is open.
  @retval other            The status of OpenFirmwareRecord or MarkSuccess.
**/
EFI_STATUS
RunRecordProbe (
  VOID
  );

#endif

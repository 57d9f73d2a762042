/** @file
  The touch controller as a Firmware Management Protocol device: what the
  FmpDeviceLib instance (FmpDevice.cpp) adds to the updater's operations.

  FmpDxe checks a capsule's signature, its payload header and its version
  against the lowest supported version, then hands the payload (a package
  text, as an image carries one) to this library, which reads it through the
  updater's own readers and runs the same update the TouchUpdate image runs.
  A failed update leaves one of the last-attempt status codes of
  Wire/FmpLastAttempt.h, each naming the step that failed; they lie in the
  range FmpDxe gives a device library
  (LAST_ATTEMPT_STATUS_DEVICE_LIBRARY_MIN/MAX_ERROR_CODE_VALUE).
**/

#ifndef TOUCH_FMP_DEVICE_H_
#define TOUCH_FMP_DEVICE_H_

#include <UpdaterCommon.h>
#include <Wire/FmpLastAttempt.h>

/// Where the update's steps lie on the device library's 0 to 100 scale
/// (FmpDxe maps it onto its own, between its checks and its records). The
/// firmware frames take most of it, counted by the FW section's characters
/// sent; the configuration lines follow, counted the same way.
#define TOUCH_FMP_PROGRESS_FIRMWARE_FROM       2
#define TOUCH_FMP_PROGRESS_FIRMWARE_TO         88
#define TOUCH_FMP_PROGRESS_CONFIGURATION_TO    95
#define TOUCH_FMP_PROGRESS_BLOB_TO             97
#define TOUCH_FMP_PROGRESS_RESET               98

/**
  The phase boundaries of the run, as UpdatePhaseLib reports them: the FMP
  device's own instance (UpdatePhaseLibFmp.cpp) hands each one here, where
  they become the progress reported to FmpDxe and the failed step's code.
**/
VOID
TouchFmpPhaseBegin (
  IN UPDATE_PHASE  Phase
  );

VOID
TouchFmpPhaseEnd (
  IN UPDATE_PHASE  Phase,
  IN EFI_STATUS    Status
  );

VOID
TouchFmpPhaseProgress (
  IN UPDATE_PHASE  Phase,
  IN UINTN         Done,
  IN UINTN         Total
  );

/**
  Forgets the controller's version read earlier, so that the next
  FmpDeviceGetVersion reads it from the controller again (the tests use it
  to start over between runs on one machine).
**/
VOID
TouchFmpForgetVersion (
  VOID
  );

#endif

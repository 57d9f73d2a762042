/** @file
  The touch controller as a Firmware Management Protocol device: what the
  FmpDeviceLib instance (FmpDevice.cpp) adds to the updater's operations.

  FmpDxe checks a capsule's signature, its payload header and its version
  against the lowest supported version, then hands the payload (a package
  text, as an image carries one) to this library, which reads it through the
  updater's own readers and runs the same update the TouchUpdate image runs.
  A failed update leaves one of the last-attempt status codes below, each
  naming the step that failed; they lie in the range FmpDxe gives a device
  library (LAST_ATTEMPT_STATUS_DEVICE_LIBRARY_MIN/MAX_ERROR_CODE_VALUE).
**/

#ifndef TOUCH_FMP_DEVICE_H_
#define TOUCH_FMP_DEVICE_H_

#include <UpdaterCommon.h>

/// The package in the capsule is refused by the updater's readers (header,
/// a frame, a line, the blob) or is larger than an image's package block.
#define TOUCH_FMP_LAS_PACKAGE_REFUSED   0x1800
/// The platform has no I2C access protocol: nothing can reach the controller.
#define TOUCH_FMP_LAS_NO_I2C_ACCESS     0x1801
/// The firmware record variable could not be opened or created.
#define TOUCH_FMP_LAS_RECORD_OPEN       0x1802
/// The firmware update failed (bootloader not reached, a frame refused, ...).
#define TOUCH_FMP_LAS_FIRMWARE          0x1803
/// The configuration update failed (a line with no place, not stored, ...).
#define TOUCH_FMP_LAS_CONFIGURATION     0x1804
/// The version could not be read back after the updates.
#define TOUCH_FMP_LAS_VERSION_QUERY     0x1805
/// The success could not be written to the firmware record.
#define TOUCH_FMP_LAS_RECORD_MARK       0x1806
/// The THQA blob transfer failed.
#define TOUCH_FMP_LAS_THQA_BLOB         0x1807
/// Any other failure of the run.
#define TOUCH_FMP_LAS_UPDATE_FAILED     0x1808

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

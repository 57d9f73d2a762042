/** @file
  FmpDeviceLib over the updater's operations: the touch controller as a
  Firmware Management Protocol device (TouchFmpDxe, EDK II's FmpDxe built
  with this library).

  The version is the controller's, composed as the firmware record composes
  it (firmware version, build, configuration version); the image type GUID
  and the lowest supported version are build settings. A capsule's payload is
  a package text: it is read through the updater's readers before anything is
  sent, then the update the TouchUpdate image runs is run over it, reporting
  its progress to FmpDxe, and a failure leaves the failed step's code.
**/

#include "TouchFmpDevice.h"

#include <PackageScan.h>
#include "../app/Run.h"
#include <UpdaterState.h>

extern "C" {
#include <Library/FmpDeviceLib.h>
#include <LastAttemptStatus.h>
#include <Guid/SystemResourceTable.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
}

// Every code, from the first to the last before TOUCH_FMP_LAS_END (a code
// added after the catch-all too), lies in the device library's range.
static_assert (TOUCH_FMP_LAS_FIRST >= LAST_ATTEMPT_STATUS_DEVICE_LIBRARY_MIN_ERROR_CODE_VALUE,
               "the codes lie in the device library's range");
static_assert (TOUCH_FMP_LAS_END - 1 <= LAST_ATTEMPT_STATUS_DEVICE_LIBRARY_MAX_ERROR_CODE_VALUE,
               "the codes lie in the device library's range");

namespace {

/// The controller's version, read once: it changes only when an update of
/// this library's runs, and FmpDxe asks for it at every GetImageInfo after
/// an attempt. A capsule refused before the update starts thus costs no bus
/// transfer at all.
BOOLEAN  mVersionKnown;
UINT32   mVersion;

/// During SetImage: FmpDxe's progress callback, the last value reported,
/// whether the package run has begun, and the step that failed last in it.
EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS  mProgress;
UINTN                                          mReported;
BOOLEAN                                        mPackageRunBegun;
UINT32                                         mFailedStep;
EFI_STATUS                                     mMarkStatus;

/// Reports Completion (0 to 100) when it is past what was reported; the bar
/// never goes back.
VOID
Report (
  IN UINTN  Completion
  )
{
  if ((mProgress == NULL) || (Completion <= mReported)) {
    return;
  }

  mReported = Completion;
  if (EFI_ERROR (mProgress (Completion))) {
    // A callback that fails is not called again; the update goes on.
    mProgress = NULL;
  }
}

/// A step whose failure leaves no code of its own: the run's failure is
/// the step's caller's, or the catch-all's.
#define STEP_WITHOUT_CODE  0

/// The last-attempt code each step of the package run leaves when it is the
/// one that failed the run.
struct STEP_CODE {
  UPDATE_PHASE    Phase;
  UINT32          Code;
};

constexpr STEP_CODE  mStepCodes[] = {
  { UpdatePhaseProbeController,     STEP_WITHOUT_CODE           },
  { UpdatePhaseReadDeviceVersion,   TOUCH_FMP_LAS_VERSION_QUERY },
  { UpdatePhaseRunPackage,          STEP_WITHOUT_CODE           },
  { UpdatePhaseOpenFirmwareRecord,  TOUCH_FMP_LAS_RECORD_OPEN   },
  { UpdatePhaseMarkAttempt,         STEP_WITHOUT_CODE           },
  { UpdatePhaseMarkSuccess,         TOUCH_FMP_LAS_RECORD_MARK   },
  { UpdatePhaseUpdateFirmware,      TOUCH_FMP_LAS_FIRMWARE      },
  { UpdatePhaseUpdateConfiguration, TOUCH_FMP_LAS_CONFIGURATION },
  { UpdatePhaseWriteThqaBlob,       TOUCH_FMP_LAS_THQA_BLOB     },
  { UpdatePhaseSendResetCommand,    STEP_WITHOUT_CODE           },
};

static_assert (UpdatePhaseTableInOrder (mStepCodes), "one code (or none) for each phase, in the order of the phases");

/**
  Reads the controller's version through the run's own first steps (probe,
  I2C access protocol, version query; ReachController), at the run's task
  priority. A controller that does not answer in application mode runs no
  firmware: its version is 0, so that the device stays in the ESRT and a
  capsule can bring it back.
**/
EFI_STATUS
QueryControllerVersion (
  OUT UINT32  *Version
  )
{
  EFI_STATUS  Status;
  EFI_TPL     PreviousTpl;
  BOOLEAN     ControllerAnswered;

  gUpdater    = UPDATER_STATE_AT_LOAD;
  PreviousTpl = gBS->RaiseTPL (FixedPcdGet32 (PcdUpdaterRunTpl));
  Status      = ReachController (TRUE, &ControllerAnswered, Version);
  if (!ControllerAnswered) {
    DEBUG ((DEBUG_INFO, "TouchFmp: no controller answered in application mode: version 0\n"));
    *Version = 0;
    Status   = EFI_SUCCESS;
  } else {
    if (gUpdater.I2c == NULL) {
      Status = EFI_NOT_FOUND;
    }

    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "TouchFmp: the controller's version could not be read: %r\n", Status));
      Status = EFI_DEVICE_ERROR;
    }
  }

  gBS->RestoreTPL (PreviousTpl);
  return Status;
}

}  // namespace

VOID
TouchFmpPhaseBegin (
  IN UPDATE_PHASE  Phase
  )
{
  if (Phase == UpdatePhaseRunPackage) {
    mPackageRunBegun = TRUE;
  } else if (Phase == UpdatePhaseUpdateFirmware) {
    Report (TOUCH_FMP_PROGRESS_FIRMWARE_FROM);
  } else if (Phase == UpdatePhaseSendResetCommand) {
    Report (TOUCH_FMP_PROGRESS_RESET);
  }
}

VOID
TouchFmpPhaseEnd (
  IN UPDATE_PHASE  Phase,
  IN EFI_STATUS    Status
  )
{
  UINT32  Code;

  // The steps nest (every step inside the package run, the probe inside the
  // updates): of the steps that end with an error, the last to end with a
  // code of its own names the failure, its callers without one leave it.
  Code = ((UINTN)Phase < ARRAY_SIZE (mStepCodes)) ? mStepCodes[Phase].Code : STEP_WITHOUT_CODE;
  if (mPackageRunBegun && EFI_ERROR (Status) && (Code != STEP_WITHOUT_CODE)) {
    mFailedStep = Code;
  }

  if (mPackageRunBegun && (Phase == UpdatePhaseMarkSuccess)) {
    mMarkStatus = Status;
  }

  if (!EFI_ERROR (Status)) {
    if (Phase == UpdatePhaseUpdateFirmware) {
      Report (TOUCH_FMP_PROGRESS_FIRMWARE_TO);
    } else if (Phase == UpdatePhaseUpdateConfiguration) {
      Report (TOUCH_FMP_PROGRESS_CONFIGURATION_TO);
    } else if (Phase == UpdatePhaseWriteThqaBlob) {
      Report (TOUCH_FMP_PROGRESS_BLOB_TO);
    }
  }
}

VOID
TouchFmpPhaseProgress (
  IN UPDATE_PHASE  Phase,
  IN UINTN         Done,
  IN UINTN         Total
  )
{
  UINTN  From;
  UINTN  To;

  if (Total == 0) {
    return;
  }

  if (Phase == UpdatePhaseUpdateFirmware) {
    From = TOUCH_FMP_PROGRESS_FIRMWARE_FROM;
    To   = TOUCH_FMP_PROGRESS_FIRMWARE_TO;
  } else if (Phase == UpdatePhaseUpdateConfiguration) {
    From = TOUCH_FMP_PROGRESS_FIRMWARE_TO;
    To   = TOUCH_FMP_PROGRESS_CONFIGURATION_TO;
  } else {
    return;
  }

  Report (From + (To - From) * MIN (Done, Total) / Total);
}

VOID
TouchFmpForgetVersion (
  VOID
  )
{
  mVersionKnown = FALSE;
}

extern "C" {

EFI_STATUS
EFIAPI
RegisterFmpInstaller (
  IN FMP_DEVICE_LIB_REGISTER_FMP_INSTALLER  Function
  )
{
  // FmpDxe installs the protocol on its own image handle.
  (VOID)Function;
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
RegisterFmpUninstaller (
  IN FMP_DEVICE_LIB_REGISTER_FMP_UNINSTALLER  Function
  )
{
  (VOID)Function;
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
FmpDeviceSetContext (
  IN EFI_HANDLE  Handle,
  IN OUT VOID    **Context
  )
{
  // One controller, not managed by a UEFI Driver Model driver.
  (VOID)Handle;
  (VOID)Context;
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
FmpDeviceGetSize (
  OUT UINTN  *Size
  )
{
  if (Size == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // The controller's firmware cannot be read back.
  *Size = 0;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
FmpDeviceGetImageTypeIdGuidPtr (
  OUT EFI_GUID  **Guid
  )
{
  if (Guid == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  *Guid = (EFI_GUID *)FixedPcdGetPtr (PcdTouchFmpImageTypeIdGuid);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
FmpDeviceGetAttributes (
  OUT UINT64  *Supported,
  OUT UINT64  *Setting
  )
{
  if ((Supported == NULL) || (Setting == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // The update resets the controller itself: the system needs no reset.
  *Supported = IMAGE_ATTRIBUTE_IMAGE_UPDATABLE | IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED | IMAGE_ATTRIBUTE_IN_USE;
  *Setting   = *Supported;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
FmpDeviceGetLowestSupportedVersion (
  OUT UINT32  *LowestSupportedVersion
  )
{
  if (LowestSupportedVersion == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  *LowestSupportedVersion = FixedPcdGet32 (PcdTouchFmpLowestSupportedVersion);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
FmpDeviceGetVersion (
  OUT UINT32  *Version
  )
{
  EFI_STATUS  Status;

  if (Version == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (!mVersionKnown) {
    Status = QueryControllerVersion (&mVersion);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    mVersionKnown = TRUE;
  }

  *Version = mVersion;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
FmpDeviceGetVersionString (
  OUT CHAR16  **VersionString
  )
{
  STATIC CONST CHAR8  Digits[] = "0123456789ABCDEF";
  CHAR16               Text[sizeof ("0x12345678")];
  UINT32               Version;
  EFI_STATUS           Status;

  if (VersionString == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  *VersionString = NULL;
  Status         = FmpDeviceGetVersion (&Version);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // As the firmware record and touchfw print it: 0x20AD0304.
  Text[0] = (CHAR16)'0';
  Text[1] = (CHAR16)'x';
  for (UINTN Index = 0; Index < 8; Index++) {
    Text[2 + Index] = (CHAR16)Digits[(Version >> (28 - 4 * Index)) & 0xF];
  }

  Text[10]       = 0;
  *VersionString = (CHAR16 *)AllocateCopyPool (sizeof (Text), Text);
  return (*VersionString == NULL) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
FmpDeviceGetHardwareInstance (
  OUT UINT64  *HardwareInstance
  )
{
  (VOID)HardwareInstance;
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
FmpDeviceGetImage (
  OUT    VOID   *Image,
  IN OUT UINTN  *ImageSize
  )
{
  // The controller gives no firmware back.
  (VOID)Image;
  (VOID)ImageSize;
  return EFI_UNSUPPORTED;
}

/**
  FmpDeviceCheckImageWithStatus, handing back the package's header as read.
**/
STATIC
EFI_STATUS
CheckPackageImage (
  IN  CONST VOID      *Image,
  IN  UINTN           ImageSize,
  OUT UINT32          *ImageUpdatable,
  OUT UINT32          *LastAttemptStatus,
  OUT PACKAGE_HEADER  &Header
  )
{
  PACKAGE_SCAN    Scan;

  if ((ImageUpdatable == NULL) || (LastAttemptStatus == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Image == NULL) {
    *ImageUpdatable    = IMAGE_UPDATABLE_INVALID;
    *LastAttemptStatus = TOUCH_FMP_LAS_PACKAGE_REFUSED;
    return EFI_INVALID_PARAMETER;
  }

  // Every reader the update would use, over the whole package; nothing is sent.
  Scan = ScanPackage ((CONST CHAR8 *)Image, ImageSize, &Header);
  if (Scan != PackageScanAccepted) {
    DEBUG ((DEBUG_ERROR, "TouchFmp: package refused: %a%a%a\n", PackageScanText (Scan),
            (Scan == PackageScanHeaderRefused) ? ": " : "",
            (Scan == PackageScanHeaderRefused) ? PackageRefusalText (Header.Refusal) : ""));
    *ImageUpdatable    = IMAGE_UPDATABLE_INVALID;
    *LastAttemptStatus = TOUCH_FMP_LAS_PACKAGE_REFUSED;
    return EFI_SUCCESS;
  }

  *ImageUpdatable    = IMAGE_UPDATABLE_VALID;
  *LastAttemptStatus = LAST_ATTEMPT_STATUS_SUCCESS;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
FmpDeviceCheckImageWithStatus (
  IN  CONST VOID  *Image,
  IN  UINTN       ImageSize,
  OUT UINT32      *ImageUpdatable,
  OUT UINT32      *LastAttemptStatus
  )
{
  PACKAGE_HEADER  Header;

  return CheckPackageImage (Image, ImageSize, ImageUpdatable, LastAttemptStatus, Header);
}

EFI_STATUS
EFIAPI
FmpDeviceCheckImage (
  IN  CONST VOID  *Image,
  IN  UINTN       ImageSize,
  OUT UINT32      *ImageUpdatable
  )
{
  UINT32  LastAttemptStatus;

  return FmpDeviceCheckImageWithStatus (Image, ImageSize, ImageUpdatable, &LastAttemptStatus);
}

/**
  The bits of the device version a package sets: the high half (firmware
  version and build) with its firmware, the low half (the configuration
  version) with its configuration; every bit for a package that sets neither.
**/
STATIC
UINT32
VersionBytesSet (
  IN CONST PACKAGE_HEADER  &Header
  )
{
  UINT32  Bits;

  Bits  = Header.Fw.Active ? 0xFFFF0000u : 0;
  Bits |= Header.Cfg.Active ? 0x0000FFFFu : 0;
  return (Bits == 0) ? MAX_UINT32 : Bits;
}

EFI_STATUS
EFIAPI
FmpDeviceSetImageWithStatus (
  IN  CONST VOID                                     *Image,
  IN  UINTN                                          ImageSize,
  IN  CONST VOID                                     *VendorCode OPTIONAL,
  IN  EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS  Progress OPTIONAL,
  IN  UINT32                                         CapsuleFwVersion,
  OUT CHAR16                                         **AbortReason,
  OUT UINT32                                         *LastAttemptStatus
  )
{
  EFI_STATUS      Status;
  UINT32          Updatable;
  PACKAGE_HEADER  Header;

  (VOID)VendorCode;
  (VOID)AbortReason;
  if (LastAttemptStatus == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // The package is read whole again: nothing reaches the controller unless
  // every reader takes it.
  Status = CheckPackageImage (Image, ImageSize, &Updatable, LastAttemptStatus, Header);
  if (EFI_ERROR (Status) || (Updatable != IMAGE_UPDATABLE_VALID)) {
    return EFI_ERROR (Status) ? Status : EFI_ABORTED;
  }

  DEBUG ((DEBUG_INFO, "TouchFmp: updating the controller to the capsule's version 0x%08x\n", CapsuleFwVersion));
  mProgress        = Progress;
  mReported        = 0;
  mPackageRunBegun = FALSE;
  mFailedStep      = 0;
  mMarkStatus      = EFI_SUCCESS;
  Report (1);

  // Each update starts from the state the updater has when its image is
  // loaded, as every run of the TouchUpdate image does: nothing the version
  // query or an earlier attempt left (the object table, the probe's answer)
  // is carried into it.
  gUpdater = UPDATER_STATE_AT_LOAD;
  Status   = RunUpdater ((CONST CHAR8 *)Image, ImageSize);

  // Whatever happened, the controller may run another version now.
  mVersionKnown = FALSE;

  // The run ends with the blob's status when a blob follows a success mark
  // that could not be written (the application's fixed step order). The
  // device reports that mark: the ESRT never calls an update a success that
  // the firmware record does not show.
  if (!EFI_ERROR (Status) && EFI_ERROR (mMarkStatus)) {
    Status      = mMarkStatus;
    mFailedStep = TOUCH_FMP_LAS_RECORD_MARK;
  }

  // The capsule names the version the controller will report after it, and
  // an OS updater judges the update by that version: a run that ends without
  // the controller reporting it is a failure. The version is the one the run
  // read last (after the updates; before a blob alone, which does not change
  // it); a blob that follows a failed read ends the run with its own status,
  // so the failed read is caught here too. Only the bytes the package sets
  // are held to the capsule's: the firmware's version and build when it
  // carries firmware, the configuration's two bytes when it carries a
  // configuration; a firmware alone leaves the board's configuration
  // version, whatever the capsule says of it. A blob alone sets none, and is
  // held to the whole version the run began with.
  if (!EFI_ERROR (Status)) {
    UINT32  Compared = VersionBytesSet (Header);
    if (!gUpdater.VersionRead) {
      DEBUG ((DEBUG_ERROR, "TouchFmp: the controller's version was not read after the update\n"));
      Status      = EFI_DEVICE_ERROR;
      mFailedStep = TOUCH_FMP_LAS_VERSION_QUERY;
    } else if (((gUpdater.Version ^ CapsuleFwVersion) & Compared) != 0) {
      DEBUG ((DEBUG_ERROR, "TouchFmp: the controller reports version 0x%08x after the update, the capsule 0x%08x\n",
              gUpdater.Version, CapsuleFwVersion));
      Status      = EFI_INCOMPATIBLE_VERSION;
      mFailedStep = TOUCH_FMP_LAS_VERSION_MISMATCH;
    }
  }
  if (EFI_ERROR (Status)) {
    if (!mPackageRunBegun) {
      *LastAttemptStatus = TOUCH_FMP_LAS_NO_I2C_ACCESS;
    } else if (mFailedStep != 0) {
      *LastAttemptStatus = mFailedStep;
    } else {
      *LastAttemptStatus = TOUCH_FMP_LAS_UPDATE_FAILED;
    }

    DEBUG ((DEBUG_ERROR, "TouchFmp: update failed: %r, last attempt status 0x%x\n", Status, *LastAttemptStatus));
  } else {
    *LastAttemptStatus = LAST_ATTEMPT_STATUS_SUCCESS;
    Report (100);
  }

  mProgress = NULL;
  return Status;
}

EFI_STATUS
EFIAPI
FmpDeviceSetImage (
  IN  CONST VOID                                     *Image,
  IN  UINTN                                          ImageSize,
  IN  CONST VOID                                     *VendorCode OPTIONAL,
  IN  EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS  Progress OPTIONAL,
  IN  UINT32                                         CapsuleFwVersion,
  OUT CHAR16                                         **AbortReason
  )
{
  UINT32  LastAttemptStatus;

  return FmpDeviceSetImageWithStatus (Image, ImageSize, VendorCode, Progress, CapsuleFwVersion, AbortReason,
                                      &LastAttemptStatus);
}

EFI_STATUS
EFIAPI
FmpDeviceLock (
  VOID
  )
{
  // The controller has no lock of its own: once the platform's lock event
  // is signalled, FmpDxe refuses further updates.
  return EFI_SUCCESS;
}

}  // extern "C"

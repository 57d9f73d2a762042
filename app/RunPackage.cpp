/** @file
  The package run driver. The order is fixed: firmware, configuration,
  version query and record, THQA blob, reset. A failed firmware or
  configuration update ends the run at once; a failed version query does not.
**/

#include "RunPackage.h"

#include <Bus.h>
#include <FirmwareRecord.h>
#include <ObjectTable.h>
#include <PackageHeader.h>
#include <UpdaterState.h>
#include <Updates.h>

extern "C" {
#include <Library/DebugLib.h>
}

/**
  Only the THQA blob is enabled: no record, no waits, no reset.
**/
STATIC
EFI_STATUS
RunThqaOnly (
  IN CONST PACKAGE_HEADER  *Header
  )
{
  EFI_STATUS  Status;

  if (!Header->Thqa.Active) {
    return EFI_SUCCESS;
  }

  Status = WriteThqaBlob (gUpdater.I2c, Header->Thqa.Start, Header->Thqa.Length);
  if (!EFI_ERROR (Status)) {
    TracePoint ();
  }

  return Status;
}

/**
  A failed update ends the run. The record stays as the failure left it (an
  attempt on record); its buffer is given back rather than left behind, as
  nothing more is written to it.
**/
STATIC
EFI_STATUS
EndRun (
  IN EFI_STATUS  Status
  )
{
  ReleaseFirmwareRecord ();
  return Status;
}

STATIC
EFI_STATUS
RunPackageSteps (
  IN CONST CHAR8  *Text,
  IN UINTN        TextAreaSize
  )
{
  PACKAGE_HEADER  Header;
  EFI_STATUS      Status;
  UINT32          Version;

  // Header, date, version, lengths; a package that does not fit is refused here.
  if (EFI_ERROR (ReadPackageHeader (Text, TextAreaSize, &Header))) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: package refused: %a\n", PackageRefusalText (Header.Refusal)));
    return STATUS_UPDATER_FAILURE;
  }

  DEBUG ((DEBUG_INFO, "TouchUpdate: package %a, target version 0x%08x: THQA %a, CFG %a, FW %a\n", Header.Date,
          Header.TargetVersion, Header.Thqa.Active ? "on" : "off", Header.Cfg.Active ? "on" : "off",
          Header.Fw.Active ? "on" : "off"));

  // A package with neither firmware nor configuration carries the blob alone.
  if (!Header.Fw.Active && !Header.Cfg.Active) {
    return RunThqaOnly (&Header);
  }

  // The firmware record is opened, or created, before anything reaches the controller.
  Status = OpenFirmwareRecord ();
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: the firmware record could not be opened: %r\n", Status));
    return Status;
  }

  // Where the controller answers is kept for a run that finds it silent.
  if (gUpdater.DeviceFound && (gUpdater.BusCount > 1)) {
    RememberControllerBus (gUpdater.BusIndex, gUpdater.BusCount);
  }

  // The firmware first, then the configuration; either failing ends the run with the attempt on record.
  if (Header.Fw.Active) {
    Status = UpdateFirmware (gUpdater.I2c, Header.Fw.Start, Header.Fw.Length);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "TouchUpdate: firmware update failed: %r\n", Status));
      return EndRun (Status);
    }
  }

  if (Header.Cfg.Active) {
    //
    // A configuration alone changes the controller too: the attempt goes on
    // record first, as the firmware update puts its own, so that a record
    // just created (which says "success") never outlives a failed update.
    //
    if (!Header.Fw.Active) {
      MarkAttempt (gUpdater.TargetVersion);
    }

    Status = UpdateConfiguration (gUpdater.I2c, Header.Cfg.Start, Header.Cfg.Length);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "TouchUpdate: configuration update failed: %r\n", Status));
      return EndRun (Status);
    }
  }

  //
  // The version now running goes on record as a success. A controller that
  // was not found in application mode at the start (it waited in its
  // bootloader) and now runs its new firmware is probed first: its output
  // register comes from the probe.
  //
  if (!gUpdater.DeviceFound) {
    (VOID)ProbeController ();
  }

  Status = ReadDeviceVersion (gUpdater.I2c, &Version);
  if (!EFI_ERROR (Status)) {
    if (gUpdater.FirmwareRecord != NULL) {
      Status = MarkSuccess (Version);
      DEBUG ((EFI_ERROR (Status) ? DEBUG_ERROR : DEBUG_INFO, "TouchUpdate: record: version 0x%08x marked a success: %r\n",
              Version, Status));
      TracePoint ();
      ReleaseFirmwareRecord ();
    }
  } else {
    TracePoint ();
    ReleaseFirmwareRecord ();
  }

  // The THQA blob goes last of the updates; its failure is the run's.
  if (Header.Thqa.Active) {
    EFI_STATUS  ThqaStatus = WriteThqaBlob (gUpdater.I2c, Header.Thqa.Start, Header.Thqa.Length);
    if (EFI_ERROR (ThqaStatus)) {
      DEBUG ((DEBUG_ERROR, "TouchUpdate: THQA blob transfer failed: %r\n", ThqaStatus));
      return ThqaStatus;
    }

    Status = ThqaStatus;
    TracePoint ();
  }

  // The controller is reset into what it now holds, and given time to come back.
  DelayMs (RUN_RESET_DELAY_MS);
  if (SendResetCommand (gUpdater.I2c) != EFI_SUCCESS) {
    DEBUG ((DEBUG_WARN, "TouchUpdate: the reset command was not sent\n"));
    TracePoint ();
  }

  DelayMs (RUN_SETTLE_DELAY_MS);
  return Status;
}

EFI_STATUS
RunPackage (
  IN CONST CHAR8  *Text,
  IN UINTN        TextAreaSize
  )
{
  return RunPhase (UpdatePhaseRunPackage, [&] { return RunPackageSteps (Text, TextAreaSize); });
}

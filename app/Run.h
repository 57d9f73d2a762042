/** @file
  The run sequence of the updater and the steps it hands over to.
**/

#ifndef RUN_H_
#define RUN_H_

#include <UpdaterCommon.h>

/**
  The steps a run begins with, which the FMP device's version query takes
  too: the controller probed in application mode, the platform's I2C access
  protocol located into gUpdater.I2c, and the version read from a controller
  that answered (which leaves its object table loaded). Expects the run's
  task priority.

  A run takes a probe that returned no error as the controller's answer, and
  locates the protocol whatever the probe found: it needs it to look for a
  controller waiting in its bootloader and to run the package. The version
  alone needs the controller found: without it the steps end after the
  probe. A run reports what the probe found (DEBUG); reporting the other
  steps' outcomes is the caller's.

  @param[in]  VersionAlone        TRUE for the version alone, FALSE for a run.
  @param[out] ControllerAnswered  Whether the controller answered the probe.
  @param[out] Version             The controller's version, when it was read.

  @return When the protocol's lookup failed, gUpdater.I2c is null and the
          lookup's status is returned (EFI_SUCCESS for a protocol located
          without an interface); else the version query's status, or
          EFI_SUCCESS when no controller answered and no version was read.
**/
EFI_STATUS
ReachController (
  IN  BOOLEAN  VersionAlone,
  OUT BOOLEAN  *ControllerAnswered,
  OUT UINT32   *Version
  );

/**
  One whole run: set-up, probe, protocol lookup, table load, package run.
  Expects the library globals (gImageHandle, gST, gBS, gRT) to be set.

  @param[in] PackageText      First character of the package text (the image
                              passes its embedded block's).
  @param[in] PackageTextSize  Bytes that may be read from PackageText.

  @return The status of the package run, or the status of LocateProtocol when
          the platform has no I2C access protocol.
**/
EFI_STATUS
RunUpdater (
  IN CONST CHAR8  *PackageText,
  IN UINTN        PackageTextSize
  );

#endif

/** @file
  The run sequence of the updater and the steps it hands over to.
**/

#ifndef RUN_H_
#define RUN_H_

#include <UpdaterCommon.h>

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

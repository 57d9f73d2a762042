/** @file
  The package run driver: reads the package header, runs the updates the
  package enables in their fixed order, keeps the firmware record, and
  resets the controller.
**/

#ifndef RUN_PACKAGE_H_
#define RUN_PACKAGE_H_

#include <UpdaterCommon.h>

/// Pauses around the final reset of the controller.
#define RUN_RESET_DELAY_MS   1000
#define RUN_SETTLE_DELAY_MS  3000

/**
  Runs the package whose text starts at Text: firmware, configuration,
  version query and record, THQA blob, reset. The I2C access protocol is
  gUpdater.I2c.

  @param[in] Text          First character of the package text.
  @param[in] TextAreaSize  Bytes that may be read from Text.

  @retval EFI_SUCCESS             Everything the package enables was applied (or nothing was enabled).
  @retval STATUS_UPDATER_FAILURE  The header could not be read, or the package was refused.
  @return The status of the update that failed, or of the version query or record write.
**/
EFI_STATUS
RunPackage (
  IN CONST CHAR8  *Text,
  IN UINTN        TextAreaSize
  );

#endif

/** @file
  The configuration update: every object cleared, the package's lines written
  into the object memory, read back, then stored by the controller, which
  confirms the store with a message.
**/

#ifndef CONFIGURATION_UPDATE_H_
#define CONFIGURATION_UPDATE_H_

#include <UpdaterCommon.h>
#include <Protocol/PlatformI2cAccess.h>
#include <SectionReaders.h>

/// After the "prepare for a configuration" command, before the objects are cleared.
#define CONFIG_PREPARE_DELAY_MS        100
/// After the lines are written and read back, before the store command: the
/// controller's time to take the new configuration in.
#define CONFIG_STORE_DELAY_MS          5000
/// After the store command, before the first read of its confirmation.
#define CONFIG_CONFIRM_DELAY_MS        2000
/// Message reads before the store's confirmation is given up; only a "no
/// message" answer costs a pause (CONFIG_NO_MESSAGE_PAUSE_MS) before the next.
#define CONFIG_CONFIRM_MAX_READS       500
#define CONFIG_NO_MESSAGE_PAUSE_MS     300
/// After the store's confirmation or its absence, and once more after a
/// confirmed store: the controller settles on the stored configuration.
#define CONFIG_SETTLE_DELAY_MS         1000

EFI_STATUS
UpdateConfiguration (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *CfgStart,
  IN UINT32                        CfgLength
  );

EFI_STATUS
ClearAllObjects (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c
  );

EFI_STATUS
WriteConfigLines (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *CfgStart,
  IN UINT32                        CfgLength
  );

/**
  Reads back every object instance the configuration update wrote and
  compares it with what the package gives: each instance a line filled holds
  the last line written to it, and the first instance of every other object
  holds zeros. The message and command objects are no configuration and are
  not read.

  @retval EFI_SUCCESS             The controller holds the configuration.
  @retval STATUS_UPDATER_FAILURE  An instance differs, or a line has no place.
  @return                         The failing read's status.
**/
EFI_STATUS
VerifyConfiguration (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *CfgStart,
  IN UINT32                        CfgLength
  );

EFI_STATUS
BackupAndWaitReport (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c
  );

#endif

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

/**
  Brings the controller's stored configuration to the package's CFG
  section: the controller found and its object table read afresh, told a
  configuration is coming, every object cleared, the section's lines
  written, read back (with PcdConfigurationReadBack), then the table read
  once more and, when it is the table the lines were placed by, the store
  command sent and its confirmation awaited.

  @param[in] I2c        The platform's I2C access protocol.
  @param[in] CfgStart   First character of the CFG section.
  @param[in] CfgLength  The section's length, from the package header.

  @retval EFI_SUCCESS             The controller confirmed the store.
  @retval STATUS_UPDATER_FAILURE  A line cannot be read or has no place, the
                                  read-back differs, the table changed, or
                                  the store was not confirmed.
  @return                         The status of a bus transfer that failed.
**/
EFI_STATUS
UpdateConfiguration (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *CfgStart,
  IN UINT32                        CfgLength
  );

/**
  Writes zeros over every object of the table the update read, whole (every
  instance), in table order.

  @param[in] I2c  The platform's I2C access protocol.

  @retval EFI_SUCCESS  Every object was written.
  @return              The status of the first write that failed.
**/
EFI_STATUS
ClearAllObjects (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c
  );

/**
  Writes each line of a CFG section to its object instance, at the size the
  controller's table gives the instance (not the line's count). A line that
  cannot be read, or has no object or instance to go to, stops the writes
  before any byte of it is sent.

  @param[in] I2c        The platform's I2C access protocol.
  @param[in] CfgStart   First character of the CFG section.
  @param[in] CfgLength  The section's length.

  @retval EFI_SUCCESS             Every line was written.
  @retval STATUS_UPDATER_FAILURE  A line cannot be read or has no place.
  @return                         The status of the first write that failed.
**/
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

/**
  Reads the object table again, sends the store command to the command
  object and reads messages until the command object's own report
  identifier confirms the store (at most CONFIG_CONFIRM_MAX_READS messages,
  a pause only after "no message"), then gives the controller its settling
  time.

  @param[in] I2c  The platform's I2C access protocol.

  @retval EFI_SUCCESS             The store was confirmed.
  @retval STATUS_UPDATER_FAILURE  No message object to confirm it, or no
                                  confirmation among the messages read.
  @return                         The status of the table load, the store
                                  command or a message read that failed.
**/
EFI_STATUS
BackupAndWaitReport (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c
  );

#endif

/** @file
  The controller's command object (type 6): byte 0 restarts the controller,
  byte 1 drives the configuration's backup. Shared by the updater and the
  simulated controller.
**/

#ifndef WIRE_COMMAND_OBJECT_H_
#define WIRE_COMMAND_OBJECT_H_

#include <Base.h>

/// Byte offsets in the command object.
#define COMMAND_RESET_OFFSET       0
#define COMMAND_BACKUP_OFFSET      1

/// Byte 0: restart in application mode, or into the bootloader.
#define COMMAND_RESET              0x01
#define COMMAND_ENTER_BOOTLOADER   0xA5
/// Byte 1: store the configuration, or prepare for a new one.
#define BACKUP_STORE_CONFIG        0x55
#define BACKUP_PREPARE_CONFIG      0x33

#ifdef __cplusplus
static_assert ((COMMAND_RESET != COMMAND_ENTER_BOOTLOADER) && (BACKUP_STORE_CONFIG != BACKUP_PREPARE_CONFIG),
               "each command its own value");
#endif

#endif

/** @file
  The three updates: firmware through the bootloader, configuration, and the
  THQA blob.
**/

#ifndef UPDATES_H_
#define UPDATES_H_

#include <UpdaterCommon.h>
#include <Protocol/PlatformI2cAccess.h>
#include <SectionReaders.h>
#include <Wire/Bootloader.h>
#include <Wire/ThqaFrame.h>

//
// Firmware.
//
/// Readiness checks of the bootloader before the update gives up, and the pause after each.
#define BOOTLOADER_READY_CHECKS        20
#define BOOTLOADER_READY_PAUSE_MS      50
/// Pause after the restart into the bootloader, before the unlock, and after the last frame.
#define BOOTLOADER_ENTRY_DELAY_MS      2000
#define BOOTLOADER_UNLOCK_DELAY_MS     200
#define BOOTLOADER_RESTART_DELAY_MS    5000
/// Status reads that may say "checking" (0x02) before a frame's check is given up.
#define BOOTLOADER_MAX_CHECKING_READS  100
/// Frames of more data bytes than this draw a trace point.
#define FRAME_TRACE_LENGTH             274

EFI_STATUS
UpdateFirmware (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *FwStart,
  IN UINT32                        FwLength
  );

EFI_STATUS
WaitBootloaderState (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT8                         Address,
  IN UINT8                         State
  );

EFI_STATUS
SendFirmwareFrames (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *Text,
  IN UINT32                        Length,
  IN UINT8                         Address
  );

//
// Configuration.
//
#define CONFIG_PREPARE_DELAY_MS        100
#define CONFIG_STORE_DELAY_MS          5000
#define CONFIG_CONFIRM_DELAY_MS        2000
#define CONFIG_CONFIRM_MAX_READS       500
#define CONFIG_NO_MESSAGE_PAUSE_MS     300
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

//
// THQA blob.
//
/// The pause before each read of a blob frame's acknowledgement, and the reads it gets.
#define THQA_ACK_DELAY_MS              300
#define THQA_ACK_MAX_READS             90

/**
  The blob transfer's checksum. When Length is odd a zero byte is stored at
  Data[Length] and counted: the buffer must have room for it.

  @param[in]     Crc     Checksum so far.
  @param[in,out] Data    Bytes; Data[Length] receives 0 when Length is odd.
  @param[in]     Length  At least 1.

  @return The new 24-bit checksum.
**/
UINT32
Crc24 (
  IN     UINT32  Crc,
  IN OUT UINT8   *Data,
  IN     UINTN   Length
  );

EFI_STATUS
WriteThqaBlob (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *ThqaStart,
  IN UINT32                        ThqaLength
  );

#endif

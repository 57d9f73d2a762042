/** @file
  The firmware update: the controller restarted into its bootloader, unlocked,
  and sent the package's frames one by one, each judged by the bootloader.
**/

#ifndef FIRMWARE_UPDATE_H_
#define FIRMWARE_UPDATE_H_

#include <UpdaterCommon.h>
#include <Protocol/PlatformI2cAccess.h>
#include <SectionReaders.h>
#include <Wire/Bootloader.h>

/// Readiness checks of the bootloader before the update gives up: status
/// reads, each after a zero pair and a pause of BOOTLOADER_READY_PAUSE_MS.
#define BOOTLOADER_READY_CHECKS        20
#define BOOTLOADER_READY_PAUSE_MS      50
/// After the restart command into the bootloader: the time the controller
/// takes to leave its firmware and start its bootloader.
#define BOOTLOADER_ENTRY_DELAY_MS      2000
/// After the unlock command, before the first frame's readiness check.
#define BOOTLOADER_UNLOCK_DELAY_MS     200
/// After the last frame's verdict (and before a transfer is taken up again):
/// the time a new firmware takes to start in application mode.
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

#endif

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
/// How long a bootloader may go on saying "checking" (0x02) before the
/// frame's check is given up: counted in time, not in reads, since a
/// bootloader that keeps its change line asserted while it writes its flash
/// answers every read at once. Ten seconds is far beyond any flash write a
/// frame asks for, and bounds what a bootloader stuck there costs a boot.
#define BOOTLOADER_MAX_CHECKING_MS     10000
/// The pause after each "checking" before the status is read again, for the
/// first BOOTLOADER_CHECKING_SHORT_MS of a check; then CHG_WAIT_INTERVAL_MS.
#define BOOTLOADER_CHECKING_PAUSE_MS   2
#define BOOTLOADER_CHECKING_SHORT_MS   50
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

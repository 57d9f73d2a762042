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

/**
  Brings the controller's firmware to the package's FW section. The attempt
  goes on record first; the controller is restarted into its bootloader (or
  found there, or a transfer an earlier run of this firmware left is taken
  up where the bootloader stands), unlocked, given every frame of the
  section, each judged by the bootloader, and then given its time to start
  the new firmware. With several buses and the controller's own not known,
  nothing is sent.

  @param[in] I2c       The platform's I2C access protocol.
  @param[in] FwStart   First character of the FW section.
  @param[in] FwLength  The section's length, from the package header.

  @retval EFI_SUCCESS             Every frame was accepted and the new
                                  firmware had its time to start; the probe
                                  and the object table are to be made again.
  @retval STATUS_UPDATER_FAILURE  The bus is not known, the bootloader never
                                  asked for its unlock, or a frame was refused
                                  or never judged.
  @return                         The status of a bus transfer that failed.
**/
EFI_STATUS
UpdateFirmware (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *FwStart,
  IN UINT32                        FwLength
  );

/**
  Waits for the change line, then reads the bootloader's status at Address
  and holds it to State: the state bits for BOOTLOADER_WAITING_UNLOCK and
  BOOTLOADER_READY_FOR_FRAME, the whole byte for BOOTLOADER_FRAME_ACCEPTED,
  where "checking" is read again within BOOTLOADER_MAX_CHECKING_MS.

  @param[in] I2c      The platform's I2C access protocol.
  @param[in] Address  The bootloader's 7-bit address.
  @param[in] State    BOOTLOADER_WAITING_UNLOCK, BOOTLOADER_READY_FOR_FRAME
                      or BOOTLOADER_FRAME_ACCEPTED.

  @retval EFI_SUCCESS             The bootloader reports State.
  @retval STATUS_UPDATER_FAILURE  It reports another, the line stayed
                                  released, or its check went on too long.
  @return                         The status of the read that failed.
**/
EFI_STATUS
WaitBootloaderState (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT8                         Address,
  IN UINT8                         State
  );

/**
  Sends the frames of an FW section to an unlocked bootloader, one at a time:
  each once the bootloader is ready for it, each judged before the next.

  @param[in] I2c      The platform's I2C access protocol.
  @param[in] Text     First character of the FW section.
  @param[in] Length   The section's length.
  @param[in] Address  The bootloader's 7-bit address.

  @retval EFI_SUCCESS             Every frame was accepted.
  @retval STATUS_UPDATER_FAILURE  A frame was refused (after the resends it
                                  is given) or never judged, or
                                  the section's digits do not make a frame.
  @return                         The status of a bus transfer that failed.
**/
EFI_STATUS
SendFirmwareFrames (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *Text,
  IN UINT32                        Length,
  IN UINT8                         Address
  );

#endif

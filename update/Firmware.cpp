/** @file
  New controller firmware through its bootloader: the controller is restarted
  into the bootloader (0x26), unlocked, and given the package's frames one by
  one, each checked by the bootloader before the next goes out.
**/

#include "Updates.h"

#include <Bus.h>
#include <FirmwareRecord.h>
#include <ObjectTable.h>
#include <PackageText.h>
#include <UpdaterState.h>

extern "C" {
#include <Library/PcdLib.h>
}

/// Bootloader identities whose first sighting in a run passes a trace point.
STATIC CONST UINT8  mTracedBootloaderIds[] = { 0x14, 0x25, 0x2D, 0x2E, 0x35, 0x39 };

/// Bytes of a status read, and of the frame buffer (length bytes and data).
#define BOOTLOADER_STATUS_BYTES  3
#define FRAME_LENGTH_DIGITS      4
#define FRAME_BUFFER_SIZE        (2 + FRAME_MAX_DATA_LENGTH)

STATIC
VOID
TraceBootloaderIdentity (
  IN UINT8  Identity
  )
{
  for (UINTN Index = 0; Index < sizeof (mTracedBootloaderIds); Index++) {
    if (Identity == mTracedBootloaderIds[Index]) {
      TracePoint ();
      return;
    }
  }
}

EFI_STATUS
WaitBootloaderState (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT8                         Address,
  IN UINT8                         State
  )
{
  EFI_STATUS  Status;
  UINT8       Reply[BOOTLOADER_STATUS_BYTES];
  UINT32      CheckingReads;

  //
  // A bootloader that keeps saying "checking" with its line asserted would
  // hold the update here for ever: give the check a bounded number of reads.
  //
  for (CheckingReads = 0; CheckingReads < BOOTLOADER_MAX_CHECKING_READS; CheckingReads++) {
    if (!gUpdater.SkipChgWaitOnce && !WaitForChg ()) {
      return STATUS_UPDATER_FAILURE;
    }

    gUpdater.SkipChgWaitOnce = 0;

    Status = ControllerI2cRead (I2c, Address, Reply, sizeof (Reply));
    if (EFI_ERROR (Status)) {
      TracePoint ();
      return Status;
    }

    switch (State) {
      case BOOTLOADER_FRAME_ACCEPTED:
        if (Reply[0] == BOOTLOADER_FRAME_CHECKING) {
          continue;
        }

        return (Reply[0] == BOOTLOADER_FRAME_ACCEPTED) ? EFI_SUCCESS : STATUS_UPDATER_FAILURE;

      case BOOTLOADER_READY_FOR_FRAME:
        return ((Reply[0] & BOOTLOADER_STATE_MASK) == BOOTLOADER_READY_FOR_FRAME) ? EFI_SUCCESS : STATUS_UPDATER_FAILURE;

      case BOOTLOADER_WAITING_UNLOCK:
        if (gUpdater.BootloaderIdTraceArmed) {
          TraceBootloaderIdentity (Reply[1]);
          gUpdater.BootloaderIdTraceArmed = 0;
        }

        return ((Reply[0] & BOOTLOADER_STATE_MASK) == BOOTLOADER_WAITING_UNLOCK) ? EFI_SUCCESS : STATUS_UPDATER_FAILURE;

      default:
        return STATUS_UPDATER_FAILURE;
    }
  }

  TracePoint ();
  return STATUS_UPDATER_FAILURE;
}

/**
  Sends one frame (length bytes and data) once the bootloader is ready, and
  waits for its verdict.
**/
STATIC
EFI_STATUS
SendOneFrame (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT8                         Address,
  IN CONST UINT8                   *Frame,
  IN UINT16                        Length
  )
{
  EFI_STATUS  Status;

  Status = WaitBootloaderState (I2c, Address, BOOTLOADER_READY_FOR_FRAME);
  if (!EFI_ERROR (Status)) {
    Status = ControllerI2cWrite (I2c, Address, Frame, Length);
  }

  if (!EFI_ERROR (Status)) {
    Status = WaitBootloaderState (I2c, Address, BOOTLOADER_FRAME_ACCEPTED);
  }

  return Status;
}

EFI_STATUS
SendFirmwareFrames (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *Text,
  IN UINT32                        Length,
  IN UINT8                         Address
  )
{
  UINT8        Frame[FRAME_BUFFER_SIZE];
  CONST CHAR8  *Cursor;
  CONST CHAR8  *End;
  EFI_STATUS   Status;
  UINT16       DataLength;

  Cursor = Text;
  End    = Text + Length;
  Status = EFI_SUCCESS;
  while (Cursor < End) {
    //
    // The frame's digits must lie inside the section: a frame cut by the
    // section's end is never decoded from what follows it, nor sent.
    //
    if ((UINTN)(End - Cursor) < FRAME_LENGTH_DIGITS) {
      TracePoint ();
      Status = STATUS_UPDATER_FAILURE;
      break;
    }

    DataLength = 0;
    for (UINTN Digit = 0; Digit < FRAME_LENGTH_DIGITS; Digit++) {
      DataLength = (UINT16)((DataLength << 4) | HexNibble (*Cursor++));
    }

    if (DataLength == 0) {
      break;
    }

    Frame[0] = (UINT8)(DataLength >> 8);
    Frame[1] = (UINT8)(DataLength & 0xFF);
    if (DataLength > FRAME_TRACE_LENGTH) {
      TracePoint ();
    }

    if (DataLength > FRAME_MAX_DATA_LENGTH) {
      break;
    }

    if ((UINTN)(End - Cursor) < 2 * (UINTN)DataLength) {
      TracePoint ();
      Status = STATUS_UPDATER_FAILURE;
      break;
    }

    for (UINTN Index = 0; Index < DataLength; Index++) {
      Frame[2 + Index] = (UINT8)((HexNibble (Cursor[0]) << 4) | HexNibble (Cursor[1]));
      Cursor          += 2;
    }

    if (2 + (UINTN)DataLength > FRAME_MAX_SENT_BYTES) {
      // Too long to send: skipped, and the result starts over.
      TracePoint ();
      Status = EFI_SUCCESS;
    } else {
      Status = SendOneFrame (I2c, Address, Frame, (UINT16)(2 + DataLength));
      if (EFI_ERROR (Status)) {
        TracePoint ();
        break;
      }
    }

    TracePoint ();
  }

  TracePoint ();
  return Status;
}

EFI_STATUS
UpdateFirmware (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *FwStart,
  IN UINT32                        FwLength
  )
{
  EFI_STATUS   Status;
  UINT8        Probe;
  UINT16       CommandAddress;
  CONST UINT8  Restart = COMMAND_ENTER_BOOTLOADER;
  CONST UINT8  Zeros[2] = { 0, 0 };
  CONST UINT8  Unlock[2] = {
    (UINT8)(FixedPcdGet16 (PcdBootloaderUnlockCommand) >> 8),
    (UINT8)(FixedPcdGet16 (PcdBootloaderUnlockCommand) & 0xFF)
  };
  UINT32       Check;

  // 1. The attempt is on record before the controller is touched.
  MarkAttempt (gUpdater.TargetVersion);

  //
  // 2. A controller that answers at the bootloader address is there already;
  //    otherwise it is restarted into its bootloader through the command
  //    object (a controller without one gets no command: see ObjectTable).
  //
  if (ControllerI2cRead (I2c, CONTROLLER_BOOTLOADER_ADDRESS, &Probe, 1) != EFI_SUCCESS) {
    TracePoint ();
    if (CommandObjectAddress (&CommandAddress)) {
      WriteObjectMemory (I2c, CommandAddress, 1, &Restart);
    }

    DelayMs (BOOTLOADER_ENTRY_DELAY_MS);
  }

  // 3. Wait for it to ask for its unlock command.
  for (Check = 0; Check < BOOTLOADER_READY_CHECKS; Check++) {
    gUpdater.SkipChgWaitOnce = 1;
    if (!EFI_ERROR (WaitBootloaderState (I2c, CONTROLLER_BOOTLOADER_ADDRESS, BOOTLOADER_WAITING_UNLOCK))) {
      TracePoint ();
      break;
    }

    TracePoint ();
    ControllerI2cWrite (I2c, CONTROLLER_BOOTLOADER_ADDRESS, Zeros, sizeof (Zeros));
    DelayMs (BOOTLOADER_READY_PAUSE_MS);
  }

  // 4.
  if (Check == BOOTLOADER_READY_CHECKS) {
    TracePoint ();
    return STATUS_UPDATER_FAILURE;
  }

  // 5.
  if (ChangeLineAsserted ()) {
    TracePoint ();
  }

  // 6.
  DelayMs (BOOTLOADER_UNLOCK_DELAY_MS);
  ControllerI2cWrite (I2c, CONTROLLER_BOOTLOADER_ADDRESS, Unlock, sizeof (Unlock));
  TracePoint ();

  // 7.
  Status = SendFirmwareFrames (I2c, FwStart, FwLength, CONTROLLER_BOOTLOADER_ADDRESS);
  TracePoint ();

  //
  // 8. The new firmware starts; whoever talks to the controller next probes
  //    it and reads its table afresh.
  //
  if (!EFI_ERROR (Status)) {
    DelayMs (BOOTLOADER_RESTART_DELAY_MS);
    gUpdater.TableLoaded = 0;
    gUpdater.DeviceFound = 0;
  }

  return Status;
}

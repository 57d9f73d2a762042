/** @file
  New controller firmware through its bootloader: the controller is restarted
  into the bootloader (0x26), unlocked, and given the package's frames one by
  one, each checked by the bootloader before the next goes out.
**/

#include "FirmwareUpdate.h"

#include <Bus.h>
#include <FirmwareRecord.h>
#include <ObjectTable.h>
#include <SectionReaders.h>
#include <UpdaterState.h>

extern "C" {
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>
}

/// Bootloader identities whose first sighting in a run passes a trace point.
STATIC CONST UINT8  mTracedBootloaderIds[] = { 0x14, 0x25, 0x2D, 0x2E, 0x35, 0x39 };

/// What CheckBootloaderState hands back when no status was read.
#define BOOTLOADER_NO_STATUS     0x100

/// Bytes of a status read.
#define BOOTLOADER_STATUS_BYTES  3

/// What a bootloader status byte says, for messages (a build that prints
/// none leaves it to the linker to drop).
CONST CHAR8 *
BootloaderStatusName (
  IN UINT16  Status
  )
{
  if (Status == BOOTLOADER_NO_STATUS) {
    return "no status read";
  }

  switch (Status) {
    case BOOTLOADER_FRAME_CHECKING: return "checking a frame";
    case BOOTLOADER_FRAME_REJECTED: return "frame rejected";
    case BOOTLOADER_FRAME_ACCEPTED: return "frame accepted";
    default:                        break;
  }

  switch (Status & BOOTLOADER_STATE_MASK) {
    case BOOTLOADER_WAITING_UNLOCK:  return "waiting for its unlock command";
    case BOOTLOADER_READY_FOR_FRAME: return "ready for a frame";
    default:                         return "not a bootloader status";
  }
}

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

/**
  Reads the bootloader's status until it shows State or plainly does not, as
  WaitBootloaderState does, and hands back the last status byte read.

  @param[out] Seen  The status byte of the last successful read, or
                    BOOTLOADER_NO_STATUS when no read succeeded.
**/
STATIC
EFI_STATUS
CheckBootloaderState (
  IN  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN  UINT8                         Address,
  IN  UINT8                         State,
  OUT UINT16                        *Seen
  )
{
  EFI_STATUS  Status;
  UINT8       Reply[BOOTLOADER_STATUS_BYTES];
  UINT32      CheckingMs;
  UINT32      WaitedMs;
  UINT32      Pause;

  //
  // A bootloader that keeps saying "checking" would hold the update here for
  // ever: the check is given up once it has said so for
  // BOOTLOADER_MAX_CHECKING_MS, counting the pauses and the change-line waits.
  //
  // A bootloader that has said "checking" may also release its change line
  // until its verdict is ready: a silent line then only means the check goes
  // on, and the status is read again, within the same bound.
  //
  *Seen      = BOOTLOADER_NO_STATUS;
  CheckingMs = 0;
  for ( ; ; ) {
    if (!gUpdater.SkipChgWaitOnce) {
      if (!WaitForChgTimed (&WaitedMs) && (*Seen != BOOTLOADER_FRAME_CHECKING)) {
        return STATUS_UPDATER_FAILURE;
      }

      CheckingMs += WaitedMs;
    }

    gUpdater.SkipChgWaitOnce = 0;

    Status = ControllerI2cRead (I2c, Address, Reply, sizeof (Reply));
    if (EFI_ERROR (Status)) {
      TracePoint ();
      return Status;
    }

    *Seen = Reply[0];
    switch (State) {
      case BOOTLOADER_FRAME_ACCEPTED:
        if (Reply[0] == BOOTLOADER_FRAME_CHECKING) {
          if (CheckingMs >= BOOTLOADER_MAX_CHECKING_MS) {
            DEBUG ((DEBUG_ERROR, "TouchUpdate: firmware: the bootloader was still checking a frame after %u ms\n", CheckingMs));
            TracePoint ();
            return STATUS_UPDATER_FAILURE;
          }

          // Read again soon at first, then at the change line's own pace.
          Pause       = (CheckingMs < BOOTLOADER_CHECKING_SHORT_MS) ? BOOTLOADER_CHECKING_PAUSE_MS : CHG_WAIT_INTERVAL_MS;
          DelayMs (Pause);
          CheckingMs += Pause;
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
}

EFI_STATUS
WaitBootloaderState (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT8                         Address,
  IN UINT8                         State
  )
{
  UINT16  Seen;

  return CheckBootloaderState (I2c, Address, State, &Seen);
}

/**
  Sends one frame (length bytes and data) once the bootloader is ready, and
  waits for its verdict. A frame the bootloader turns down, or answers with
  no verdict, goes out again up to Resends times, each time only when the
  bootloader says again that it is ready for a frame.
**/
STATIC
EFI_STATUS
SendOneFrame (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT8                         Address,
  IN CONST UINT8                   *Frame,
  IN UINT16                        Length,
  IN UINT32                        Resends,
  IN UINT32                        Number,
  IN BOOLEAN                       FirstAfterUnlock
  )
{
  EFI_STATUS  Status;
  UINT16      Seen;

  for (UINT32 Attempt = 0; ; Attempt++) {
    Status = CheckBootloaderState (I2c, Address, BOOTLOADER_READY_FOR_FRAME, &Seen);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "TouchUpdate: firmware: frame %u%a: bootloader status 0x%02x (%a) where ready for a frame (0x%02x) was awaited: %r\n",
              Number, FirstAfterUnlock ? ", the first after the unlock command" : "", Seen, BootloaderStatusName (Seen),
              BOOTLOADER_READY_FOR_FRAME, Status));
      return Status;
    }

    Status = ControllerI2cWrite (I2c, Address, Frame, Length);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "TouchUpdate: firmware: frame %u not written: %r\n", Number, Status));
      return Status;
    }

    Status = CheckBootloaderState (I2c, Address, BOOTLOADER_FRAME_ACCEPTED, &Seen);
    if (!EFI_ERROR (Status) || (Status != STATUS_UPDATER_FAILURE) || (Attempt == Resends)) {
      if (EFI_ERROR (Status)) {
        DEBUG ((DEBUG_ERROR, "TouchUpdate: firmware: frame %u: bootloader status 0x%02x (%a) where frame accepted (0x%02x) was awaited: %r\n",
                Number, Seen, BootloaderStatusName (Seen), BOOTLOADER_FRAME_ACCEPTED, Status));
      }

      return Status;
    }

    //
    // Only "ready for a frame" lets the frame go out again: after a verdict
    // the bootloader asserts its line for the next status as ever; after none
    // (the line never came) its status is read at once.
    //
    TracePoint ();
    if (Seen == BOOTLOADER_NO_STATUS) {
      gUpdater.SkipChgWaitOnce = 1;
    }
  }
}

/**
  Sends the frames of the FW section. When the transfer is picked up from an
  earlier run (Resumed), the first frame may meet bytes of a frame that run
  left unfinished in the bootloader: the frame's first bytes then complete
  that one, which fails its check, or all of them go to it and no verdict
  comes at all. That first frame is sent again while the bootloader says it
  is ready for a frame, as often as it takes to fill the longest frame the
  bootloader can hold, and once more.
**/
STATIC
EFI_STATUS
SendFrames (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *Text,
  IN UINT32                        Length,
  IN UINT8                         Address,
  IN BOOLEAN                       Resumed
  )
{
  FIRMWARE_FRAME  Frame;
  CONST CHAR8     *Cursor;
  CONST CHAR8     *End;
  EFI_STATUS      Status;
  SECTION_READ    Read;
  UINT32          Resends;
  UINT32          Number;
  UINT32          Sent;

  Number = 0;
  Sent   = 0;
  Cursor = Text;
  End    = Text + Length;
  Status = EFI_SUCCESS;
  for ( ; ; ) {
    Read = ReadFirmwareFrame (&Cursor, End, &Frame);
    Number++;
    if ((Read == SectionEnded) || (Read == SectionZeroLength)) {
      break;
    }

    if (Frame.DataLength > FRAME_TRACE_LENGTH) {
      TracePoint ();
    }

    if (Read == SectionFrameTooLong) {
      break;
    }

    // A frame cut by the section's end is neither decoded nor sent.
    if (Read == SectionItemCut) {
      DEBUG ((DEBUG_ERROR, "TouchUpdate: firmware: frame %u is cut by the FW section's end, %u characters into the section\n",
              Number, (UINT32)(Cursor - Text)));
      TracePoint ();
      Status = STATUS_UPDATER_FAILURE;
      break;
    }

    if (!FrameIsSent (Frame.DataLength)) {
      // Too long to send: skipped, and the result starts over.
      TracePoint ();
      Status = EFI_SUCCESS;
    } else {
      Resends = Resumed ? (UINT32)(FRAME_BUFFER_SIZE / FrameSentBytes (Frame.DataLength) + 1) : 0;
      Status  = SendOneFrame (I2c, Address, Frame.Bytes, (UINT16)FrameSentBytes (Frame.DataLength), Resends, Number,
                              (Sent == 0) && !Resumed);
      Resumed = FALSE;
      if (EFI_ERROR (Status)) {
        TracePoint ();
        break;
      }

      Sent++;
    }

    TracePoint ();
    PhaseProgress (UpdatePhaseUpdateFirmware, (UINTN)(Cursor - Text), Length);
  }

  DEBUG ((DEBUG_INFO, "TouchUpdate: firmware: %u frames sent\n", Sent));
  TracePoint ();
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
  return SendFrames (I2c, Text, Length, Address, FALSE);
}

/**
  Restarts a controller in application mode into its bootloader through its
  command object, and gives the bootloader its time to start. A controller
  without a command object gets no command (see ObjectTable).
**/
STATIC
VOID
RestartIntoBootloader (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c
  )
{
  UINT16       CommandAddress;
  CONST UINT8  Restart = COMMAND_ENTER_BOOTLOADER;

  if (CommandObjectAddress (&CommandAddress)) {
    WriteObjectCommand (I2c, CommandAddress, Restart);
  } else {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: firmware: no command object (type %u): the controller cannot be restarted into its bootloader\n",
            OBJECT_TYPE_COMMAND));
  }

  DelayMs (BOOTLOADER_ENTRY_DELAY_MS);
}

/**
  The readiness checks: up to BOOTLOADER_READY_CHECKS status reads, each
  after a zero pair and a pause, until the bootloader asks for its unlock
  command.

  When the record says an earlier run started this package's firmware and
  never finished it (MayResume), a bootloader that says it is ready for a
  frame was unlocked by that run and its transfer stopped part-way: it gets
  no zero pairs, which it would take as frame bytes, and no second unlock
  (Resumed). Without that evidence every failed check is followed by a zero
  pair, whatever the status said.

  @param[in]  MayResume   An unfinished transfer of this firmware is on record.
  @param[out] Resumed     The bootloader is ready for a frame, not for its unlock.
  @param[out] NoAnswer    A status read went unanswered.

  @retval EFI_SUCCESS             The bootloader is ready.
  @retval STATUS_UPDATER_FAILURE  It never was.
**/
STATIC
EFI_STATUS
AwaitBootloader (
  IN  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN  BOOLEAN                       MayResume,
  OUT BOOLEAN                       *Resumed,
  OUT BOOLEAN                       *NoAnswer
  )
{
  CONST UINT8  Zeros[2] = { 0, 0 };
  EFI_STATUS   Status;
  UINT16       Seen;
  UINT32       CheckingMs;

  Seen       = BOOTLOADER_NO_STATUS;
  *Resumed   = FALSE;
  *NoAnswer  = FALSE;
  CheckingMs = 0;
  for (UINT32 Check = 0; Check < BOOTLOADER_READY_CHECKS; ) {
    gUpdater.SkipChgWaitOnce = 1;
    Status = CheckBootloaderState (I2c, CONTROLLER_BOOTLOADER_ADDRESS, BOOTLOADER_WAITING_UNLOCK, &Seen);
    if (!EFI_ERROR (Status)) {
      TracePoint ();
      return EFI_SUCCESS;
    }

    TracePoint ();
    if (Seen == BOOTLOADER_NO_STATUS) {
      *NoAnswer = TRUE;
    } else if (MayResume && ((Seen & BOOTLOADER_STATE_MASK) == BOOTLOADER_READY_FOR_FRAME)) {
      *Resumed = TRUE;
      return EFI_SUCCESS;
    }

    //
    // A frame's verdict (checking, accepted, turned down) comes from an
    // unlocked bootloader too: it is read again after the pause, with no
    // zero pair, which that bootloader may take as an empty frame.
    //
    if (!MayResume ||
        ((Seen != BOOTLOADER_FRAME_CHECKING) && (Seen != BOOTLOADER_FRAME_ACCEPTED) && (Seen != BOOTLOADER_FRAME_REJECTED)))
    {
      ControllerI2cWrite (I2c, CONTROLLER_BOOTLOADER_ADDRESS, Zeros, sizeof (Zeros));
    }

    DelayMs (BOOTLOADER_READY_PAUSE_MS);

    //
    // Still checking a frame the earlier run sent: the check takes what a
    // flash write takes, and the readiness checks wait for it, within the
    // bound a frame's own check has, before they count again.
    //
    if (MayResume && (Seen == BOOTLOADER_FRAME_CHECKING) && (CheckingMs < BOOTLOADER_MAX_CHECKING_MS)) {
      CheckingMs += BOOTLOADER_READY_PAUSE_MS;
    } else {
      Check++;
    }
  }

  DEBUG ((DEBUG_ERROR, "TouchUpdate: firmware: the bootloader did not ask for its unlock command in %u checks (last: 0x%02x, %a)\n",
          BOOTLOADER_READY_CHECKS, Seen, BootloaderStatusName (Seen)));
  TracePoint ();
  return STATUS_UPDATER_FAILURE;
}

STATIC
EFI_STATUS
UpdateFirmwareSteps (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *FwStart,
  IN UINT32                        FwLength
  )
{
  EFI_STATUS   Status;
  UINT8        Probe;
  CONST UINT8  Unlock[2] = {
    (UINT8)(FixedPcdGet16 (PcdBootloaderUnlockCommand) >> 8),
    (UINT8)(FixedPcdGet16 (PcdBootloaderUnlockCommand) & 0xFF)
  };
  BOOLEAN      Resumed;
  BOOLEAN      NoAnswer;
  BOOLEAN      Answered;
  BOOLEAN      Unfinished;
  BOOLEAN      MayResume;

  //
  // An earlier run that started this firmware and never finished it may
  // have left the bootloader unlocked, part of a frame in it, or the new
  // firmware about to start. Only then is a transfer taken up where the
  // bootloader stands, and only on the controller's own bus.
  //
  Unfinished = AttemptPending (gUpdater.TargetVersion);
  MayResume  = Unfinished && !gUpdater.BusUnknown;

  // The attempt is on record before the controller is touched.
  MarkAttempt (gUpdater.TargetVersion);

  //
  // With several buses, the controller's is the one it answered on, now or
  // in an earlier run: without it, nothing is sent anywhere, since whatever
  // answers at the bootloader address on some bus may be another device.
  //
  if (gUpdater.BusUnknown) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: firmware: the controller's bus is not known: nothing is sent\n"));
    TracePoint ();
    return STATUS_UPDATER_FAILURE;
  }

  //
  // A controller that answers at the bootloader address is there already;
  // otherwise it is restarted into its bootloader.
  //
  Answered = gUpdater.BootloaderFound;
  if (ControllerI2cRead (I2c, CONTROLLER_BOOTLOADER_ADDRESS, &Probe, 1) != EFI_SUCCESS) {
    TracePoint ();
    RestartIntoBootloader (I2c);
  } else {
    Answered = TRUE;
  }

  // Wait for it to ask for its unlock command.
  Status = AwaitBootloader (I2c, MayResume, &Resumed, &NoAnswer);

  //
  // A bootloader that answered and then fell silent has started a firmware:
  // it does so after its last frame, whether or not anyone read the verdict
  // that accepted it, within the time an update gives a new firmware. So
  // may one that never answered in this run, when the probe found nothing
  // either and an unfinished transfer of this firmware is on record: the
  // run began between the bootloader and the new firmware. Found in
  // application mode after that time, the controller is taken from the
  // start once: its table read, restarted into its bootloader, waited for.
  //
  if (EFI_ERROR (Status) && NoAnswer && (Answered || (Unfinished && !gUpdater.DeviceFound))) {
    DelayMs (BOOTLOADER_RESTART_DELAY_MS);
    gUpdater.DeviceFound = 0;
    gUpdater.TableLoaded = 0;
    if (!EFI_ERROR (ProbeController ()) && !EFI_ERROR (LoadObjectTable (I2c))) {
      RestartIntoBootloader (I2c);
      Status = AwaitBootloader (I2c, FALSE, &Resumed, &NoAnswer);
    }
  }

  if (EFI_ERROR (Status)) {
    return STATUS_UPDATER_FAILURE;
  }

  DEBUG ((DEBUG_INFO, "TouchUpdate: firmware: bootloader ready%a\n", Resumed ? ", taking up an unfinished transfer" : ""));
  if (Resumed) {
    //
    // Its status has just been read: the first frame's readiness check
    // reads it again at once rather than wait for a line that stays high.
    //
    gUpdater.SkipChgWaitOnce = 1;
  } else {
    // The line's state before the unlock is only traced.
    if (ChangeLineAsserted ()) {
      TracePoint ();
    }

    DelayMs (BOOTLOADER_UNLOCK_DELAY_MS);
    ControllerI2cWrite (I2c, CONTROLLER_BOOTLOADER_ADDRESS, Unlock, sizeof (Unlock));
    TracePoint ();
  }

  Status = SendFrames (I2c, FwStart, FwLength, CONTROLLER_BOOTLOADER_ADDRESS, Resumed);
  TracePoint ();

  //
  // The new firmware starts; whoever talks to the controller next probes
  // it and reads its table afresh.
  //
  if (!EFI_ERROR (Status)) {
    DelayMs (BOOTLOADER_RESTART_DELAY_MS);
    gUpdater.TableLoaded = 0;
    gUpdater.DeviceFound = 0;
  }

  return Status;
}

EFI_STATUS
UpdateFirmware (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *FwStart,
  IN UINT32                        FwLength
  )
{
  return RunPhase (UpdatePhaseUpdateFirmware, [&] { return UpdateFirmwareSteps (I2c, FwStart, FwLength); });
}

/** @file
  The controller's bootloader at 0x26: status byte, unlock command, frames
  taken in pieces and checked one by one, and the start of a new firmware.
**/

#include "TouchController.h"
#include "FirmwareFrame.h"

#include <Wire/Bootloader.h>

namespace TouchSim {

namespace {

/// Status bytes (byte 0 of a read).
constexpr UINT8  kStatusWaitingUnlock = BOOTLOADER_WAITING_UNLOCK;
constexpr UINT8  kStatusReadyForFrame = BOOTLOADER_READY_FOR_FRAME;
constexpr UINT8  kStatusChecking      = BOOTLOADER_FRAME_CHECKING;
constexpr UINT8  kStatusAccepted      = BOOTLOADER_FRAME_ACCEPTED;
constexpr UINT8  kStatusRejected      = BOOTLOADER_FRAME_REJECTED;
/// Without frame checks, the stream has ended after this long without a frame.
constexpr UINT64  kStreamEndUs = 1000 * 1000;

}  // namespace

VOID
TouchController::Advance (
  UINT64  NowUs
  )
{
  if (mMode != ControllerMode::Bootloader) {
    return;
  }

  if ((mBoot == BootState::Checking) && !Knobs.StuckChecking && (NowUs >= mStateSinceUs + Knobs.FrameCheckUs)) {
    mBoot         = mCheckAccepted ? BootState::Accepted : BootState::Rejected;
    mStatusFresh  = TRUE;
    mStateSinceUs = mStateSinceUs + Knobs.FrameCheckUs;
    if ((mBoot == BootState::Accepted) && LastFrameAccepted ()) {
      SetFirmwareValid (TRUE);
      mLastVerdictUs = mStateSinceUs;
    }
  }

  //
  // After the last frame's verdict the new firmware starts, RestartMs later,
  // whether or not anyone has read the 0x04 that accepted it.
  //
  if (((mBoot == BootState::Restarting) || ((mBoot == BootState::Accepted) && LastFrameAccepted ())) &&
      (NowUs >= mLastVerdictUs + (UINT64)mDevice.RestartMs * 1000))
  {
    mDevice.InfoBlock[INFO_BLOCK_FW_VERSION] = mNewVersion;
    mDevice.InfoBlock[INFO_BLOCK_FW_BUILD] = mNewBuild;
    StartApplication ();
    return;
  }

  // A stream of unchecked frames ends when none comes for a while.
  if ((mDevice.Check == FrameCheck::None) && (mBoot == BootState::ReadyForFrame) && mFirmwareStarted &&
      (NowUs >= mLastFrameUs + kStreamEndUs))
  {
    mNewVersion     = mDevice.BootsVersion;
    mNewBuild       = mDevice.BootsBuild;
    mDevice.InfoBlock[INFO_BLOCK_FW_VERSION] = mNewVersion;
    mDevice.InfoBlock[INFO_BLOCK_FW_BUILD] = mNewBuild;
    SetFirmwareValid (TRUE);
    StartApplication ();
  }
}

EFI_STATUS
TouchController::BootloaderRead (
  UINT8   *Buffer,
  UINTN   Length,
  UINT64  NowUs
  )
{
  UINT8  Status = kStatusWaitingUnlock;

  // Reading a status takes it: the line goes high until there is a new one.
  switch (mBoot) {
    case BootState::WaitUnlock:
      Status       = kStatusWaitingUnlock | Knobs.StatusLowBits;
      mStatusFresh = FALSE;
      break;
    case BootState::ReadyForFrame:
      Status       = kStatusReadyForFrame | Knobs.StatusLowBits;
      mStatusFresh = FALSE;
      break;
    case BootState::Checking:
      // Stuck, it keeps the line low and says 0x02 for ever; a bootloader
      // that keeps its line asserted while it checks says 0x02 at once.
      Status       = kStatusChecking;
      mStatusFresh = Knobs.StuckChecking || (mDevice.CheckLine == LineWhileChecking::Asserted);
      break;
    case BootState::Accepted:
      // Then the next frame, or the new firmware once it is complete.
      Status = kStatusAccepted;
      if (LastFrameAccepted ()) {
        mBoot        = BootState::Restarting;
        mStatusFresh = FALSE;
      } else {
        VerdictTaken (NowUs);
      }

      break;
    case BootState::Rejected:
      Status = kStatusRejected;
      VerdictTaken (NowUs);
      break;
    case BootState::Restarting:
      // The bootloader has handed over and no longer answers.
      return EFI_DEVICE_ERROR;
  }

  if (Length > 0) {
    Buffer[0] = Status;
  }

  if (Length > 1) {
    Buffer[1] = Knobs.Identity;
  }

  return EFI_SUCCESS;
}

VOID
TouchController::BootloaderWrite (
  const UINT8  *Buffer,
  UINTN        Length,
  UINT64       NowUs
  )
{
  if (mBoot == BootState::WaitUnlock) {
    // Only the unlock command moves it on; the zero pair and anything else
    // are taken in and ignored.
    if ((Length == 2) && (Buffer[0] == mDevice.UnlockCommand[0]) && (Buffer[1] == mDevice.UnlockCommand[1])) {
      mBoot              = BootState::ReadyForFrame;
      mStatusFresh       = TRUE;
      mFrameHave         = 0;
      mHeldLength        = 0;
      mFramesSinceUnlock = 0;
    }

    return;
  }

  //
  // A bootloader that keeps its verdict takes the next frame's bytes in
  // that state; they end the verdict.
  //
  if (KeepsVerdict () && (mBoot == BootState::Accepted || mBoot == BootState::Rejected)) {
    mBoot = BootState::ReadyForFrame;
  }

  if (mBoot != BootState::ReadyForFrame) {
    return;
  }

  // An empty pair where a frame would start: taken as an empty frame, or ignored.
  if ((mDevice.ZeroPair == ZeroPairWhenReady::Ignored) && (mFrameHave == 0) && (Length == 2) && (Buffer[0] == 0) && (Buffer[1] == 0)) {
    return;
  }

  //
  // Bytes of a frame whose rest never came: with an intake timeout they are
  // dropped once no byte has come for that long; without one they wait, and
  // the next bytes written are taken as their rest.
  //
  if ((mFrameHave > 0) && (mDevice.PartialFrameTimeoutMs != 0) &&
      (NowUs >= mLastByteUs + (UINT64)mDevice.PartialFrameTimeoutMs * 1000))
  {
    mFrameHave    = 0;
    mFrameTooLong = FALSE;
  }

  mLastByteUs = NowUs;

  // A frame arrives in pieces: 2 bytes of length, most significant first,
  // then that many bytes.
  // The length bytes are taken one by one, then the data up to the frame's
  // end in one go.
  UINTN  Index = 0;
  while (Index < Length) {
    UINTN  Take = 1;
    if (mFrameHave >= BOOTLOADER_FRAME_LENGTH_BYTES) {
      const UINTN  Want = ClaimedFrameBytes ();
      Take = (Length - Index < Want - mFrameHave) ? Length - Index : Want - mFrameHave;
    }

    // What does not fit the frame buffer makes the frame one to reject.
    const UINTN  Room = (mFrameHave < kMaxFrameBytes) ? kMaxFrameBytes - mFrameHave : 0;
    const UINTN  Kept = (Take < Room) ? Take : Room;
    if (Kept < Take) {
      mFrameTooLong = TRUE;
    }

    if (Kept > 0) {
      UINT8        *Into = mFrame + mFrameHave;
      const UINT8  *From = Buffer + Index;
      for (UINTN Byte = 0; Byte < Kept; Byte++) {
        Into[Byte] = From[Byte];
      }
    }

    Index      += Take;
    mFrameHave += Take;

    //
    // A length the bootloader cannot hold is turned down as soon as it is
    // read, unless the bootloader takes in the bytes it claims first.
    //
    if ((mFrameHave == BOOTLOADER_FRAME_LENGTH_BYTES) && !mDevice.TakesOversizeFrames && (ClaimedFrameBytes () > kMaxFrameBytes)) {
      mFrameTooLong = TRUE;
      FrameComplete (NowUs);
      HoldRest (Buffer + Index, Length - Index);
      return;
    }

    if ((mFrameHave >= BOOTLOADER_FRAME_LENGTH_BYTES) && (mFrameHave == ClaimedFrameBytes ())) {
      FrameComplete (NowUs);
      HoldRest (Buffer + Index, Length - Index);
      return;
    }
  }
}

VOID
TouchController::HoldRest (
  const UINT8  *Rest,
  UINTN        Length
  )
{
  //
  // While it checks a frame the bootloader takes no bytes: the rest of the
  // write that completed it is lost, unless this bootloader keeps it as the
  // start of the next frame.
  //
  mHeldLength = 0;
  if (mDevice.Rest != FrameRest::NextFrame) {
    return;
  }

  mHeldLength = (Length < kMaxFrameBytes) ? Length : kMaxFrameBytes;
  for (UINTN Index = 0; Index < mHeldLength; Index++) {
    mHeld[Index] = Rest[Index];
  }
}

VOID
TouchController::VerdictTaken (
  UINT64  NowUs
  )
{
  // A verdict kept stays until the next frame's bytes come.
  if (KeepsVerdict ()) {
    mStatusFresh = TRUE;
    return;
  }

  mBoot        = BootState::ReadyForFrame;
  mStatusFresh = TRUE;
  if (mHeldLength > 0) {
    UINT8  Held[kMaxFrameBytes];
    UINTN  Length = mHeldLength;
    for (UINTN Index = 0; Index < Length; Index++) {
      Held[Index] = mHeld[Index];
    }

    mHeldLength = 0;
    BootloaderWrite (Held, Length, NowUs);
  }
}

BOOLEAN
TouchController::KeepsVerdict (
  ) const
{
  return mDevice.Verdict == VerdictRead::Keeps;
}

BOOLEAN
TouchController::LastFrameAccepted (
  ) const
{
  return mFirmwareStarted && (mDevice.Check == FrameCheck::Firmware) && (mFramesAccepted == mFramesExpected);
}

BOOLEAN
TouchController::FrameAcceptable (
  )
{
  const UINT8  *Data   = mFrame + 2;
  const UINTN  Length  = mFrameHave - 2;

  if (mFrameTooLong || ((Knobs.RejectFrame != 0) && (mFramesReceived == Knobs.RejectFrame))) {
    return FALSE;
  }

  if (mDevice.Check == FrameCheck::None) {
    mFirmwareStarted = TRUE;
    SetFirmwareValid (FALSE);
    return TRUE;
  }

  if (!FrameCrcValid (Data, Length)) {
    return FALSE;
  }

  //
  // A header frame starts a firmware over; a bootloader that takes one only
  // as the first frame after its unlock turns down any other.
  //
  const BOOLEAN  FirstSinceUnlock = (mFramesSinceUnlock == 1);
  if (FrameStartsFirmware (Data, Length) && (mDevice.Header == HeaderFrame::StartOnly) && !FirstSinceUnlock) {
    return FALSE;
  }

  if (FrameStartsFirmware (Data, Length)) {
    // A new firmware: the flash is erased as its first frame is taken.
    mFirmwareStarted = TRUE;
    SetFirmwareValid (FALSE);
    mNewVersion      = Data[2];
    mNewBuild        = Data[3];
    mFramesExpected  = (UINT16)((Data[4] << 8) | Data[5]);
    mFramesAccepted  = 0;
    return mFramesExpected > 0;
  }

  // A frame with no firmware begun, or past the end of one, has no place.
  return mFirmwareStarted && (mFramesAccepted < mFramesExpected);
}

VOID
TouchController::FrameComplete (
  UINT64  NowUs
  )
{
  mFramesReceived++;
  mFramesSinceUnlock++;
  mCheckAccepted = FrameAcceptable ();
  if (mCheckAccepted) {
    mFramesAccepted++;
  }

  mFrameHave    = 0;
  mFrameTooLong = FALSE;
  mLastFrameUs  = NowUs;
  mBoot         = BootState::Checking;
  mStatusFresh  = TRUE;
  mStateSinceUs = NowUs;
  Advance (NowUs);
}

}  // namespace TouchSim

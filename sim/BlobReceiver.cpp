/** @file
  The blob receiver on the type-68 object: a frame is written into the
  object, then a command byte at S - 3 has it taken (1: first frame, 2: a
  later one, 3: the closing frame, which stores the blob). Each is answered
  by a message from the object carrying the running 24-bit checksum of the
  data bytes taken so far in its bytes 2 to 4, lowest first.
**/

#include "TouchController.h"

#include <Wire/Crc24.h>
#include <Wire/ThqaFrame.h>

namespace TouchSim {

namespace {

constexpr UINT8  kBlobFirstFrame   = THQA_COMMAND_FIRST;
constexpr UINT8  kBlobNextFrame    = THQA_COMMAND_NEXT;
constexpr UINT8  kBlobClosingFrame = THQA_COMMAND_CLOSE;
/// Offsets in the object: the frame's data count, and its first data byte.
constexpr UINTN  kBlobCountOffset  = THQA_FRAME_COUNT_OFFSET;
constexpr UINTN  kBlobDataOffset   = THQA_FRAME_DATA_OFFSET;

}  // namespace

VOID
TouchController::BlobCommand (
  UINT8  Value
  )
{
  const OBJECT_DESCRIPTION  *Blob = FindType (kTypeBlob);
  const UINTN               Capacity = Blob->Size - THQA_FRAME_OVERHEAD;
  UINTN                     Count;

  mMemory[Blob->Start + Blob->Size - THQA_FRAME_COMMAND_FROM_END] = 0;
  if ((Value != kBlobFirstFrame) && (Value != kBlobNextFrame) && (Value != kBlobClosingFrame)) {
    return;
  }

  if (Value == kBlobFirstFrame) {
    mBlobLength = 0;
    mBlobCrc    = 0;
  }

  // The closing frame stores the blob; how it is answered is the controller's own.
  if (Value == kBlobClosingFrame) {
    for (UINTN Index = 0; Index < mBlobLength; Index++) {
      mStoredBlob[Index] = mBlob[Index];
    }

    mStoredBlobLength = mBlobLength;
    mBlobTurnedOn     = FALSE;
    FlashChanged ();
    if (mDevice.CloseAck != BlobCloseAck::None) {
      QueueBlobAcknowledgement (mDevice.CloseAck == BlobCloseAck::Checksum);
    }

    return;
  }

  Count = mMemory[Blob->Start + kBlobCountOffset];
  if (Count > Capacity) {
    Count = Capacity;
  }

  const UINT8  *Data = mMemory + Blob->Start + kBlobDataOffset;
  for (UINTN Index = 0; Index < Count; Index += 2) {
    // An odd count is summed with a zero byte after it.
    mBlobCrc = Crc24Step (mBlobCrc, Data[Index], (Index + 1 < Count) ? Data[Index + 1] : 0);
  }

  for (UINTN Index = 0; (Index < Count) && (mBlobLength < kMaxBlobBytes); Index++) {
    mBlob[mBlobLength++] = Data[Index];
  }

  QueueBlobAcknowledgement (TRUE);
}

VOID
TouchController::QueueBlobAcknowledgement (
  BOOLEAN  WithSum
  )
{
  UINT8   Message[kMessageBytes];
  UINT32  Crc = !WithSum ? 0 : Knobs.WrongBlobChecksum ? (mBlobCrc ^ 0x000001) : mBlobCrc;

  for (UINTN Index = 0; Index < kMessageBytes; Index++) {
    Message[Index] = 0;
  }

  Message[0] = ReportIdOf (kTypeBlob);
  Message[THQA_ACK_SUM_OFFSET]     = (UINT8)(Crc & 0xFF);
  Message[THQA_ACK_SUM_OFFSET + 1] = (UINT8)((Crc >> 8) & 0xFF);
  Message[THQA_ACK_SUM_OFFSET + 2] = (UINT8)((Crc >> 16) & 0xFF);
  QueueMessage (Message, sizeof (Message));
}

}  // namespace TouchSim

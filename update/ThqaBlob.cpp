/** @file
  The THQA blob transfer: the blob goes into the controller through its
  type-68 object in frames the size of that object (Wire/ThqaFrame.h), each
  acknowledged by a message carrying the controller's running 24-bit checksum
  of the data bytes taken so far; a closing frame ends it, and bit 7 of the
  type-43 object's first byte is set.
**/

#include "ThqaBlobUpdate.h"

#include <Bus.h>
#include <ObjectTable.h>
#include <SectionReaders.h>
#include <UpdaterState.h>
#include <Wire/Crc24.h>

extern "C" {
#include <Library/DebugLib.h>
#include <Library/BaseMemoryLib.h>
}

UINT32
Crc24 (
  IN     UINT32  Crc,
  IN OUT UINT8   *Data,
  IN     UINTN   Length
  )
{
  if ((Length & 1) != 0) {
    Data[Length] = 0;
    Length++;
  }

  for (UINTN Index = 0; Index < Length; Index += 2) {
    Crc = Crc24Step (Crc, Data[Index], Data[Index + 1]);
  }

  return Crc;
}

/**
  Reads messages until the blob object's acknowledgement comes: the first
  read after THQA_ACK_DELAY_MS, a pause of as long after each "no message",
  at most THQA_ACK_MAX_READS reads.

  @retval EFI_SUCCESS  Acknowledged; Message holds it.
  @retval EFI_TIMEOUT  No acknowledgement (Message holds the last one read).
  @retval others       A read failed.
**/
STATIC
EFI_STATUS
AwaitBlobAcknowledgement (
  IN  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN  CONST OBJECT_ENTRY            *Messages,
  OUT UINT8                         *Message
  )
{
  EFI_STATUS  Status;

  DelayMs (THQA_ACK_DELAY_MS);
  for (UINT32 Reads = 0; Reads < THQA_ACK_MAX_READS; Reads++) {
    Status = ReadMessage (I2c, Messages, Message);
    if (EFI_ERROR (Status)) {
      TracePoint ();
      return Status;
    }

    if (Message[0] == gUpdater.BlobReportId) {
      return Status;
    }

    if (Message[0] == MESSAGE_NONE) {
      DelayMs (THQA_ACK_DELAY_MS);
    }
  }

  return EFI_TIMEOUT;
}

/**
  Awaits the blob object's acknowledgement and checks the sum it carries.
  The controller's sum of what it took must be ours: a mismatch means the
  blob did not arrive as sent, and the transfer ends as a failure.

  @retval EFI_SUCCESS             Acknowledged with Crc.
  @retval EFI_TIMEOUT             No acknowledgement.
  @retval STATUS_UPDATER_FAILURE  Acknowledged with another sum.
  @retval others                  A read failed.
**/
STATIC
EFI_STATUS
AwaitBlobSum (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST OBJECT_ENTRY            *Messages,
  IN UINT32                        Crc
  )
{
  EFI_STATUS  Status;
  UINT8       Message[MESSAGE_BUFFER_SIZE];
  UINT32      Acknowledged;

  Status = AwaitBlobAcknowledgement (I2c, Messages, Message);
  if (Status == EFI_TIMEOUT) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: THQA blob: no acknowledgement from 0x%02x in %u messages (last from 0x%02x)\n",
            gUpdater.BlobReportId, THQA_ACK_MAX_READS, Message[0]));
    TracePoint ();
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  Acknowledged = Message[THQA_ACK_SUM_OFFSET] | ((UINT32)Message[THQA_ACK_SUM_OFFSET + 1] << 8) |
                 ((UINT32)Message[THQA_ACK_SUM_OFFSET + 2] << 16);
  if (Acknowledged != Crc) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: THQA blob: acknowledged with checksum 0x%06x where 0x%06x was sent\n", Acknowledged, Crc));
    TracePoint ();
    return STATUS_UPDATER_FAILURE;
  }

  return EFI_SUCCESS;
}

/// A transfer under way: where its frames go, where they are acknowledged,
/// and the checksum of what was sent so far.
typedef struct {
  PLATFORM_I2C_ACCESS_PROTOCOL    *I2c;
  CONST OBJECT_ENTRY              *Messages;
  UINT16                          Start;            ///< the type-68 object's first byte
  UINT16                          CommandAddress;   ///< its command byte
  UINT16                          Capacity;         ///< data bytes a frame carries
  UINT32                          Crc;
  UINT8                           Frame[THQA_BLOB_BUFFER_SIZE];
} BLOB_TRANSFER;

/**
  Clears the frame and puts the fixed fields and the blob header in it.
**/
STATIC
VOID
PrepareFrame (
  OUT UINT8        *Frame,
  IN  CONST UINT8  *Blob
  )
{
  ZeroMem (Frame, THQA_BLOB_BUFFER_SIZE);
  Frame[THQA_FRAME_CONTROL_OFFSET]                 = THQA_CONTROL;
  Frame[OFFSET_OF (THQA_FRAME_HEAD, DataTypeLow)] = THQA_DATA_TYPE;
  CopyMem (&Frame[THQA_FRAME_DATA_OFFSET], Blob, THQA_HEADER_BYTES);
}

/**
  Writes a frame of Bytes bytes at the object's start, then its command byte.
**/
STATIC
EFI_STATUS
WriteBlobFrame (
  IN BLOB_TRANSFER  *Transfer,
  IN UINT16         Bytes,
  IN UINT8          Command
  )
{
  EFI_STATUS  Status;

  Status = WriteObjectMemory (Transfer->I2c, Transfer->Start, Bytes, Transfer->Frame);
  if (!EFI_ERROR (Status)) {
    Status = WriteObjectMemory (Transfer->I2c, Transfer->CommandAddress, 1, &Command);
  }

  if (EFI_ERROR (Status)) {
    TracePoint ();
  }

  return Status;
}

/**
  Sends the blob's data frames: the first carries the header and the first
  body bytes, each later one the next body bytes, every one acknowledged with
  the checksum of everything sent so far before the next goes out.
**/
STATIC
EFI_STATUS
SendBlobFrames (
  IN BLOB_TRANSFER    *Transfer,
  IN CONST THQA_BLOB  *Blob
  )
{
  EFI_STATUS  Status;
  UINT8       Command;
  UINTN       Pending;
  UINTN       ReadIndex;
  UINTN       Remaining;
  UINTN       Chunk;
  UINT8       *Frame;
  UINT32      Number;

  Number    = 1;
  Frame     = Transfer->Frame;
  Command   = THQA_COMMAND_FIRST;
  Pending   = THQA_HEADER_BYTES;
  ReadIndex = THQA_HEADER_BYTES;
  Remaining = Blob->BodyLength;
  PrepareFrame (Frame, Blob->Bytes);
  for ( ; ; ) {
    Chunk = MIN (Remaining, (UINTN)Transfer->Capacity);
    CopyMem (&Frame[THQA_FRAME_DATA_OFFSET + Pending], &Blob->Bytes[ReadIndex], Chunk - Pending);
    ReadIndex                       += Chunk - Pending;
    Frame[THQA_FRAME_COUNT_OFFSET]   = (UINT8)Chunk;
    Transfer->Crc                    = Crc24 (Transfer->Crc, &Frame[THQA_FRAME_DATA_OFFSET], Chunk);

    Status = WriteBlobFrame (Transfer, (UINT16)(Chunk + THQA_FRAME_DATA_OFFSET), Command);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "TouchUpdate: THQA blob: frame %u not written: %r\n", Number, Status));
      return Status;
    }

    Status = AwaitBlobSum (Transfer->I2c, Transfer->Messages, Transfer->Crc);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Remaining -= Chunk - Pending;
    Pending    = 0;
    Command    = THQA_COMMAND_NEXT;
    if (Remaining == 0) {
      DEBUG ((DEBUG_INFO, "TouchUpdate: THQA blob: %u frames acknowledged\n", Number));
      return EFI_SUCCESS;
    }

    Number++;

    PrepareFrame (Frame, Blob->Bytes);
  }
}

/**
  Sends the closing frame, as the last data frame left the buffer with no
  data counted, and gives the controller its time to answer. How a
  controller answers the close is its own: with the whole blob's sum, with
  other bytes, or not at all. The messages are read as after every frame,
  and only a read that fails ends the transfer.
**/
STATIC
EFI_STATUS
CloseBlobTransfer (
  IN BLOB_TRANSFER  *Transfer
  )
{
  EFI_STATUS  Status;
  UINT8       Message[MESSAGE_BUFFER_SIZE];

  Transfer->Frame[THQA_FRAME_COUNT_OFFSET] = 0;
  Status = WriteBlobFrame (Transfer, (UINT16)(Transfer->Capacity + THQA_FRAME_DATA_OFFSET), THQA_COMMAND_CLOSE);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = AwaitBlobAcknowledgement (Transfer->I2c, Transfer->Messages, Message);
  if (Status == EFI_TIMEOUT) {
    DEBUG ((DEBUG_INFO, "TouchUpdate: THQA blob: the closing frame was not acknowledged in %u messages\n", THQA_ACK_MAX_READS));
    return EFI_SUCCESS;
  }

  return Status;
}

/**
  Writes the type-43 object's first byte as Before gives it, bit 7 set, and
  reads the object's first bytes back: a write that landed elsewhere in the
  object, or with other bits, shows there. Bit 7 is the controller's to act
  on (it may keep it, or clear it once it has turned the blob on), so only
  the other bits are judged; so are bytes the controller changes on its own
  (a count, a status), found by a second reading that disagrees with the
  first: what they read says nothing of the write.

  @param[in] Before  The object's first bytes as they were, Length of them.

  @retval EFI_SUCCESS             The bytes read back as written.
  @retval STATUS_UPDATER_FAILURE  A byte that holds still reads back otherwise.
  @return                         The failing transfer's status.
**/
STATIC
EFI_STATUS
WriteBlobFlag (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT16                        FlagsAddress,
  IN UINT16                        Length,
  IN CONST UINT8                   *Before
  )
{
  EFI_STATUS  Status;
  UINT8       Flag;
  UINT8       Want[OBJECT_MEMORY_SETTLED_MAX];
  UINT8       After[OBJECT_MEMORY_SETTLED_MAX];
  UINT8       Again[OBJECT_MEMORY_SETTLED_MAX];
  BOOLEAN     Differs;

  Flag   = (UINT8)(Before[0] | THQA_FLAGS_DONE_BIT);
  Status = WriteObjectMemory (I2c, FlagsAddress, 1, &Flag);
  if (!EFI_ERROR (Status)) {
    Status = ReadObjectMemory (I2c, FlagsAddress, Length, After);
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  CopyMem (Want, Before, Length);
  Want[0]  &= (UINT8)~THQA_FLAGS_DONE_BIT;
  After[0] &= (UINT8)~THQA_FLAGS_DONE_BIT;
  if (CompareMem (After, Want, Length) == 0) {
    return EFI_SUCCESS;
  }

  Status = ReadObjectMemory (I2c, FlagsAddress, Length, Again);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Again[0] &= (UINT8)~THQA_FLAGS_DONE_BIT;
  Differs   = FALSE;
  for (UINT16 Byte = 0; Byte < Length; Byte++) {
    Differs = Differs || ((After[Byte] == Again[Byte]) && (After[Byte] != Want[Byte]));
  }

  return Differs ? STATUS_UPDATER_FAILURE : EFI_SUCCESS;
}

/**
  Sets the type-43 flag that says a blob is in place. The object's first
  bytes are read until two readings agree (ReadObjectMemorySettled), and that
  first byte, bit 7 set, is written back and read back (WriteBlobFlag). A
  read-back that differs gets the same byte written once more: a write the
  bus changed on its way is put right by it (the byte as it was, never as the
  changed write left it), and a byte the controller counts on its own, that
  moved between the readings, will hardly do so again. A controller without
  the object keeps its blob unflagged.
**/
STATIC
EFI_STATUS
FlagBlobInPlace (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c
  )
{
  EFI_STATUS          Status;
  UINT8               Index;
  CONST OBJECT_ENTRY  *Entry;
  UINT16              Length;
  UINT8               Before[OBJECT_MEMORY_SETTLED_MAX];

  if (!FindObject (OBJECT_TYPE_THQA_FLAGS, &Index)) {
    TracePoint ();
    return EFI_SUCCESS;
  }

  Entry  = &gUpdater.ObjectTable[Index];
  Length = (UINT16)MIN ((UINT32)Entry->SizeMinusOne + 1, (UINT32)OBJECT_MEMORY_SETTLED_MAX);
  ZeroMem (Before, sizeof (Before));
  Status = ReadObjectMemorySettled (I2c, ObjectStart (Entry), Length, Before, NULL);
  if (!EFI_ERROR (Status)) {
    Status = WriteBlobFlag (I2c, ObjectStart (Entry), Length, Before);
    if (Status == STATUS_UPDATER_FAILURE) {
      Status = WriteBlobFlag (I2c, ObjectStart (Entry), Length, Before);
    }
  }

  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: THQA blob: the type-%u flag was not set: %r\n", OBJECT_TYPE_THQA_FLAGS, Status));
    TracePoint ();
  }

  return Status;
}

/**
  Finds where the acknowledgements are read. Without an identifier for them,
  or with a message object too short to carry the identifier and the
  checksum, the blob cannot be transferred.
**/
STATIC
EFI_STATUS
FindAcknowledgements (
  OUT CONST OBJECT_ENTRY  **Messages
  )
{
  UINT8  Index;

  if (gUpdater.BlobReportId == 0) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: THQA blob: the blob object has no report identifier to acknowledge with\n"));
    TracePoint ();
    return STATUS_UPDATER_FAILURE;
  }

  if (!FindObject (OBJECT_TYPE_MESSAGE, &Index) || (gUpdater.ObjectTable[Index].SizeMinusOne < THQA_ACK_MESSAGE_BYTES)) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: THQA blob: no message object (type %u) of %u bytes or more for the acknowledgements\n",
            OBJECT_TYPE_MESSAGE, THQA_ACK_MESSAGE_BYTES + 1));
    TracePoint ();
    return STATUS_UPDATER_FAILURE;
  }

  *Messages = &gUpdater.ObjectTable[Index];
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
WriteThqaBlobSteps (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *ThqaStart,
  IN UINT32                        ThqaLength
  )
{
  THQA_BLOB           Blob;
  BLOB_TRANSFER       Transfer;
  EFI_STATUS          Status;
  UINT8               Index;
  CONST OBJECT_ENTRY  *BlobObject;
  UINT16              Size;
  CONST UINT8         Control = THQA_CONTROL;

  if (ReadThqaBlob (ThqaStart, ThqaLength, &Blob) != SectionItemRead) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: THQA blob: the section is refused at line %u, %u characters in\n", Blob.Lines + 1,
            Blob.StopOffset));
    return STATUS_UPDATER_FAILURE;
  }

  if (!FindObject (OBJECT_TYPE_THQA_BLOB, &Index)) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: THQA blob: the controller has no blob object (type %u)\n", OBJECT_TYPE_THQA_BLOB));
    return STATUS_UPDATER_FAILURE;
  }

  //
  // An object too small to carry the 5 header bytes in its first frame
  // cannot take a blob: refused before anything is written to it.
  //
  BlobObject = &gUpdater.ObjectTable[Index];
  Size       = (UINT16)(BlobObject->SizeMinusOne + 1);
  if (Size < THQA_FRAME_OVERHEAD + THQA_HEADER_BYTES) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: THQA blob: the blob object's %u bytes cannot carry a frame\n", Size));
    return STATUS_UPDATER_FAILURE;
  }

  Transfer.I2c            = I2c;
  Transfer.Start          = ObjectStart (BlobObject);
  Transfer.CommandAddress = (UINT16)(Transfer.Start + Size - THQA_FRAME_COMMAND_FROM_END);
  Transfer.Capacity       = (UINT16)(Size - THQA_FRAME_OVERHEAD);
  Transfer.Crc            = 0;

  // The control byte goes first.
  Status = WriteObjectMemory (I2c, Transfer.Start, 1, &Control);
  if (EFI_ERROR (Status)) {
    TracePoint ();
    return Status;
  }

  Status = FindAcknowledgements (&Transfer.Messages);
  if (!EFI_ERROR (Status)) {
    Status = SendBlobFrames (&Transfer, &Blob);
  }

  if (!EFI_ERROR (Status)) {
    Status = CloseBlobTransfer (&Transfer);
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  DEBUG ((DEBUG_INFO, "TouchUpdate: THQA blob: %u body bytes taken\n", Blob.BodyLength));
  return FlagBlobInPlace (I2c);
}

EFI_STATUS
WriteThqaBlob (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *ThqaStart,
  IN UINT32                        ThqaLength
  )
{
  return RunPhase (UpdatePhaseWriteThqaBlob, [&] { return WriteThqaBlobSteps (I2c, ThqaStart, ThqaLength); });
}

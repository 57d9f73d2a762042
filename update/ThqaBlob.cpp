/** @file
  The THQA blob transfer: the blob goes into the controller through its
  type-68 object in frames the size of that object, each acknowledged by a
  message carrying the controller's running 24-bit checksum of the data bytes
  taken so far; a closing frame ends it, and bit 7 of the type-43 object's
  first byte is set.

  Frame, as written at the object's start (S is the object's size):
    0        control: 3
    1-2      0
    3-4      data type: 1, low byte first
    5        number of data bytes in this frame; 0 in the closing frame
    6..S-4   the data bytes
    S-3      command byte, written on its own: 1 first frame, 2 later, 3 closing
**/

#include "Updates.h"

#include <Bus.h>
#include <ObjectTable.h>
#include <PackageText.h>
#include <UpdaterState.h>
#include <Wire/Crc24.h>

extern "C" {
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
  Reads a THQA line and takes Count hex bytes from it, three characters
  apart. A line too short for them is refused: its bytes would come from an
  earlier, longer line.
**/
STATIC
BOOLEAN
ReadThqaBytes (
  IN OUT CONST CHAR8  **Cursor,
  IN     CONST CHAR8  *End,
  OUT    UINT8        *Bytes,
  IN     UINTN        Count
  )
{
  CHAR8        Line[PACKAGE_THQA_LINE_SIZE];
  UINTN        Length;
  CONST CHAR8  *Digits;

  Length = sizeof (Line);
  if (!ReadPackageLine (Cursor, End, Line, &Length) || (Length < 3 * Count - 1)) {
    return FALSE;
  }

  Digits = Line;
  for (UINTN Index = 0; Index < Count; Index++) {
    Bytes[Index] = (UINT8)ParseHexDigits (&Digits, 2);
    Digits      += 1;
  }

  return TRUE;
}

/**
  Assembles the blob from the THQA section: 5 header bytes from three lines,
  then eight body bytes a line while the cursor is more than 4 bytes before
  the section's end.

  @retval STATUS_UPDATER_FAILURE  A line could not be read, there is no body,
                                  or the body does not fit the blob buffer.
**/
STATIC
EFI_STATUS
ReadThqaBlob (
  IN  CONST CHAR8  *ThqaStart,
  IN  UINT32       ThqaLength,
  OUT UINT8        *Blob,
  OUT UINTN        *BodyCount
  )
{
  CONST CHAR8  *Cursor = ThqaStart;
  CONST CHAR8  *End    = ThqaStart + ThqaLength;
  UINTN        Lines   = 0;

  if (!ReadThqaBytes (&Cursor, End, &Blob[0], 2) || !ReadThqaBytes (&Cursor, End, &Blob[2], 2) ||
      !ReadThqaBytes (&Cursor, End, &Blob[4], 1))
  {
    return STATUS_UPDATER_FAILURE;
  }

  while ((UINTN)(End - Cursor) > THQA_SECTION_TAIL) {
    //
    // More body lines than the blob buffer holds are refused, not written
    // past it.
    //
    if (Lines == THQA_MAX_BODY_LINES) {
      return STATUS_UPDATER_FAILURE;
    }

    if (!ReadThqaBytes (&Cursor, End, &Blob[THQA_HEADER_BYTES + THQA_BODY_BYTES_PER_LINE * Lines], THQA_BODY_BYTES_PER_LINE)) {
      return STATUS_UPDATER_FAILURE;
    }

    Lines++;
  }

  //
  // Without a body the first frame would be shorter than the header it must
  // carry: there is nothing to transfer.
  //
  *BodyCount = THQA_BODY_BYTES_PER_LINE * Lines;
  return (*BodyCount == 0) ? STATUS_UPDATER_FAILURE : EFI_SUCCESS;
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
    TracePoint ();
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  Acknowledged = Message[2] | ((UINT32)Message[3] << 8) | ((UINT32)Message[4] << 16);
  if (Acknowledged != Crc) {
    TracePoint ();
    return STATUS_UPDATER_FAILURE;
  }

  return EFI_SUCCESS;
}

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
  Frame[0] = THQA_CONTROL;
  Frame[3] = THQA_DATA_TYPE;
  CopyMem (&Frame[THQA_FRAME_DATA_OFFSET], Blob, THQA_HEADER_BYTES);
}

/**
  Writes a frame of Bytes bytes at the object's start, then its command byte.
**/
STATIC
EFI_STATUS
WriteBlobFrame (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT16                        Start,
  IN UINT16                        CommandAddress,
  IN UINT8                         *Frame,
  IN UINT16                        Bytes,
  IN UINT8                         Command
  )
{
  EFI_STATUS  Status;

  Status = WriteObjectMemory (I2c, Start, Bytes, Frame);
  if (!EFI_ERROR (Status)) {
    Status = WriteObjectMemory (I2c, CommandAddress, 1, &Command);
  }

  if (EFI_ERROR (Status)) {
    TracePoint ();
  }

  return Status;
}

EFI_STATUS
WriteThqaBlob (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *ThqaStart,
  IN UINT32                        ThqaLength
  )
{
  UINT8               Blob[THQA_BLOB_BUFFER_SIZE];
  UINT8               Frame[THQA_BLOB_BUFFER_SIZE];
  UINTN               BodyCount;
  EFI_STATUS          Status;
  UINT8               Index;
  CONST OBJECT_ENTRY  *BlobObject;
  CONST OBJECT_ENTRY  *Messages;
  UINT16              Start;
  UINT16              Size;
  UINT16              Capacity;
  UINT16              CommandAddress;
  UINT8               Command;
  UINTN               Pending;
  UINTN               ReadIndex;
  UINTN               Remaining;
  UINTN               Chunk;
  UINT32              Crc;
  CONST UINT8         Control = THQA_CONTROL;

  if (EFI_ERROR (ReadThqaBlob (ThqaStart, ThqaLength, Blob, &BodyCount))) {
    return STATUS_UPDATER_FAILURE;
  }

  if (!FindObject (OBJECT_TYPE_THQA_BLOB, &Index)) {
    return STATUS_UPDATER_FAILURE;
  }

  BlobObject = &gUpdater.ObjectTable[Index];
  Start      = ObjectStart (BlobObject);
  Size       = (UINT16)(BlobObject->SizeMinusOne + 1);

  //
  // An object too small to carry the 5 header bytes in its first frame
  // cannot take a blob: refused before anything is written to it.
  //
  if (Size < THQA_FRAME_OVERHEAD + THQA_HEADER_BYTES) {
    return STATUS_UPDATER_FAILURE;
  }

  // The control byte goes first.
  Status = WriteObjectMemory (I2c, Start, 1, &Control);
  if (EFI_ERROR (Status)) {
    TracePoint ();
    return Status;
  }

  //
  // No identifier for the acknowledgements, nowhere to read them, or a
  // message object too short to carry the identifier and the checksum: the
  // blob the package asks for cannot be transferred, and the update fails.
  //
  if (gUpdater.BlobReportId == 0) {
    TracePoint ();
    return STATUS_UPDATER_FAILURE;
  }

  if (!FindObject (OBJECT_TYPE_MESSAGE, &Index) || (gUpdater.ObjectTable[Index].SizeMinusOne < THQA_ACK_MESSAGE_BYTES)) {
    TracePoint ();
    return STATUS_UPDATER_FAILURE;
  }

  Messages = &gUpdater.ObjectTable[Index];

  // A frame carries the object's size less its fixed fields.
  Capacity       = (UINT16)(Size - THQA_FRAME_OVERHEAD);
  CommandAddress = (UINT16)(Start + Size - 3);
  PrepareFrame (Frame, Blob);
  Command   = THQA_COMMAND_FIRST;
  Pending   = THQA_HEADER_BYTES;
  ReadIndex = THQA_HEADER_BYTES;
  Remaining = BodyCount;
  Crc       = 0;

  // The first frame carries the header and the first body bytes.
  for ( ; ; ) {
    Chunk = (Remaining < Capacity) ? Remaining : Capacity;
    CopyMem (&Frame[THQA_FRAME_DATA_OFFSET + Pending], &Blob[ReadIndex], Chunk - Pending);
    ReadIndex += Chunk - Pending;
    Frame[5]   = (UINT8)Chunk;
    Crc        = Crc24 (Crc, &Frame[THQA_FRAME_DATA_OFFSET], Chunk);

    Status = WriteBlobFrame (I2c, Start, CommandAddress, Frame, (UINT16)(Chunk + THQA_FRAME_DATA_OFFSET), Command);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Status = AwaitBlobSum (I2c, Messages, Crc);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Remaining -= Chunk - Pending;
    Pending    = 0;
    Command    = THQA_COMMAND_NEXT;
    if (Remaining == 0) {
      break;
    }

    PrepareFrame (Frame, Blob);
  }

  //
  // The closing frame goes out as the last one left the buffer, with no
  // data counted.
  //
  Frame[5] = 0;
  Status   = WriteBlobFrame (I2c, Start, CommandAddress, Frame, (UINT16)(Capacity + THQA_FRAME_DATA_OFFSET), THQA_COMMAND_CLOSE);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  //
  // Its acknowledgement must come, with the sum of the whole blob: a closing
  // command the controller did not take leaves the blob unstored, and the
  // transfer would otherwise end as a success.
  //
  Status = AwaitBlobSum (I2c, Messages, Crc);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // The type-43 flag says a blob is in place.
  if (!FindObject (OBJECT_TYPE_THQA_FLAGS, &Index)) {
    TracePoint ();
    return EFI_SUCCESS;
  }

  //
  // The byte is written back whole, and the controller keeps it at once: it
  // is read twice, only a value both reads agree on is written back, and
  // what was written is read back.
  //
  UINT16  FlagsAddress = ObjectStart (&gUpdater.ObjectTable[Index]);
  UINT8   Flags        = 0;
  UINT8   Again        = 0;
  Status = ReadObjectMemoryTwice (I2c, FlagsAddress, 1, &Flags);
  if (!EFI_ERROR (Status)) {
    Flags |= THQA_FLAGS_DONE_BIT;
    Status = WriteObjectMemory (I2c, FlagsAddress, 1, &Flags);
  }

  // Read back: a write that did not land leaves the blob turned off.
  if (!EFI_ERROR (Status)) {
    Status = ReadObjectMemory (I2c, FlagsAddress, 1, &Again);
  }

  if (!EFI_ERROR (Status) && (Again != Flags)) {
    Status = STATUS_UPDATER_FAILURE;
  }

  if (EFI_ERROR (Status)) {
    TracePoint ();
    return Status;
  }

  return EFI_SUCCESS;
}

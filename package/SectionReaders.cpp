/** @file
  Readers of the firmware frames, the configuration lines and the THQA blob.
**/

#include "SectionReaders.h"

extern "C" {
#include <Library/BaseMemoryLib.h>
}

SECTION_READ
ReadFirmwareFrame (
  IN OUT CONST CHAR8     **Cursor,
  IN     CONST CHAR8     *End,
  OUT    FIRMWARE_FRAME  *Frame
  )
{
  CONST CHAR8  *Position;
  UINT16       DataLength;

  Position          = *Cursor;
  // Zeroed first so that an ended or cut length leaves DataLength 0.
  Frame->DataLength = 0;
  if (Position >= End) {
    return SectionEnded;
  }

  // Fewer than four characters left, say three, cannot hold the length: the frame is cut.
  if ((UINTN)(End - Position) < FRAME_LENGTH_DIGITS) {
    return SectionItemCut;
  }

  DataLength = 0;
  for (UINTN Digit = 0; Digit < FRAME_LENGTH_DIGITS; Digit++) {
    // Four digits, most significant first: "0200" gives 0x0200 = 512.
    DataLength = (UINT16)((DataLength << 4) | HexNibble (*Position++));
  }

  Frame->DataLength = DataLength;
  if (DataLength == 0) {
    return SectionZeroLength;
  }

  // A length of up to 1023 fits the buffer of 2 + 1023 bytes.
  if (DataLength > FRAME_MAX_DATA_LENGTH) {
    return SectionFrameTooLong;
  }

  // Two digits per data byte: a length of 3 needs 6 more characters.
  if ((UINTN)(End - Position) < 2 * (UINTN)DataLength) {
    return SectionItemCut;
  }

  // On every other answer the cursor stays at the frame's start.
  Frame->Bytes[0] = (UINT8)(DataLength >> 8);
  Frame->Bytes[1] = (UINT8)(DataLength & 0xFF);
  for (UINTN Index = 0; Index < DataLength; Index++) {
    Frame->Bytes[FRAME_LENGTH_BYTES + Index] = (UINT8)((HexNibble (Position[0]) << 4) | HexNibble (Position[1]));
    Position                                += 2;
  }

  *Cursor = Position;
  return SectionItemRead;
}

SECTION_READ
ReadConfigLine (
  IN OUT CONST CHAR8  **Cursor,
  IN     CONST CHAR8  *End,
  OUT    CONFIG_LINE  *Line,
  OUT    UINT8        *Bytes OPTIONAL
  )
{
  CONST CHAR8  *Position;

  Position = *Cursor;
  // Eight or fewer characters left end the section rather than refuse it.
  if ((Position >= End) || ((UINTN)(End - Position) <= CONFIG_SECTION_TAIL)) {
    return SectionEnded;
  }

  // The three four-digit fields and their separators take 15 characters.
  if ((UINTN)(End - Position) < CONFIG_LINE_FIELDS_LENGTH) {
    return SectionItemCut;
  }

  // Each field is four digits, then one separator, which is skipped.
  Line->Type     = (UINT16)ParseHexDigits (&Position, CONFIG_FIELD_DIGITS);
  Position      += 1;
  Line->Instance = (UINT16)ParseHexDigits (&Position, CONFIG_FIELD_DIGITS);
  Position      += 1;
  Line->Count    = (UINT16)ParseHexDigits (&Position, CONFIG_FIELD_DIGITS);
  Position      += 1;

  // A count of 256 is allowed; 257 is refused before any byte is read.
  if (Line->Count > CONFIG_MAX_LINE_COUNT) {
    return SectionLineTooLong;
  }

  // Three characters per byte plus the final character: a count of 2 needs 7 characters after the
  // fields.
  if ((UINTN)(End - Position) < CONFIG_CHARS_PER_BYTE * (UINTN)Line->Count + 1) {
    return SectionItemCut;
  }

  if (Bytes == NULL) {
    Position += CONFIG_CHARS_PER_BYTE * (UINTN)Line->Count;
  } else {
    // The whole buffer is cleared so that bytes past Count are zero, never left over from an
    // earlier line.
    ZeroMem (Bytes, CONFIG_LINE_BUFFER_SIZE);
    for (UINT16 Index = 0; Index < Line->Count; Index++) {
      // Two digits, then one separator that is skipped.
      Bytes[Index] = (UINT8)ParseHexDigits (&Position, 2);
      Position    += 1;
    }
  }

  // The line's end.
  *Cursor = Position + 1;
  return SectionItemRead;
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
  // The 32-byte buffer takes lines of up to 31 characters. A two-byte line needs
  // THQA_LINE_LENGTH(2) = 5 characters, as in "12 34".
  if (!ReadPackageLine (Cursor, End, Line, &Length) || (Length < THQA_LINE_LENGTH (Count))) {
    return FALSE;
  }

  Digits = Line;
  for (UINTN Index = 0; Index < Count; Index++) {
    Bytes[Index] = (UINT8)ParseHexDigits (&Digits, 2);
    Digits      += 1;
  }

  return TRUE;
}

SECTION_READ
ReadThqaBlob (
  IN  CONST CHAR8  *Start,
  IN  UINT32       Length,
  OUT THQA_BLOB    *Blob
  )
{
  CONST CHAR8         *Cursor = Start;
  CONST CHAR8         *End    = Start + Length;
  // Starts as SectionItemRead so both loops run; the first failure stops them.
  SECTION_READ        Read    = SectionItemRead;
  UINTN               Taken   = 0;

  Blob->BodyLength = 0;
  Blob->Lines      = 0;
  // Header lines of 2, 2 and 1 bytes fill Bytes[0..4], and Taken ends at 5.
  for (UINTN Header = 0; (Header < THQA_HEADER_LINES) && (Read == SectionItemRead); Header++) {
    if (!ReadThqaBytes (&Cursor, End, &Blob->Bytes[Taken], gThqaHeaderLineBytes[Header])) {
      Read = SectionLineUnreadable;
    } else {
      Taken += gThqaHeaderLineBytes[Header];
      Blob->Lines++;
    }
  }

  // Body lines are read while more than four characters remain; a shorter tail ends the body.
  while ((Read == SectionItemRead) && ((UINTN)(End - Cursor) > THQA_SECTION_TAIL)) {
    //
    // More body lines than the blob buffer holds are refused, not written
    // past it.
    //
    if (Blob->BodyLength == THQA_BODY_BYTES_PER_LINE * THQA_MAX_BODY_LINES) {
      Read = SectionTooManyLines;
    } else if (!ReadThqaBytes (&Cursor, End, &Blob->Bytes[THQA_HEADER_BYTES + Blob->BodyLength], THQA_BODY_BYTES_PER_LINE)) {
      Read = SectionLineUnreadable;
    } else {
      Blob->BodyLength += THQA_BODY_BYTES_PER_LINE;
      Blob->Lines++;
    }
  }

  //
  // Without a body the first frame would be shorter than the header it must
  // carry: there is nothing to transfer.
  //
  if ((Read == SectionItemRead) && (Blob->BodyLength == 0)) {
    Read = SectionNoBody;
  }

  // Set on every answer. After a failed line it counts the characters that line's read copied.
  Blob->StopOffset = (UINT32)(Cursor - Start);
  return Read;
}

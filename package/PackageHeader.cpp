/** @file
  Reading the package header lines and placing the sections.
**/

#include "PackageHeader.h"
#include <UpdaterState.h>

extern "C" {
#include <Library/BaseMemoryLib.h>
}

/**
  Copies a line into a 32-byte field with a terminating NUL, cutting it to
  31 characters.

  A longer date only feeds trace points, and a longer version line still has
  its 8 digits at the front, so cutting loses nothing the run uses.
**/
STATIC
VOID
CopyField (
  OUT CHAR8        *Field,
  IN  CONST CHAR8  *Line,
  IN  UINTN        Length
  )
{
  if (Length > PACKAGE_FIELD_SIZE - 1) {
    Length = PACKAGE_FIELD_SIZE - 1;
  }

  CopyMem (Field, Line, Length);
  Field[Length] = '\0';
}

/**
  The number of characters before the first NUL, at most AreaSize.
**/
STATIC
UINTN
TextLengthIn (
  IN CONST CHAR8  *Text,
  IN UINTN        AreaSize
  )
{
  UINTN  Length;

  for (Length = 0; Length < AreaSize && Text[Length] != '\0'; Length++) {
  }

  return Length;
}

/**
  Places Section at Offset with Length; active when Enabled and not empty.
**/
STATIC
VOID
PlaceSection (
  OUT PACKAGE_SECTION  *Section,
  IN  CONST CHAR8      *Text,
  IN  UINTN            TextLength,
  IN  UINT64           Offset,
  IN  UINT32           Length,
  IN  UINT8            Enabled
  )
{
  Section->Offset = Offset;
  Section->Length = Length;
  Section->Active = (BOOLEAN)((Enabled != 0) && (Length != 0));
  Section->Start  = (Offset <= TextLength) ? Text + Offset : NULL;
}

STATIC
EFI_STATUS
Refuse (
  OUT PACKAGE_HEADER   *Header,
  IN  PACKAGE_REFUSAL  Refusal
  )
{
  Header->Refusal = Refusal;
  return STATUS_UPDATER_FAILURE;
}

EFI_STATUS
ReadPackageHeader (
  IN  CONST CHAR8     *Text,
  IN  UINTN           TextAreaSize,
  OUT PACKAGE_HEADER  *Header
  )
{
  CHAR8        Line[PACKAGE_HEADER_LINE_SIZE];
  UINTN        Length;
  CONST CHAR8  *Cursor;
  CONST CHAR8  *End;
  CONST CHAR8  *Digits;
  UINT32       Lengths[3];
  UINTN        Index;
  UINT64       Offset;

  ZeroMem (Header, sizeof (*Header));
  Header->TextLength = TextLengthIn (Text, TextAreaSize);
  Cursor             = Text;
  End                = Text + Header->TextLength;

  //
  // Header line, then any further "<" lines; the first other line is the date.
  //
  Length = sizeof (Line);
  if (!ReadPackageLine (&Cursor, End, Line, &Length)) {
    return Refuse (Header, PackageLineUnreadable);
  }

  Header->LineStart[PackageDateLine] = 0;
  if (ParseHeaderLine (Line, Length)) {
    Header->HeaderPresent = TRUE;
    do {
      Header->LineStart[PackageDateLine] = (UINT64)(Cursor - Text);
      Length = sizeof (Line);
      if (!ReadPackageLine (&Cursor, End, Line, &Length)) {
        return Refuse (Header, PackageLineUnreadable);
      }
    } while (Line[0] == '<');
  }

  //
  // The date only feeds trace points: one per character kept.
  //
  CopyField (Header->Date, Line, Length);
  TracePoint ();
  for (Index = 0; Header->Date[Index] != '\0'; Index++) {
    TracePoint ();
  }

  TracePoint ();

  //
  // The target version is the first 8 characters. A shorter line would
  // leave digits undefined, and the version goes into the firmware record:
  // refuse it rather than guess.
  //
  Header->LineStart[PackageVersionLine] = (UINT64)(Cursor - Text);
  Length = sizeof (Line);
  if (!ReadPackageLine (&Cursor, End, Line, &Length)) {
    return Refuse (Header, PackageLineUnreadable);
  }

  if (Length < PACKAGE_VERSION_DIGITS) {
    return Refuse (Header, PackageVersionTooShort);
  }

  CopyField (Header->Version, Line, Length);
  Digits                  = Header->Version;
  Header->TargetVersion   = ParseHexDigits (&Digits, PACKAGE_VERSION_DIGITS);
  gUpdater.TargetVersion  = Header->TargetVersion;
  TracePoint ();

  //
  // THQA, CFG and FW lengths, every character of the line a digit. More
  // than 8 digits would wrap into the low ones and misplace every section
  // after it: refuse such a line.
  //
  for (Index = 0; Index < 3; Index++) {
    Header->LineStart[PackageThqaLengthLine + Index] = (UINT64)(Cursor - Text);
    Length = sizeof (Line);
    if (!ReadPackageLine (&Cursor, End, Line, &Length)) {
      return Refuse (Header, PackageLineUnreadable);
    }

    if (Length > PACKAGE_MAX_HEX_DIGITS) {
      return Refuse (Header, PackageLengthTooLong);
    }

    Digits         = Line;
    Lengths[Index] = ParseHexDigits (&Digits, Length);
  }

  //
  // The sections lie end to end after the last length line.
  //
  Offset = (UINT64)(Cursor - Text);
  PlaceSection (&Header->Thqa, Text, Header->TextLength, Offset, Lengths[0], gUpdater.ThqaEnabled);
  Offset += Lengths[0];
  PlaceSection (&Header->Cfg, Text, Header->TextLength, Offset, Lengths[1], gUpdater.CfgEnabled);
  Offset += Lengths[1];
  PlaceSection (&Header->Fw, Text, Header->TextLength, Offset, Lengths[2], gUpdater.FwEnabled);

  //
  // Every reader of a section trusts its length; a section that reached past
  // the text would be read from whatever follows it, and past the block.
  // Refuse the package before anything reaches the controller.
  //
  if (  (Header->Thqa.Active && (Header->Thqa.Offset + Header->Thqa.Length > Header->TextLength))
     || (Header->Cfg.Active && (Header->Cfg.Offset + Header->Cfg.Length > Header->TextLength))
     || (Header->Fw.Active && (Header->Fw.Offset + Header->Fw.Length > Header->TextLength)))
  {
    return Refuse (Header, PackageSectionPastText);
  }

  return EFI_SUCCESS;
}

CONST CHAR8 *
PackageRefusalText (
  IN PACKAGE_REFUSAL  Refusal
  )
{
  switch (Refusal) {
    case PackageAccepted:         return "";
    case PackageLineUnreadable:   return "a header line cannot be read";
    case PackageVersionTooShort:  return "the version line has fewer than 8 characters";
    case PackageLengthTooLong:    return "a length line has more than 8 digits";
    case PackageSectionPastText:  return "an active section reaches past the end of the text";
  }

  return "unknown";
}

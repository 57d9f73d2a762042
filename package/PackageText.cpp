/** @file
  Line, hex and header-line readers of the package text.
**/

#include "PackageText.h"
#include <UpdaterState.h>

BOOLEAN
ReadPackageLine (
  IN OUT CONST CHAR8  **Cursor,
  IN     CONST CHAR8  *End,
  OUT    CHAR8        *Buffer,
  IN OUT UINTN        *Length
  )
{
  CONST CHAR8  *Position;
  UINTN        Index;
  CHAR8        Character;

  Position = *Cursor;
  for (Index = 0; Index < *Length; Index++) {
    //
    // Never past the end of the text: an unended last line fails here, where
    // a reader without a bound would run on into what follows the text.
    //
    if (Position >= End) {
      break;
    }

    Character     = *Position++;
    Buffer[Index] = Character;
    if ((Character == '\r') || (Character == '\n')) {
      Buffer[Index] = '\0';
      if ((Position < End) && (*Position == '\n')) {
        Position++;
      }

      *Cursor = Position;
      *Length = Index;
      return TRUE;
    }
  }

  *Cursor = Position;
  return FALSE;
}

UINT32
ParseHexDigits (
  IN OUT CONST CHAR8  **Cursor,
  IN     UINTN        Count
  )
{
  CONST CHAR8  *Position;
  UINT32       Value;
  UINT32       Character;

  Position = *Cursor;
  Value    = 0;
  while (Count-- > 0) {
    Character = (UINT8)*Position++;
    Value   <<= 4;
    Value    += (Character < '<') ? Character - '0' : Character - 55;
  }

  *Cursor = Position;
  return Value;
}

/**
  The character at Index, or NUL past the line's end: every comparison of the
  header parser stays inside the line.
**/
STATIC
CHAR8
HeaderCharAt (
  IN CONST CHAR8  *Line,
  IN UINTN        Length,
  IN UINTN        Index
  )
{
  return (Index < Length) ? Line[Index] : '\0';
}

/**
  Position of the first Letter at or after From inside the line, or Length
  when there is none.
**/
STATIC
UINTN
FindInLine (
  IN CONST CHAR8  *Line,
  IN UINTN        Length,
  IN UINTN        From,
  IN CHAR8        Letter
  )
{
  UINTN  Index;

  for (Index = From; Index < Length; Index++) {
    if (Line[Index] == Letter) {
      return Index;
    }
  }

  return Length;
}

STATIC
BOOLEAN
HeaderTextAt (
  IN CONST CHAR8  *Line,
  IN UINTN        Length,
  IN UINTN        Index,
  IN CONST CHAR8  *Text
  )
{
  for ( ; *Text != '\0'; Text++, Index++) {
    if (HeaderCharAt (Line, Length, Index) != *Text) {
      return FALSE;
    }
  }

  return TRUE;
}

BOOLEAN
ParseHeaderLine (
  IN CONST CHAR8  *Line,
  IN UINTN        Length
  )
{
  UINTN  CfgFrom;
  UINTN  FwFrom;
  UINTN  Letter;

  if (HeaderCharAt (Line, Length, 0) != '<') {
    return FALSE;
  }

  //
  // THQA only right after the "<". "ON" moves the search on past "ON", any
  // other value past a three-letter value.
  //
  CfgFrom = 6;
  if (HeaderTextAt (Line, Length, 1, "THQA")) {
    if (HeaderTextAt (Line, Length, 6, "ON")) {
      gUpdater.ThqaEnabled = 1;
      CfgFrom              = 8;
    } else {
      CfgFrom = 9;
    }
  }

  //
  // The first "C" from there must start "CFG"; the value sits 4 places after it.
  //
  FwFrom = CfgFrom;
  Letter = FindInLine (Line, Length, CfgFrom, 'C');
  if ((Letter < Length) && HeaderTextAt (Line, Length, Letter, "CFG")) {
    if (HeaderTextAt (Line, Length, Letter + 4, "ON")) {
      gUpdater.CfgEnabled = 1;
      FwFrom              = Letter + 6;
    } else {
      FwFrom = Letter + 7;
    }
  }

  //
  // The first "F" from there must start "FW"; the value sits 3 places after it.
  //
  Letter = FindInLine (Line, Length, FwFrom, 'F');
  if (  (Letter < Length) && HeaderTextAt (Line, Length, Letter, "FW")
     && HeaderTextAt (Line, Length, Letter + 3, "ON"))
  {
    gUpdater.FwEnabled = 1;
  }

  return TRUE;
}

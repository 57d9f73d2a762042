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

//
// The header line: "<", then keys, each "KEY=" and a value, "ON" or another
// of three letters ("<THQA=ON CFG=OFF FW=ON>").
//
#define HEADER_THQA_KEY_AT         1   ///< right after the "<"
#define HEADER_ON_LENGTH           2   ///< "ON"
#define HEADER_OTHER_VALUE_LENGTH  3   ///< "OFF", or any other three letters
/// Where the value of the key Key (a literal) starting at KeyAt starts: past the key and "=".
#define HEADER_VALUE_AT(KeyAt, Key)  ((KeyAt) + sizeof (Key))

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
  UINTN  ValueAt;

  if (HeaderCharAt (Line, Length, 0) != '<') {
    return FALSE;
  }

  //
  // THQA only right after the "<". "ON" moves the search on past "ON", any
  // other value past a three-letter value; without the key, it starts where
  // its value would be.
  //
  ValueAt = HEADER_VALUE_AT (HEADER_THQA_KEY_AT, "THQA");
  CfgFrom = ValueAt;
  if (HeaderTextAt (Line, Length, HEADER_THQA_KEY_AT, "THQA")) {
    if (HeaderTextAt (Line, Length, ValueAt, "ON")) {
      gUpdater.ThqaEnabled = 1;
      CfgFrom              = ValueAt + HEADER_ON_LENGTH;
    } else {
      CfgFrom = ValueAt + HEADER_OTHER_VALUE_LENGTH;
    }
  }

  //
  // The first "C" from there must start "CFG".
  //
  FwFrom = CfgFrom;
  Letter = FindInLine (Line, Length, CfgFrom, 'C');
  if ((Letter < Length) && HeaderTextAt (Line, Length, Letter, "CFG")) {
    ValueAt = HEADER_VALUE_AT (Letter, "CFG");
    if (HeaderTextAt (Line, Length, ValueAt, "ON")) {
      gUpdater.CfgEnabled = 1;
      FwFrom              = ValueAt + HEADER_ON_LENGTH;
    } else {
      FwFrom = ValueAt + HEADER_OTHER_VALUE_LENGTH;
    }
  }

  //
  // The first "F" from there must start "FW".
  //
  Letter = FindInLine (Line, Length, FwFrom, 'F');
  if (  (Letter < Length) && HeaderTextAt (Line, Length, Letter, "FW")
     && HeaderTextAt (Line, Length, HEADER_VALUE_AT (Letter, "FW"), "ON"))
  {
    gUpdater.FwEnabled = 1;
  }

  return TRUE;
}

/** @file
  Readers of the package text shared by everything that reads it: lines, hex
  numbers, firmware frame digits and the header line.

  The text is a sequence of lines ended by CR LF, followed by three sections
  laid end to end (THQA blob, configuration, firmware). Hex digits are
  uppercase; reading is positional and checks nothing beyond what is said
  here.
**/

#ifndef PACKAGE_TEXT_H_
#define PACKAGE_TEXT_H_

#include <UpdaterCommon.h>

/// Line buffer for the header lines (header, date, version, three lengths).
#define PACKAGE_HEADER_LINE_SIZE  1024
/// Line buffer for the lines of the THQA section.
#define PACKAGE_THQA_LINE_SIZE    32
/// Hex digits that fit a 32-bit value.
#define PACKAGE_MAX_HEX_DIGITS    8

/**
  Reads one line: copies characters from the cursor into Buffer until a CR or
  an LF has been copied, replaces it by NUL and, if the next character is an
  LF, steps over that too.

  The read never goes past End: a line that is not ended before End fails
  like one that does not fit the buffer.

  @param[in, out] Cursor  Reading position; moved past the line and its end,
                          or past every character copied on failure.
  @param[in]      End     First character the read must not touch.
  @param[out]     Buffer  Receives the line and a NUL.
  @param[in, out] Length  On entry the buffer size; on success the number of
                          characters before the line end.

  @retval TRUE   The line was read.
  @retval FALSE  Buffer-size characters (or all up to End) held no CR or LF.
**/
BOOLEAN
ReadPackageLine (
  IN OUT CONST CHAR8  **Cursor,
  IN     CONST CHAR8  *End,
  OUT    CHAR8        *Buffer,
  IN OUT UINTN        *Length
  );

/**
  Reads Count hex digits, most significant first, and moves the cursor past
  them. A digit's value is c - '0' below '<' and c - 55 from '<' on, so
  '0'-'9' and 'A'-'F' give 0-15 and other characters give what that formula
  gives. Up to 8 digits fit; more wrap. The caller makes sure Count
  characters are there.

  @param[in, out] Cursor  First digit; moved past the last one.
  @param[in]      Count   Digits to read; 0 gives 0 and leaves the cursor.

  @return The value, modulo 2^32.
**/
UINT32
ParseHexDigits (
  IN OUT CONST CHAR8  **Cursor,
  IN     UINTN        Count
  );

/// The value of every character as a firmware frame digit, looked up rather
/// than worked out: a firmware's frames are two digits a byte, and a branch
/// on each digit's range costs more than the rest of the frame's reading.
typedef struct {
  UINT8    Value[256];
} HEX_NIBBLE_TABLE;

constexpr HEX_NIBBLE_TABLE
MakeHexNibbleTable (
  VOID
  )
{
  HEX_NIBBLE_TABLE  Table = {};

  for (UINT32 Code = 0; Code < 256; Code++) {
    if ((Code >= '0') && (Code < '<')) {
      Table.Value[Code] = (UINT8)(Code - '0');
    } else if ((Code >= '<') && (Code <= 'f')) {
      Table.Value[Code] = (UINT8)(Code - 55);
    }
  }

  return Table;
}

inline constexpr HEX_NIBBLE_TABLE  gHexNibbleTable = MakeHexNibbleTable ();

/**
  The value of one firmware frame digit: c - '0' for '0' up to below '<',
  c - 55 for '<' up to 'f', 0 for any other character.
**/
inline UINT8
HexNibble (
  IN CHAR8  Character
  )
{
  return gHexNibbleTable.Value[(UINT8)Character];
}

/**
  Decides whether Line is a header line and sets the section flags it turns
  on (ThqaEnabled, CfgEnabled, FwEnabled in gUpdater). The keys are seen only
  in the order THQA, CFG, FW, THQA right after the "<"; a value other than
  "ON" leaves a section off. Flags are only ever set, never cleared.

  The searches for the CFG and FW keys end at the line's end: a key that does
  not start inside the line stays off.

  @param[in] Line    The line, without its line end.
  @param[in] Length  Characters in Line.

  @retval TRUE   Line begins with "<": it is a header line, whatever the flags.
  @retval FALSE  It is not a header line; no flag changes.
**/
BOOLEAN
ParseHeaderLine (
  IN CONST CHAR8  *Line,
  IN UINTN        Length
  );

#endif

/** @file
  Reading the package header: the header line, the date, the target version
  and the three section lengths, and from them where each section lies and
  whether it is to be applied.
**/

#ifndef PACKAGE_HEADER_H_
#define PACKAGE_HEADER_H_

#include "PackageText.h"

/// Date and version fields: 31 characters and a NUL.
#define PACKAGE_FIELD_SIZE  32
/// Characters of the version line that give the target version.
#define PACKAGE_VERSION_DIGITS  8

/// Why a package was refused before anything reached the controller.
typedef enum {
  PackageAccepted = 0,
  PackageLineUnreadable,      ///< a header line has no line end within 1023 characters or the text
  PackageVersionTooShort,     ///< the version line has fewer than 8 characters
  PackageLengthTooLong,       ///< a length line has more than 8 digits
  PackageSectionPastText      ///< an active section reaches past the end of the text
} PACKAGE_REFUSAL;

typedef struct {
  UINT64         Offset;    ///< from the first character of the text
  UINT32         Length;    ///< bytes, line ends included
  BOOLEAN        Active;    ///< turned on by the header and not empty
  CONST CHAR8    *Start;    ///< Text + Offset when that lies inside the text, else NULL
} PACKAGE_SECTION;

/// The lines after the header line (and the "<" lines behind it), in the order they are read.
typedef enum {
  PackageDateLine = 0,
  PackageVersionLine,
  PackageThqaLengthLine,
  PackageCfgLengthLine,
  PackageFwLengthLine,
  PACKAGE_HEADER_LINE_COUNT
} PACKAGE_HEADER_LINE;

typedef struct {
  BOOLEAN            HeaderPresent;                 ///< the first line was a header line
  CHAR8              Date[PACKAGE_FIELD_SIZE];      ///< the date line, cut to 31 characters
  CHAR8              Version[PACKAGE_FIELD_SIZE];   ///< the version line, cut to 31 characters
  UINT32             TargetVersion;                 ///< from the version line's first 8 characters
  PACKAGE_SECTION    Thqa;
  PACKAGE_SECTION    Cfg;
  PACKAGE_SECTION    Fw;
  UINTN              TextLength;                    ///< characters before the first NUL of the text area
  UINT64             LineStart[PACKAGE_HEADER_LINE_COUNT];   ///< where each line starts, from the text's first
                                                             ///< character; 0 for a line reading did not reach
  PACKAGE_REFUSAL    Refusal;
} PACKAGE_HEADER;

/// Why a package was refused, in words ("" when it was accepted).
CONST CHAR8 *
PackageRefusalText (
  IN PACKAGE_REFUSAL  Refusal
  );

/**
  Reads the header lines of the package text and decides where the sections
  lie and which are to be applied.

  1. The first line is the header line if it begins with "<" (its flags go to
     gUpdater); further lines beginning with "<" are skipped. Otherwise the
     first line is the date line and every section stays off.
  2. The date is kept in a 32-byte field; a trace point, one per character of
     the kept date, and one more.
  3. The version line: gUpdater.TargetVersion from its first 8 characters; a
     trace point.
  4. The THQA, CFG and FW lengths, each all the characters of its line.
  5. The sections follow the last length line end to end. A section is active
     when the header turned it on and its length is not 0.

  The text ends at its first NUL or at TextAreaSize, whichever comes first;
  nothing past it is read. The package is refused (nothing is to be applied)
  when a header line cannot be read, the version line has fewer than 8
  characters, a length line has more than 8 digits, or an active section
  reaches past the end of the text.

  @param[in]  Text          First character of the package text.
  @param[in]  TextAreaSize  Bytes that may be read from Text.
  @param[out] Header        What was read; filled as far as reading got.

  @retval EFI_SUCCESS             The header was read and every active section
                                  lies within the text.
  @retval STATUS_UPDATER_FAILURE  The package is refused; Header->Refusal says why.
**/
EFI_STATUS
ReadPackageHeader (
  IN  CONST CHAR8     *Text,
  IN  UINTN           TextAreaSize,
  OUT PACKAGE_HEADER  *Header
  );

#endif

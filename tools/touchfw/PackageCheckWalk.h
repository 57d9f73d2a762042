// The package checker's walk through a text, shared by its parts: the
// lines and the helpers (PackageCheck.cpp), the header area
// (PackageCheckHeader.cpp) and the three sections (PackageCheckSections.cpp).
// It walks the text the way the updater reads it (line reads with the
// updater's buffer sizes, positional fields, the section rules) and holds
// every step to the strict format, so that each place where the two part is
// reported where it happens.
#pragma once

#include "PackageCheck.h"

#include <PackageBlock.h>
#include <PackageHeader.h>
#include <PackageText.h>
#include <SectionReaders.h>

#include <array>
#include <optional>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace touchfw::check {

constexpr std::size_t  kHeaderLineSize = PACKAGE_HEADER_LINE_SIZE;
constexpr std::size_t  kThqaLineSize   = PACKAGE_THQA_LINE_SIZE;
constexpr std::size_t  kFieldMax       = PACKAGE_FIELD_SIZE - 1;
constexpr std::size_t  kMaxBodyLines   = THQA_MAX_BODY_LINES;
constexpr std::size_t  kMaxConfigCount = CONFIG_MAX_LINE_COUNT;
constexpr std::size_t  kCfgTail        = CONFIG_SECTION_TAIL;
constexpr std::size_t  kThqaTail       = THQA_SECTION_TAIL;
constexpr const char   *kSectionNames[3] = { "THQA", "CFG", "FW" };

/// An uppercase hex digit, the only digits the updater reads as written.
bool
IsUpperHex (
  char  Character
  );

/// ASCII upper case, without the C library's locale.
std::string
Upper (
  std::string_view  Text
  );

/// A character as a finding names it: CR, LF, a tab, a space, a byte's value or the character quoted.
std::string
Show (
  char  Character
  );

/// Why the updater misreads Character where it expects an uppercase hex digit.
std::string
BadDigit (
  char              Character,
  std::string_view  Where
  );

enum class LineEnding { CrLf, Lf, Cr, LfLf };

/// One line as ReadPackageLine reads it.
struct LineRead {
  bool         Ok      = false;
  bool         TooLong = false;   ///< no line end within the buffer
  std::size_t  Start   = 0;
  std::size_t  ContentEnd = 0;
  std::size_t  Next    = 0;
  LineEnding   Ending  = LineEnding::CrLf;
};

class Checker {
public:
  explicit Checker (std::string_view Text) : mText (Text), mEnd (Text.size ()) {}

  std::vector<Finding>
  Run ();

private:

  void
  Add (
    std::size_t  Offset,
    Severity     Level,
    std::string  Message
    );

  std::string_view
  Content (
    const LineRead  &Line
    ) const;

  /// The line at Position as ReadPackageLine reads it with a buffer of
  /// BufferSize, bounded by the text's end, and how it ends.
  LineRead
  ReadLine (
    std::size_t  Position,
    std::size_t  BufferSize
    ) const;

  /// Reports a header-area line the updater cannot read: it refuses the package.
  void
  LineFailure (
    const LineRead    &Line,
    std::string_view  What
    );

  void
  CheckLineEnd (
    const LineRead  &Line
    );

  /// Whatever the walk above missed, the updater's own header reader decides.
  void
  SafetyNet ();

  // --- The header area (PackageCheckHeader.cpp) ---

  //
  // Header line, date, version and the three lengths. Returns false when the
  // sections cannot be placed.
  //
  bool
  HeaderArea ();

  /// Lines after the header line that begin with '<', which the updater
  /// skips; returns the first that does not, or the one it could not read.
  LineRead
  SkippedLines (
    std::size_t  Position
    );

  /// The three length lines from Position; false when the sections cannot be placed.
  bool
  LengthLines (
    std::size_t  Position
    );

  void
  NoHeader (
    const LineRead  &First
    );

  /// What the header line's keys say, token by token.
  struct HeaderKeys {
    std::array<bool, 3>         Seen {};
    std::array<bool, 3>         Faulty {};
    std::array<int, 3>          Meant { -1, -1, -1 };   // 1 on, 0 off, -1 unknown
    std::array<std::size_t, 3>  KeyOffset {};
    int                         Last = -1;
  };

  /// The section a key names, written in capitals, or -1.
  static int
  SectionNamed (
    std::string_view  Key
    );

  /// One KEY=VALUE token of the header line, at Offset in the text.
  void
  HeaderToken (
    std::string_view  Token,
    std::size_t       Offset,
    HeaderKeys        &Keys
    );

  /// The tokens between '<' and '>' (or the line's end), separated by blanks or commas.
  HeaderKeys
  HeaderTokens (
    std::string_view  Text,
    std::size_t       Base,
    std::size_t       Inner
    );

  /// Where the updater's own parser reads a section otherwise than the line means it.
  void
  HeaderAsRead (
    std::string_view  Text,
    std::size_t       Base,
    const HeaderKeys  &Keys
    );

  /// A header line without faults that is not in the usual form.
  void
  HeaderForm (
    std::string_view  Text,
    std::size_t       Base,
    const HeaderKeys  &Keys
    );

  void
  HeaderLine (
    const LineRead  &Line
    );

  static std::array<bool, 3>
  UpdaterFlags (
    std::string_view  Line
    );

  void
  VersionLine (
    const LineRead  &Line
    );

  bool
  LengthLine (
    int             Which,
    const LineRead  &Line
    );

  // --- The sections (PackageCheckSections.cpp) ---

  //
  // The three sections, placed as the updater places them.
  //
  void
  Sections ();

  /// A row of Count hex bytes separated by single spaces, read at fixed columns.
  bool
  HexRow (
    std::size_t       Start,
    std::string_view  Text,
    std::size_t       Count,
    Severity          Level,
    std::string_view  What
    );

  void
  ThqaSection (
    std::size_t  Start,
    std::size_t  End,
    Severity     Level
    );

  void
  CfgSection (
    std::size_t  Start,
    std::size_t  End,
    Severity     Level
    );

  /// The type, instance and count fields: four uppercase digits each, one
  /// space after the first two. False when they cannot be read.
  bool
  CfgFields (
    std::size_t       Start,
    std::string_view  Text,
    Severity          Level,
    unsigned          (&Fields)[3]
    );

  /// The line's bytes against its count, and its end. False when the
  /// updater reads the line otherwise than it is written.
  bool
  CfgBytes (
    std::size_t       Start,
    std::string_view  Text,
    unsigned          Count,
    std::size_t       LineEnd,
    bool              Cr,
    Severity          Level
    );

  /// Where the line lands: type-35 lines are placed by their order as well
  /// as by their instance; a second line for an instance overwrites the first.
  void
  CfgPlacement (
    std::size_t                              Start,
    unsigned                                 Type,
    unsigned                                 Instance,
    UINT32                                   &Type35,
    std::set<std::pair<unsigned, unsigned>>  &Written
    );

  void
  CfgLine (
    std::size_t                              Start,
    std::string_view                         Text,
    std::size_t                              LineEnd,
    std::size_t                              SectionEnd,
    bool                                     Cr,
    Severity                                 Level,
    UINT32                                   &Type35,
    std::set<std::pair<unsigned, unsigned>>  &Written
    );

  bool
  HexBytes (
    std::size_t       Start,
    std::string_view  Text,
    unsigned          Count,
    Severity          Level
    );

  /// Reports the first character in [From, To) that is not an uppercase hex digit.
  bool
  HexDigits (
    std::size_t       From,
    std::size_t       To,
    Severity          Level,
    const std::string &Where
    );

  /// Why the frame reader stopped at frame Number, said where it stopped.
  void
  FrameStop (
    SECTION_READ          Read,
    std::size_t           Position,
    std::size_t           End,
    std::size_t           Number,
    const FIRMWARE_FRAME  &Frame,
    Severity              Level
    );

  void
  FwSection (
    std::size_t  Start,
    std::size_t  End,
    Severity     Level
    );

  std::string_view         mText;
  std::size_t              mEnd;
  std::vector<Finding>     mFindings;
  std::size_t              mErrors        = 0;
  bool                     mHeaderPresent = false;
  std::array<LineRead, 3>  mLengthLines {};
  std::array<std::size_t, 3>  mLengths {};
  std::size_t              mSectionsStart = 0;
  /// Where the version's configuration digits (its last four) start, once
  /// the version line is read whole.
  std::optional<std::size_t>  mConfigVersionAt;
};

}  // namespace touchfw::check

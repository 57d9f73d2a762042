// The package checker. It walks the text the way the updater reads it (line
// reads with the updater's buffer sizes, positional fields, the section
// rules) and holds every step to the strict format, so that each place where
// the two part is reported where it happens.

#include "PackageCheck.h"

#include "UpdaterView.h"

#include <ConfigPlacement.h>
#include <PackageBlock.h>
#include <PackageHeader.h>
#include <PackageText.h>
#include <SectionReaders.h>
#include <Wire/ObjectTable.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace touchfw {
namespace {

constexpr std::size_t  kHeaderLineSize = PACKAGE_HEADER_LINE_SIZE;
constexpr std::size_t  kThqaLineSize   = PACKAGE_THQA_LINE_SIZE;
constexpr std::size_t  kFieldMax       = PACKAGE_FIELD_SIZE - 1;
constexpr std::size_t  kMaxBodyLines   = THQA_MAX_BODY_LINES;
constexpr std::size_t  kMaxConfigCount = CONFIG_MAX_LINE_COUNT;
constexpr std::size_t  kCfgTail        = CONFIG_SECTION_TAIL;
constexpr std::size_t  kThqaTail       = THQA_SECTION_TAIL;
constexpr const char   *kSectionNames[3] = { "THQA", "CFG", "FW" };

bool
IsUpperHex (
  char  Character
  )
{
  return ((Character >= '0') && (Character <= '9')) || ((Character >= 'A') && (Character <= 'F'));
}

/// ASCII upper case, without the C library's locale.
std::string
Upper (
  std::string_view  Text
  )
{
  std::string  Out (Text);
  for (char &Character : Out) {
    if ((Character >= 'a') && (Character <= 'z')) {
      Character = (char)(Character - 'a' + 'A');
    }
  }

  return Out;
}

std::string
Show (
  char  Character
  )
{
  switch (Character) {
    case '\r': return "CR";
    case '\n': return "LF";
    case '\t': return "a tab";
    case ' ':  return "a space";
    default:   break;
  }

  if (((unsigned char)Character < 0x20) || ((unsigned char)Character > 0x7E)) {
    return fmt::format ("byte 0x{:02X}", (unsigned char)Character);
  }

  return fmt::format ("'{}'", Character);
}

/// Why the updater misreads Character where it expects an uppercase hex digit.
std::string
BadDigit (
  char              Character,
  std::string_view  Where
  )
{
  if ((Character >= 'a') && (Character <= 'f')) {
    return fmt::format ("lowercase hex digit '{}' in {}: the updater reads uppercase digits only and takes it as {}",
                        Character, Where, (int)Character - 55);
  }

  return fmt::format ("{} in {} is not a hex digit: the updater misreads it", Show (Character), Where);
}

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
  Run ()
  {
    if (mText.size () > TOUCH_PACKAGE_TEXT_SIZE) {
      Add (TOUCH_PACKAGE_TEXT_SIZE, Severity::Error,
           fmt::format ("the text is {} bytes; the package block holds at most {}", mText.size (), TOUCH_PACKAGE_TEXT_SIZE));
    }

    std::size_t  Nul = mText.find ('\0');
    if (Nul != std::string_view::npos) {
      Add (Nul, Severity::Error, "NUL byte: the updater takes the text to end here");
      mEnd = Nul;
    }

    if (HeaderArea ()) {
      Sections ();
    }

    SafetyNet ();
    std::stable_sort (mFindings.begin (), mFindings.end (),
                      [](const Finding &A, const Finding &B) { return A.Offset < B.Offset; });
    return std::move (mFindings);
  }

private:
  void
  Add (
    std::size_t  Offset,
    Severity     Level,
    std::string  Message
    )
  {
    mFindings.push_back ({ Offset, Level, std::move (Message) });
    if (Level == Severity::Error) {
      mErrors++;
    }
  }

  std::string_view
  Content (
    const LineRead  &Line
    ) const
  {
    return mText.substr (Line.Start, Line.ContentEnd - Line.Start);
  }

  /// The line at Position as ReadPackageLine reads it with a buffer of
  /// BufferSize, bounded by the text's end, and how it ends.
  LineRead
  ReadLine (
    std::size_t  Position,
    std::size_t  BufferSize
    ) const
  {
    LineRead           Line;
    std::vector<CHAR8> Buffer (BufferSize);
    const CHAR8        *Cursor = mText.data () + Position;
    UINTN              Length  = BufferSize;

    Line.Start = Position;
    if (!ReadPackageLine (&Cursor, mText.data () + std::max (mEnd, Position), Buffer.data (), &Length)) {
      // Every character up to the buffer's size copied without a line end, or the text ended first.
      Line.TooLong = (std::size_t)(Cursor - mText.data ()) - Position == BufferSize;
      return Line;
    }

    const char  Ending = mText[Position + Length];
    const bool  Lf     = (std::size_t)(Cursor - mText.data ()) - Position == Length + 2;
    Line.Ok         = true;
    Line.ContentEnd = Position + Length;
    Line.Next       = (std::size_t)(Cursor - mText.data ());
    Line.Ending     = (Ending == '\r') ? (Lf ? LineEnding::CrLf : LineEnding::Cr) : (Lf ? LineEnding::LfLf : LineEnding::Lf);
    return Line;
  }

  /// Reports a header-area line the updater cannot read: it refuses the package.
  void
  LineFailure (
    const LineRead    &Line,
    std::string_view  What
    )
  {
    if (Line.TooLong) {
      Add (Line.Start, Severity::Error,
           fmt::format ("the {} has no line end within {} characters: the updater cannot read it and refuses the package",
                        What, kHeaderLineSize - 1));
    } else if (Line.Start >= mEnd) {
      Add (mEnd, Severity::Error, fmt::format ("missing {}: the updater refuses the package", What));
    } else {
      Add (Line.Start, Severity::Error,
           fmt::format ("the text ends before the {} does (no line end): the updater refuses the package", What));
    }
  }

  void
  CheckLineEnd (
    const LineRead  &Line
    )
  {
    switch (Line.Ending) {
      case LineEnding::CrLf:
        break;
      case LineEnding::Lf:
        Add (Line.ContentEnd, Severity::Warning, "line ends in LF alone, not CR LF");
        break;
      case LineEnding::Cr:
        Add (Line.ContentEnd, Severity::Warning, "line ends in CR alone, not CR LF");
        break;
      case LineEnding::LfLf:
        Add (Line.ContentEnd, Severity::Warning,
             "line ends in LF alone, and the empty line after it is taken as part of this line's end");
        break;
    }
  }

  //
  // Header line, date, version and the three lengths. Returns false when the
  // sections cannot be placed.
  //
  bool
  HeaderArea ()
  {
    if (mEnd == 0) {
      Add (0, Severity::Error, "the text is empty: the updater cannot read a header line and refuses the package");
      return false;
    }

    LineRead  First = ReadLine (0, kHeaderLineSize);
    if (!First.Ok) {
      LineFailure (First, "first line");
      return false;
    }

    LineRead  Date = First;
    mHeaderPresent = !Content (First).empty () && (Content (First)[0] == '<');
    if (mHeaderPresent) {
      HeaderLine (First);
      CheckLineEnd (First);
      Date = SkippedLines (First.Next);
      if (!Date.Ok) {
        LineFailure (Date, "date line");
        return false;
      }
    } else {
      NoHeader (First);
    }

    CheckLineEnd (Date);
    if (Content (Date).size () > kFieldMax) {
      Add (Date.Start + kFieldMax, Severity::Warning,
           fmt::format ("the date is {} characters; the updater keeps the first {}", Content (Date).size (), kFieldMax));
    }

    LineRead  Version = ReadLine (Date.Next, kHeaderLineSize);
    if (!Version.Ok) {
      LineFailure (Version, "version line");
      return false;
    }

    VersionLine (Version);
    CheckLineEnd (Version);

    return LengthLines (Version.Next);
  }

  /// Lines after the header line that begin with '<', which the updater
  /// skips; returns the first that does not, or the one it could not read.
  LineRead
  SkippedLines (
    std::size_t  Position
    )
  {
    for ( ; ; ) {
      LineRead  Line = ReadLine (Position, kHeaderLineSize);
      if (!Line.Ok || Content (Line).empty () || (Content (Line)[0] != '<')) {
        return Line;
      }

      Add (Line.Start, Severity::Warning, "line begins with '<' after the header line: the updater skips it");
      CheckLineEnd (Line);
      Position = Line.Next;
    }
  }

  /// The three length lines from Position; false when the sections cannot be placed.
  bool
  LengthLines (
    std::size_t  Position
    )
  {
    bool  Trusted = true;

    for (int Index = 0; Index < 3; Index++) {
      mLengthLines[Index] = ReadLine (Position, kHeaderLineSize);
      if (!mLengthLines[Index].Ok) {
        LineFailure (mLengthLines[Index], fmt::format ("{} length line", kSectionNames[Index]));
        return false;
      }

      Trusted &= LengthLine (Index, mLengthLines[Index]);
      CheckLineEnd (mLengthLines[Index]);
      Position = mLengthLines[Index].Next;
    }

    mSectionsStart = Position;
    return Trusted;
  }

  void
  NoHeader (
    const LineRead  &First
    )
  {
    std::string  Line = Upper (Content (First));
    if (  (Line.find ("THQA") != std::string::npos) || (Line.find ("CFG=") != std::string::npos)
       || (Line.find ("FW=") != std::string::npos))
    {
      Add (First.Start, Severity::Error,
           "this line looks like a header line but does not begin with '<': the updater takes it as the date line "
           "and applies no section");
    } else {
      Add (First.Start, Severity::Warning,
           "no header line (the first line does not begin with '<'): the updater applies no section of this package");
    }
  }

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
    )
  {
    for (int Name = 0; Name < 3; Name++) {
      if (Key == kSectionNames[Name]) {
        return Name;
      }
    }

    return -1;
  }

  /// One KEY=VALUE token of the header line, at Offset in the text.
  void
  HeaderToken (
    std::string_view  Token,
    std::size_t       Offset,
    HeaderKeys        &Keys
    )
  {
    std::size_t  Equal = Token.find ('=');
    if (Equal == std::string_view::npos) {
      Add (Offset, Severity::Error, fmt::format ("'{}' in the header line is not KEY=VALUE", Token));
      return;
    }

    std::string_view  Key   = Token.substr (0, Equal);
    std::string_view  Value = Token.substr (Equal + 1);
    int               Which = SectionNamed (Key);
    if (Which < 0) {
      Which = SectionNamed (Upper (Key));
      if (Which >= 0) {
        Add (Offset, Severity::Error,
             fmt::format ("key '{}' must be written {}: the updater knows the keys in capitals only", Key,
                          kSectionNames[Which]));
        Keys.Seen[Which] = Keys.Faulty[Which] = true;
      } else {
        Add (Offset, Severity::Error, fmt::format ("unknown key '{}' in the header line: the keys are THQA, CFG and FW", Key));
      }

      return;
    }

    if (Keys.Seen[Which]) {
      Add (Offset, Severity::Error, fmt::format ("key {} appears twice in the header line", Key));
      return;
    }

    Keys.Seen[Which]      = true;
    Keys.KeyOffset[Which] = Offset;
    if (Which < Keys.Last) {
      Add (Offset, Severity::Error,
           fmt::format ("key {} comes after {}: the updater finds the keys only in the order THQA, CFG, FW", Key,
                        kSectionNames[Keys.Last]));
      Keys.Faulty[Which] = true;
    }

    Keys.Last = std::max (Keys.Last, Which);
    if ((Value == "ON") || (Value == "OFF")) {
      Keys.Meant[Which] = (Value == "ON") ? 1 : 0;
    } else {
      Add (Offset + Equal + 1, Severity::Error,
           fmt::format ("value '{}' of {} is neither ON nor OFF: only ON turns a section on", Value, Key));
      Keys.Faulty[Which] = true;
    }
  }

  /// The tokens between '<' and '>' (or the line's end), separated by blanks or commas.
  HeaderKeys
  HeaderTokens (
    std::string_view  Text,
    std::size_t       Base,
    std::size_t       Inner
    )
  {
    HeaderKeys  Keys;
    auto        IsSeparator = [](char C) { return (C == ' ') || (C == '\t') || (C == ','); };

    for (std::size_t Index = 1; Index < Inner;) {
      if (IsSeparator (Text[Index])) {
        Index++;
        continue;
      }

      std::size_t  TokenStart = Index;
      while ((Index < Inner) && !IsSeparator (Text[Index])) {
        Index++;
      }

      HeaderToken (Text.substr (TokenStart, Index - TokenStart), Base + TokenStart, Keys);
    }

    return Keys;
  }

  /// Where the updater's own parser reads a section otherwise than the line means it.
  void
  HeaderAsRead (
    std::string_view  Text,
    std::size_t       Base,
    const HeaderKeys  &Keys
    )
  {
    std::array<bool, 3>  Read = UpdaterFlags (Text);
    for (int Name = 0; Name < 3; Name++) {
      if (!Keys.Faulty[Name] && (Keys.Meant[Name] >= 0) && ((Keys.Meant[Name] == 1) != Read[Name])) {
        Add (Keys.Seen[Name] ? Keys.KeyOffset[Name] : Base, Severity::Error,
             fmt::format ("the updater reads {} as {}, though the line says {}: it finds THQA only right after '<', "
                          "then CFG and FW each after the key before, one space apart",
                          kSectionNames[Name], Read[Name] ? "ON" : "OFF", Keys.Meant[Name] ? "ON" : "OFF"));
      }
    }
  }

  /// A header line without faults that is not in the usual form.
  void
  HeaderForm (
    std::string_view  Text,
    std::size_t       Base,
    const HeaderKeys  &Keys
    )
  {
    const auto   &Meant = Keys.Meant;
    std::string  Form   = fmt::format ("<THQA={} CFG={} FW={}>", Meant[0] ? "ON" : "OFF", Meant[1] ? "ON" : "OFF",
                                       Meant[2] ? "ON" : "OFF");
    auto         Differs = std::mismatch (Form.begin (), Form.end (), Text.begin (), Text.end ());
    if ((Differs.first != Form.end ()) || (Differs.second != Text.end ())) {
      Add (Base + (std::size_t)(Differs.second - Text.begin ()), Severity::Warning,
           fmt::format ("the header line is not in the form {}; the updater reads it as meant here", Form));
    }
  }

  void
  HeaderLine (
    const LineRead  &Line
    )
  {
    std::string_view  Text         = Content (Line);
    std::size_t       Base         = Line.Start;
    std::size_t       Close        = Text.find ('>');
    std::size_t       Inner        = (Close == std::string_view::npos) ? Text.size () : Close;
    std::size_t       ErrorsBefore = mErrors;
    HeaderKeys        Keys         = HeaderTokens (Text, Base, Inner);

    for (int Name = 0; Name < 3; Name++) {
      if (!Keys.Seen[Name]) {
        Keys.Meant[Name] = 0;
        Add (Base + Inner, Severity::Warning,
             fmt::format ("no {} key in the header line: the {} section is off", kSectionNames[Name], kSectionNames[Name]));
      }
    }

    if (Close == std::string_view::npos) {
      Add (Base + Text.size (), Severity::Warning, "the header line has no closing '>'");
    } else if (Close + 1 < Text.size ()) {
      Add (Base + Close + 1, Severity::Warning, "text after '>' in the header line is ignored");
    }

    HeaderAsRead (Text, Base, Keys);
    if ((mErrors == ErrorsBefore) && Keys.Seen[0] && Keys.Seen[1] && Keys.Seen[2]) {
      HeaderForm (Text, Base, Keys);
    }
  }

  static std::array<bool, 3>
  UpdaterFlags (
    std::string_view  Line
    )
  {
    return HeaderFlags (Line);
  }

  void
  VersionLine (
    const LineRead  &Line
    )
  {
    std::string_view  Text = Content (Line);
    if (Text.size () < PACKAGE_VERSION_DIGITS) {
      Add (Line.Start + Text.size (), Severity::Error,
           fmt::format ("the version line has {} characters; the updater needs {} hex digits and refuses the package",
                        Text.size (), PACKAGE_VERSION_DIGITS));
      return;
    }

    for (std::size_t Index = 0; Index < PACKAGE_VERSION_DIGITS; Index++) {
      if (!IsUpperHex (Text[Index])) {
        Add (Line.Start + Index, Severity::Error, BadDigit (Text[Index], "the target version"));
        return;
      }
    }

    if (Text.size () > PACKAGE_VERSION_DIGITS) {
      Add (Line.Start + PACKAGE_VERSION_DIGITS, Severity::Warning,
           fmt::format ("the version line goes on after its {} digits: the updater ignores the rest",
                        PACKAGE_VERSION_DIGITS));
    }
  }

  bool
  LengthLine (
    int             Which,
    const LineRead  &Line
    )
  {
    std::string_view  Text = Content (Line);
    if (Text.size () > PACKAGE_MAX_HEX_DIGITS) {
      Add (Line.Start + PACKAGE_MAX_HEX_DIGITS, Severity::Error,
           fmt::format ("the {} length has {} digits; a length has at most {} and the updater refuses the package",
                        kSectionNames[Which], Text.size (), PACKAGE_MAX_HEX_DIGITS));
      return false;
    }

    for (std::size_t Index = 0; Index < Text.size (); Index++) {
      if (!IsUpperHex (Text[Index])) {
        Add (Line.Start + Index, Severity::Error,
             BadDigit (Text[Index], fmt::format ("the {} length", kSectionNames[Which])));
        return false;
      }
    }

    const char  *Digits = Text.data ();
    mLengths[Which] = ParseHexDigits (&Digits, Text.size ());
    return true;
  }

  //
  // The three sections, placed as the updater places them.
  //
  void
  Sections ()
  {
    std::array<bool, 3>  Flags = UpdaterFlags (mHeaderPresent ? Content (ReadLine (0, kHeaderLineSize)) : "");
    std::size_t          Offset = mSectionsStart;
    bool                 Placed = true;

    // A package with every section off passes every step and does nothing.
    bool  AnyActive = false;
    for (int Which = 0; Which < 3; Which++) {
      AnyActive = AnyActive || (Flags[Which] && (mLengths[Which] != 0));
    }

    if (!AnyActive) {
      Add (0, Severity::Warning, "no section is turned on (or every one turned on is empty): the updater does nothing with this package");
    }

    for (int Which = 0; Which < 3; Which++) {
      const char  *Name   = kSectionNames[Which];
      std::size_t Length  = mLengths[Which];
      bool        Active  = Flags[Which] && (Length != 0);
      std::size_t LineAt  = mLengthLines[Which].Start;

      if (Flags[Which] && (Length == 0)) {
        Add (LineAt, Severity::Warning,
             fmt::format ("{} is ON in the header but its length is 0: the updater skips the section", Name));
      } else if (!Flags[Which] && (Length != 0)) {
        Add (LineAt, Severity::Warning,
             fmt::format ("the {} section of {} bytes is carried but {}: the updater skips it", Name, Length,
                          mHeaderPresent ? "OFF in the header" : "there is no header line"));
      }

      if (Placed && (Offset + Length > mEnd)) {
        Add (LineAt, Active ? Severity::Error : Severity::Warning,
             fmt::format ("the {} section ({} bytes from offset {}) runs {} bytes past the end of the text{}", Name,
                          Length, Offset, Offset + Length - mEnd,
                          Active ? ": the updater refuses the package" : ""));
        Placed = false;
      }

      if (Placed && (Length != 0)) {
        Severity  Level = Active ? Severity::Error : Severity::Warning;
        switch (Which) {
          case 0: ThqaSection (Offset, Offset + Length, Level); break;
          case 1: CfgSection (Offset, Offset + Length, Level); break;
          default: FwSection (Offset, Offset + Length, Level); break;
        }
      }

      Offset += Length;
    }

    if (Placed && (Offset < mEnd)) {
      Add (Offset, Severity::Warning,
           fmt::format ("{} bytes after the last section are never read: the section lengths end here", mEnd - Offset));
    }
  }

  /// A row of Count hex bytes separated by single spaces, read at fixed columns.
  bool
  HexRow (
    std::size_t       Start,
    std::string_view  Text,
    std::size_t       Count,
    Severity          Level,
    std::string_view  What
    )
  {
    std::size_t  Width = THQA_LINE_LENGTH (Count);
    for (std::size_t Column = 0; Column < std::min (Width, Text.size ()); Column++) {
      char  Character = Text[Column];
      if (Column % 3 == 2) {
        if (Character != ' ') {
          Add (Start + Column, Level,
               fmt::format ("{} where {} needs one space between bytes: the updater reads the bytes at fixed columns",
                            Show (Character), What));
          return false;
        }
      } else if (!IsUpperHex (Character)) {
        Add (Start + Column, Level, BadDigit (Character, What));
        return false;
      }
    }

    if (Text.size () < Width) {
      Add (Start + Text.size (), Level,
           fmt::format ("{} has {} bytes; the updater reads {}", What, (Text.size () + 1) / 3, Count));
      return false;
    }

    if (Text.size () > Width) {
      Add (Start + Width, Level,
           fmt::format ("{} goes on after its {} bytes: the updater reads {} and ignores the rest", What, Count, Count));
      return false;
    }

    return true;
  }

  void
  ThqaSection (
    std::size_t  Start,
    std::size_t  End,
    Severity     Level
    )
  {
    std::size_t  Position  = Start;
    std::size_t  Lines     = 0;
    std::size_t  BodyLines = 0;

    while (Position < End) {
      if ((Lines >= THQA_HEADER_LINES) && (End - Position <= kThqaTail)) {
        Add (Position, Level,
             fmt::format ("the last {} bytes of the THQA section are not read: body lines are taken only while more "
                          "than {} bytes remain", End - Position, kThqaTail));
        return;
      }

      LineRead  Line = ReadLine (Position, kThqaLineSize);
      if (!Line.Ok) {
        Add (Position, Level,
             Line.TooLong ? fmt::format ("THQA line longer than {} characters: the updater cannot read it and the "
                                         "THQA update fails", kThqaLineSize - 1)
                          : std::string ("the THQA section's last line has no line end"));
        return;
      }

      if (Line.Next > End) {
        Add (End, Level, "the THQA section ends inside this line: its length does not match its lines");
        return;
      }

      static constexpr const char  *kHeaderWhat[THQA_HEADER_LINES] = { "THQA line 1", "THQA line 2", "THQA line 3" };
      if (Lines < THQA_HEADER_LINES) {
        HexRow (Line.Start, Content (Line), gThqaHeaderLineBytes[Lines], Level, kHeaderWhat[Lines]);
      } else {
        BodyLines++;
        if (BodyLines == kMaxBodyLines + 1) {
          Add (Line.Start, Level,
               fmt::format ("more than {} THQA body lines: the blob holds at most {} body bytes and the THQA update "
                            "fails", kMaxBodyLines, kMaxBodyLines * THQA_BODY_BYTES_PER_LINE));
        }

        HexRow (Line.Start, Content (Line), 8, Level, "the THQA body line");
      }

      CheckLineEnd (Line);
      Lines++;
      Position = Line.Next;
    }

    if (Lines < THQA_HEADER_LINES) {
      Add (End, Level, fmt::format ("the THQA section has {} lines; it needs {} header lines", Lines, THQA_HEADER_LINES));
    } else if (BodyLines == 0) {
      Add (Start, Level, "the THQA section has no body lines: the blob has nothing to carry and the THQA update fails");
    }
  }

  void
  CfgSection (
    std::size_t  Start,
    std::size_t  End,
    Severity     Level
    )
  {
    std::size_t                              Position = Start;
    UINT32                                   Type35   = 0;
    std::set<std::pair<unsigned, unsigned>>  Written;

    while ((Position < End) && (End - Position > kCfgTail)) {
      std::size_t  Newline    = mText.find ('\n', Position);
      std::size_t  LineEnd    = (Newline == std::string_view::npos || Newline >= mEnd) ? mEnd : Newline + 1;
      std::size_t  ContentEnd = (LineEnd > Position && mText[LineEnd - 1] == '\n') ? LineEnd - 1 : LineEnd;
      bool         Cr         = (ContentEnd > Position) && (mText[ContentEnd - 1] == '\r');
      if (Cr) {
        ContentEnd--;
      }

      CfgLine (Position, mText.substr (Position, ContentEnd - Position), LineEnd, End, Cr, Level, Type35, Written);
      Position = LineEnd;
    }

    if (Position > End) {
      return;
    }

    if (Position < End) {
      Add (Position, Level,
           fmt::format ("the last {} bytes of the CFG section are not read: lines are taken only while more than {} "
                        "bytes remain", End - Position, kCfgTail));
    }
  }

  /// The type, instance and count fields: four uppercase digits each, one
  /// space after the first two. False when they cannot be read.
  bool
  CfgFields (
    std::size_t       Start,
    std::string_view  Text,
    Severity          Level,
    unsigned          (&Fields)[3]
    )
  {
    static constexpr const char  *kFieldNames[3] = { "the object type", "the instance", "the byte count" };

    for (int Field = 0; Field < 3; Field++) {
      std::size_t  At = CONFIG_FIELD_COLUMN ((std::size_t)Field);
      if (At + CONFIG_FIELD_DIGITS > Text.size ()) {
        if (HexDigits (Start + At, Start + Text.size (), Level, kFieldNames[Field])) {
          Add (Start + Text.size (), Level,
               fmt::format ("configuration line ends inside {}: each line starts with three 4-digit fields",
                            kFieldNames[Field]));
        }

        return false;
      }

      if (!HexDigits (Start + At, Start + At + CONFIG_FIELD_DIGITS, Level, kFieldNames[Field])) {
        return false;
      }

      const char  *Digits = Text.data () + At;
      Fields[Field] = ParseHexDigits (&Digits, CONFIG_FIELD_DIGITS);
      const std::size_t  Separator = At + CONFIG_FIELD_DIGITS;
      if ((Field < 2) && ((Separator >= Text.size ()) || (Text[Separator] != ' '))) {
        Add (Start + Separator, Level,
             fmt::format ("{} after {} where one space belongs: the updater skips exactly one character after every "
                          "field", (Separator < Text.size ()) ? Show (Text[Separator]) : std::string ("the line end"),
                          kFieldNames[Field]));
        return false;
      }
    }

    return true;
  }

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
    )
  {
    // The line's content ends with the last byte's digits (its separator is the line end).
    const std::size_t  Width   = CONFIG_BYTE_COLUMN ((std::size_t)Count) - 1;
    const std::size_t  Carried = (Text.size () >= CONFIG_BYTE_COLUMN (0) - 1)
                                 ? (Text.size () - (CONFIG_BYTE_COLUMN (0) - 1)) / CONFIG_CHARS_PER_BYTE : 0;
    if (!HexBytes (Start, Text, Count, Level)) {
      return false;
    }

    if (Text.size () < Width) {
      Add (Start + Text.size (), Level,
           fmt::format ("the byte count says {} but the line carries {}: the updater reads on into the next line",
                        Count, Carried));
      return false;
    }

    if (Text.size () > Width) {
      Add (Start + Width, Level,
           fmt::format ("the line carries more than the {} bytes its count says: the updater takes the rest as the "
                        "next line", Count));
      return false;
    }

    if ((LineEnd == Start + Text.size ()) || !Cr) {
      Add (Start + Text.size (), Level,
           (LineEnd == Start + Text.size ())
             ? std::string ("configuration line has no line end")
             : std::string ("configuration line ends in LF alone: the updater skips CR and LF by position and loses "
                            "the next line's first character"));
      return false;
    }

    return true;
  }

  /// Where the line lands: type-35 lines are placed by their order as well
  /// as by their instance; a second line for an instance overwrites the first.
  void
  CfgPlacement (
    std::size_t                              Start,
    unsigned                                 Type,
    unsigned                                 Instance,
    UINT32                                   &Type35,
    std::set<std::pair<unsigned, unsigned>>  &Written
    )
  {
    const UINT32    Before = Type35;
    const unsigned  Lands  = ConfigLineSlot ((UINT16)Type, (UINT16)Instance, &Type35);
    if ((Type == OBJECT_TYPE_STACKED_CONFIG) && (Instance != 0) && (Before != 0)) {
      Add (Start + CONFIG_INSTANCE_COLUMN, Severity::Warning,
           fmt::format ("type-35 line for instance {} after {} earlier type-35 lines: the updater places type-35 "
                        "lines by their order too and writes instance {}", Instance, Before, Lands));
    }

    if (!Written.insert ({ Type, Lands }).second) {
      Add (Start, Severity::Warning,
           fmt::format ("instance {} of type {} is written again here: the earlier line is overwritten", Lands, Type));
    }
  }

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
    )
  {
    unsigned  Fields[3] = {};
    if (!CfgFields (Start, Text, Level, Fields)) {
      return;
    }

    unsigned  Type = Fields[0], Instance = Fields[1], Count = Fields[2];
    if (Count > kMaxConfigCount) {
      Add (Start + CONFIG_COUNT_COLUMN, Level,
           fmt::format ("byte count 0x{:04X} is over 0x{:X}: the updater's line buffer holds {} bytes", Count,
                        kMaxConfigCount, CONFIG_LINE_BUFFER_SIZE));
      return;
    }

    if (Type > 0xFF) {
      Add (Start, Level,
           fmt::format ("object type 0x{:04X} is above 0xFF: it matches no object and the configuration update fails",
                        Type));
    }

    if (!CfgBytes (Start, Text, Count, LineEnd, Cr, Level)) {
      return;
    }

    if (LineEnd > SectionEnd) {
      Add (SectionEnd, Level, "the CFG section ends inside this line: its length does not match its lines");
      return;
    }

    CfgPlacement (Start, Type, Instance, Type35, Written);
  }

  bool
  HexBytes (
    std::size_t       Start,
    std::string_view  Text,
    unsigned          Count,
    Severity          Level
    )
  {
    for (std::size_t Byte = 0; Byte < Count; Byte++) {
      std::size_t  Separator = CONFIG_BYTE_COLUMN (Byte) - 1;   // the one before the byte's digits
      if (Separator >= Text.size ()) {
        return true;   // too few bytes: reported by the caller
      }

      if (Text[Separator] != ' ') {
        Add (Start + Separator, Level,
             fmt::format ("{} before data byte {} where one space belongs: the updater reads the bytes at fixed "
                          "columns", Show (Text[Separator]), Byte + 1));
        return false;
      }

      for (std::size_t Digit = 1; Digit <= 2; Digit++) {
        if (Separator + Digit >= Text.size ()) {
          return true;
        }

        if (!IsUpperHex (Text[Separator + Digit])) {
          Add (Start + Separator + Digit, Level,
               BadDigit (Text[Separator + Digit], fmt::format ("data byte {}", Byte + 1)));
          return false;
        }
      }
    }

    return true;
  }

  /// Reports the first character in [From, To) that is not an uppercase hex digit.
  bool
  HexDigits (
    std::size_t       From,
    std::size_t       To,
    Severity          Level,
    const std::string &Where
    )
  {
    for (std::size_t Digit = From; Digit < To; Digit++) {
      if (!IsUpperHex (mText[Digit])) {
        Add (Digit, Level, BadDigit (mText[Digit], Where));
        return false;
      }
    }

    return true;
  }

  /// Why the frame reader stopped at frame Number, said where it stopped.
  void
  FrameStop (
    SECTION_READ          Read,
    std::size_t           Position,
    std::size_t           End,
    std::size_t           Number,
    const FIRMWARE_FRAME  &Frame,
    Severity              Level
    )
  {
    const std::size_t  Left = End - Position;
    if ((Read == SectionZeroLength) && (Left > FRAME_LENGTH_DIGITS)) {
      Add (Position, Level, fmt::format ("frame length 0 ends the FW section: the {} characters after it are never sent",
                                         Left - FRAME_LENGTH_DIGITS));
    } else if (Read == SectionFrameTooLong) {
      Add (Position, Level,
           fmt::format ("frame {} has {} data bytes, over {}: the updater stops here and sends nothing from here on",
                        Number, Frame.DataLength, FRAME_MAX_DATA_LENGTH));
    } else if ((Read == SectionItemCut) && (Left < FRAME_LENGTH_DIGITS)) {
      Add (Position, Level,
           fmt::format ("frame {}'s length needs {} digits but the FW section ends after {}: the frame is cut by the "
                        "section's end and the firmware update fails", Number, FRAME_LENGTH_DIGITS, Left));
    } else if (Read == SectionItemCut) {
      Add (Position, Level,
           fmt::format ("frame {} needs {} digits of data but the FW section ends after {}: the frame is cut by the "
                        "section's end and the firmware update fails", Number, 2 * Frame.DataLength,
                        Left - FRAME_LENGTH_DIGITS));
    }
  }

  void
  FwSection (
    std::size_t  Start,
    std::size_t  End,
    Severity     Level
    )
  {
    const CHAR8     *Cursor = mText.data () + Start;
    FIRMWARE_FRAME  Frame;

    for (std::size_t Number = 1; ; Number++) {
      const std::size_t  Position = (std::size_t)(Cursor - mText.data ());
      if ((End - Position >= FRAME_LENGTH_DIGITS) &&
          !HexDigits (Position, Position + FRAME_LENGTH_DIGITS, Level, fmt::format ("frame {}'s length", Number)))
      {
        return;
      }

      const SECTION_READ  Read = ReadFirmwareFrame (&Cursor, mText.data () + End, &Frame);
      if (Read != SectionItemRead) {
        FrameStop (Read, Position, End, Number, Frame, Level);
        return;
      }

      HexDigits (Position + FRAME_LENGTH_DIGITS, (std::size_t)(Cursor - mText.data ()), Level,
                 fmt::format ("frame {}'s data", Number));
      if (!FrameIsSent (Frame.DataLength)) {
        Add (Position, Level,
             fmt::format ("frame {} is {} bytes in all, over {}: the updater skips it and sends the next", Number,
                          FrameSentBytes (Frame.DataLength), FRAME_MAX_SENT_BYTES));
      }
    }
  }

  /// Whatever the walk above missed, the updater's own header reader decides.
  void
  SafetyNet ()
  {
    if ((mErrors != 0) || (mText.size () > TOUCH_PACKAGE_TEXT_SIZE)) {
      return;
    }

    const UpdaterView  View    = ReadAsUpdater (mText);
    const std::string  Refuses = View.Refuses ();
    if (Refuses == "header") {
      Add (0, Severity::Error, "the updater refuses this package");
    } else if (!Refuses.empty ()) {
      Add (0, Severity::Error, fmt::format ("the updater refuses the {} section: its update fails", Refuses));
    }
  }

  std::string_view         mText;
  std::size_t              mEnd;
  std::vector<Finding>     mFindings;
  std::size_t              mErrors        = 0;
  bool                     mHeaderPresent = false;
  std::array<LineRead, 3>  mLengthLines {};
  std::array<std::size_t, 3>  mLengths {};
  std::size_t              mSectionsStart = 0;
};

}  // namespace

TextPosition
PositionOf (
  std::string_view  Text,
  std::size_t       Offset
  )
{
  Offset = std::min (Offset, Text.size ());
  std::size_t  Line      = 1 + (std::size_t)std::count (Text.begin (), Text.begin () + (std::ptrdiff_t)Offset, '\n');
  std::size_t  LineStart = Text.rfind ('\n', Offset == 0 ? std::string_view::npos : Offset - 1);
  LineStart = (LineStart == std::string_view::npos || Offset == 0) ? 0 : LineStart + 1;
  return { Line, Offset - LineStart + 1 };
}

std::vector<Finding>
CheckPackage (
  std::string_view  Text
  )
{
  return Checker (Text).Run ();
}

std::string
FormatFinding (
  std::string_view  File,
  std::string_view  Text,
  const Finding     &Item
  )
{
  TextPosition  Position = PositionOf (Text, Item.Offset);
  return fmt::format ("{}:{}:{}: {}: {}", File, Position.Line, Position.Column,
                      Item.Level == Severity::Error ? "error" : "warning", Item.Message);
}

bool
HasErrors (
  const std::vector<Finding>  &Findings
  )
{
  return std::any_of (Findings.begin (), Findings.end (), [](const Finding &F) { return F.Level == Severity::Error; });
}

}  // namespace touchfw

// The package checker: the header line, the date, the version and the three lengths.

#include "PackageCheckWalk.h"

#include "UpdaterView.h"

#include <fmt/core.h>

#include <algorithm>

namespace touchfw::check {

// Walks the header, date, version and three length lines in that order, each starting where the
// line before ended. It returns false when a line cannot be read, since the lines after it cannot
// be located, or when a length is malformed; only true lets Run check the sections.
bool
Checker::HeaderArea ()
{
  // The text is empty, or a NUL at offset 0 made it empty.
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
  // Without a leading '<', the first line is itself the date line, so Date stays First.
  mHeaderPresent = !Content (First).empty () && (Content (First)[0] == '<');
  if (mHeaderPresent) {
    HeaderLine (First);
    CheckLineEnd (First);
    // Lines beginning with '<' after the header are skipped, so the date is the first line that
    // does not begin with '<'.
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

// Returns the first line that fails to read, is empty or does not begin with '<'. Each line
// skipped before it gets a warning and an ending check.
LineRead
Checker::SkippedLines (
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

bool
Checker::LengthLines (
  std::size_t  Position
  )
{
  bool  Trusted = true;

  // A malformed length does not stop the loop, because &= still lets the next lines be located and
  // checked. Only an unreadable line ends the walk early, leaving mSectionsStart unset.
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
Checker::NoHeader (
  const LineRead  &First
  )
{
  // Uppercasing first makes lowercase spellings such as "cfg=on" count as header-like too.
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

// Returns the key's index in kSectionNames, matching case exactly, or -1 when there is none.
int
Checker::SectionNamed (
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

void
Checker::HeaderToken (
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
    // A key that matches only once raised is marked Seen, which avoids a second "no key" warning,
    // and Faulty, which keeps HeaderAsRead from judging it; an unknown key is marked neither.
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

  // The second occurrence is dropped, so the first one's value stands.
  if (Keys.Seen[Which]) {
    Add (Offset, Severity::Error, fmt::format ("key {} appears twice in the header line", Key));
    return;
  }

  Keys.Seen[Which]      = true;
  Keys.KeyOffset[Which] = Offset;
  // Keys.Last is the highest index seen so far. In "<CFG=ON THQA=ON ...", THQA (index 0) comes
  // after CFG (index 1) and is marked faulty.
  if (Which < Keys.Last) {
    Add (Offset, Severity::Error,
         fmt::format ("key {} comes after {}: the updater finds the keys only in the order THQA, CFG, FW", Key,
                      kSectionNames[Keys.Last]));
    Keys.Faulty[Which] = true;
  }

  Keys.Last = std::max (Keys.Last, Which);
  // Only exact ON or OFF give a meaning; any other value leaves Meant unset and marks the key
  // faulty.
  if ((Value == "ON") || (Value == "OFF")) {
    Keys.Meant[Which] = (Value == "ON") ? 1 : 0;
  } else {
    Add (Offset + Equal + 1, Severity::Error,
         fmt::format ("value '{}' of {} is neither ON nor OFF: only ON turns a section on", Value, Key));
    Keys.Faulty[Which] = true;
  }
}

// Scans from index 1, just past '<', up to Inner, splitting on spaces, tabs and commas. Each token
// carries its offset in the text, Base plus its start, so findings point at it.
Checker::HeaderKeys
Checker::HeaderTokens (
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

void
Checker::HeaderAsRead (
  std::string_view  Text,
  std::size_t       Base,
  const HeaderKeys  &Keys
  )
{
  std::array<bool, 3>  Read = UpdaterFlags (Text);
  for (int Name = 0; Name < 3; Name++) {
    // Compares what the line means with what the updater reads, only for keys whose meaning is
    // clear. A key that was never written is reported at the line's start.
    if (!Keys.Faulty[Name] && (Keys.Meant[Name] >= 0) && ((Keys.Meant[Name] == 1) != Read[Name])) {
      Add (Keys.Seen[Name] ? Keys.KeyOffset[Name] : Base, Severity::Error,
           fmt::format ("the updater reads {} as {}, though the line says {}: it finds THQA only right after '<', "
                        "then CFG and FW each after the key before, one space apart",
                        kSectionNames[Name], Read[Name] ? "ON" : "OFF", Keys.Meant[Name] ? "ON" : "OFF"));
    }
  }
}

// Compares the whole line with the canonical form built from the meanings and warns at the first
// difference. "<THQA=ON,CFG=OFF FW=ON>" differs at the comma, at Base plus 8.
void
Checker::HeaderForm (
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
Checker::HeaderLine (
  const LineRead  &Line
  )
{
  std::string_view  Text         = Content (Line);
  std::size_t       Base         = Line.Start;
  std::size_t       Close        = Text.find ('>');
  std::size_t       Inner        = (Close == std::string_view::npos) ? Text.size () : Close;
  std::size_t       ErrorsBefore = mErrors;
  HeaderKeys        Keys         = HeaderTokens (Text, Base, Inner);

  // A missing key counts as off, so later comparisons judge it as OFF.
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
  // The form is suggested only when this line added no error and all three keys were written, so
  // every meaning is 0 or 1.
  if ((mErrors == ErrorsBefore) && Keys.Seen[0] && Keys.Seen[1] && Keys.Seen[2]) {
    HeaderForm (Text, Base, Keys);
  }
}

std::array<bool, 3>
Checker::UpdaterFlags (
  std::string_view  Line
  )
{
  // Gives the updater-side reading of the line, as HeaderFlags yields it, in kSectionNames order.
  return HeaderFlags (Line);
}

void
Checker::VersionLine (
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

  // Stops at the first bad digit, so one finding is given per version line.
  for (std::size_t Index = 0; Index < PACKAGE_VERSION_DIGITS; Index++) {
    if (!IsUpperHex (Text[Index])) {
      Add (Line.Start + Index, Severity::Error, BadDigit (Text[Index], "the target version"));
      return;
    }
  }

  // Set only when every digit is valid: this is the offset of the version's second half. With 8
  // digits, that is Line.Start plus 4.
  mConfigVersionAt = Line.Start + PACKAGE_VERSION_DIGITS / 2;
  if (Text.size () > PACKAGE_VERSION_DIGITS) {
    Add (Line.Start + PACKAGE_VERSION_DIGITS, Severity::Warning,
         fmt::format ("the version line goes on after its {} digits: the updater ignores the rest",
                      PACKAGE_VERSION_DIGITS));
  }
}

bool
Checker::LengthLine (
  int             Which,
  const LineRead  &Line
  )
{
  std::string_view  Text = Content (Line);
  // Too many digits, or any non-capital-hex byte, returns false; LengthLines then marks the
  // lengths untrusted and mLengths for this section is left unset.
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

}  // namespace touchfw::check

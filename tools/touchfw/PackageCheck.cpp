// The package checker: its lines, its helpers and what it reports.

#include "PackageCheckWalk.h"

#include "UpdaterView.h"

#include <fmt/core.h>

#include <algorithm>

namespace touchfw {
namespace check {

// Accepts only the digits and the capital letters A to F, so a lowercase hex digit counts as a bad
// digit here and BadDigit gives it its own message.
bool
IsUpperHex (
  char  Character
  )
{
  return ((Character >= '0') && (Character <= '9')) || ((Character >= 'A') && (Character <= 'F'));
}

// Raises ASCII a to z only and leaves every other byte alone. Callers use it to match header keys
// regardless of case and to spot header-like words in a line that lacks '<'.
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

// Names a character for a message: the line-end, tab and space characters by name, control and
// non-ASCII bytes as two-digit hex, and every other printable byte quoted.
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

std::string
BadDigit (
  char              Character,
  std::string_view  Where
  )
{
  // Subtracting 55 is the capital-letter arithmetic ('A', 65, gives 10). The message reports what
  // that arithmetic yields for a lowercase letter: 'a' (97) gives 42, not 10.
  if ((Character >= 'a') && (Character <= 'f')) {
    return fmt::format ("lowercase hex digit '{}' in {}: the updater reads uppercase digits only and takes it as {}",
                        Character, Where, (int)Character - 55);
  }

  return fmt::format ("{} in {} is not a hex digit: the updater misreads it", Show (Character), Where);
}

// A text over the block size is still read, so its other faults are reported too. A NUL shortens
// mEnd, and the header area decides whether the section lengths can be trusted enough to walk the
// sections.
std::vector<Finding>
Checker::Run ()
{
  if (mText.size () > TOUCH_PACKAGE_TEXT_SIZE) {
    Add (TOUCH_PACKAGE_TEXT_SIZE, Severity::Error,
         fmt::format ("the text is {} bytes; the package block holds at most {}", mText.size (), TOUCH_PACKAGE_TEXT_SIZE));
  }

  std::size_t  Nul = mText.find ('\0');
  if (Nul != std::string_view::npos) {
    Add (Nul, Severity::Error, "NUL byte: the updater takes the text to end here");
    // Every later ReadLine is bounded by mEnd, so nothing past the NUL is read as a line.
    mEnd = Nul;
  }

  if (HeaderArea ()) {
    Sections ();
  }

  // Runs whether or not the header area was trusted, but it does nothing once any error has been
  // recorded.
  SafetyNet ();
  // Stable, so findings at the same offset keep the order in which the checks added them.
  std::stable_sort (mFindings.begin (), mFindings.end (),
                    [](const Finding &A, const Finding &B) { return A.Offset < B.Offset; });
  return std::move (mFindings);
}

// mErrors is the running error count. SafetyNet and HeaderLine compare it against an earlier value
// to learn whether a check added errors.
void
Checker::Add (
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
Checker::Content (
  const LineRead  &Line
  ) const
{
  return mText.substr (Line.Start, Line.ContentEnd - Line.Start);
}

// Reads one line through ReadPackageLine into a scratch buffer of BufferSize bytes. On failure it
// reports only whether the buffer filled without a line end. On success it records where the
// content ends, where the next line starts and which ending was consumed.
LineRead
Checker::ReadLine (
  std::size_t  Position,
  std::size_t  BufferSize
  ) const
{
  LineRead           Line;
  std::vector<CHAR8> Buffer (BufferSize);
  const CHAR8        *Cursor = mText.data () + Position;
  UINTN              Length  = BufferSize;

  Line.Start = Position;
  // The max keeps the end from falling before Position, so a read that starts at or past mEnd sees
  // an empty range and fails.
  if (!ReadPackageLine (&Cursor, mText.data () + std::max (mEnd, Position), Buffer.data (), &Length)) {
    // Every character up to the buffer's size copied without a line end, or the text ended first.
    Line.TooLong = (std::size_t)(Cursor - mText.data ()) - Position == BufferSize;
    return Line;
  }

  const char  Ending = mText[Position + Length];
  // Two ending bytes consumed marks a pair. For "AB\r\n" at 0, Length is 2, the cursor moves to 4
  // and the byte at 2 is CR, which gives CrLf; for "AB\n", the cursor stops at 3, which gives Lf.
  const bool  Lf     = (std::size_t)(Cursor - mText.data ()) - Position == Length + 2;
  Line.Ok         = true;
  Line.ContentEnd = Position + Length;
  Line.Next       = (std::size_t)(Cursor - mText.data ());
  Line.Ending     = (Ending == '\r') ? (Lf ? LineEnding::CrLf : LineEnding::Cr) : (Lf ? LineEnding::LfLf : LineEnding::Lf);
  return Line;
}

// Picks one of three causes in order: a line longer than the buffer, a line that starts at or past
// the end of the text (missing), or text that ends before a line end.
void
Checker::LineFailure (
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

// Only CR LF passes silently; every other ending is a warning, not an error.
void
Checker::CheckLineEnd (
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

// A last pass over a text that the line checks found no error in. UpdaterView reads it as the
// updater would, and any refusal becomes an error: "header" means the whole package, and any other
// value names a section.
void
Checker::SafetyNet ()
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

}  // namespace check

using check::Checker;

TextPosition
PositionOf (
  std::string_view  Text,
  std::size_t       Offset
  )
{
  Offset = std::min (Offset, Text.size ());
  std::size_t  Line      = 1 + (std::size_t)std::count (Text.begin (), Text.begin () + (std::ptrdiff_t)Offset, '\n');
  // At Offset 0, npos would search the whole text, so the next line forces LineStart to 0.
  std::size_t  LineStart = Text.rfind ('\n', Offset == 0 ? std::string_view::npos : Offset - 1);
  LineStart = (LineStart == std::string_view::npos || Offset == 0) ? 0 : LineStart + 1;
  return { Line, Offset - LineStart + 1 };
}

std::vector<Finding>
CheckPackage (
  std::string_view  Text
  )
{
  // Builds a fresh Checker for each call, because Run moves its findings out.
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

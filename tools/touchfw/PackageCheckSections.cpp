// The package checker: the THQA, CFG and FW sections, placed as the updater places them.

#include "PackageCheckWalk.h"

#include <ConfigPlacement.h>

#include <fmt/core.h>

#include <algorithm>

namespace touchfw::check {

void
Checker::Sections ()
{
  // With no header line, the flags are whatever UpdaterFlags makes of an empty line.
  std::array<bool, 3>  Flags = UpdaterFlags (mHeaderPresent ? Content (ReadLine (0, kHeaderLineSize)) : "");
  // The sections sit back to back from mSectionsStart in THQA, CFG, FW order, so each section's
  // offset is the sum of the lengths before it.
  std::size_t          Offset = mSectionsStart;
  // Placed turns false at the first section that runs past the text. After that, no later section
  // is walked and the check for trailing bytes is skipped, because their offsets lie beyond the
  // text.
  bool                 Placed = true;

  // A package with every section off passes every step and does nothing.
  bool  AnyActive = false;
  // A section counts as active only when its header flag is on and its length is nonzero. This is
  // the same test the loop below repeats for each section.
  for (int Which = 0; Which < 3; Which++) {
    AnyActive = AnyActive || (Flags[Which] && (mLengths[Which] != 0));
  }

  if (!AnyActive) {
    Add (0, Severity::Warning, "no section is turned on (or every one turned on is empty): the updater does nothing with this package");
  }

  // The version's last four digits are the configuration's version, which
  // only a configuration sets.
  const bool  FwActive  = Flags[2] && (mLengths[2] != 0);
  const bool  CfgActive = Flags[1] && (mLengths[1] != 0);
  // The warning is placed at the version's configuration digits, so it is given only once the
  // version line was read whole and mConfigVersionAt is set.
  if (FwActive && !CfgActive && mConfigVersionAt) {
    Add (*mConfigVersionAt, Severity::Warning, kFirmwareAloneWarning);
  }

  for (int Which = 0; Which < 3; Which++) {
    const char  *Name   = kSectionNames[Which];
    std::size_t Length  = mLengths[Which];
    bool        Active  = Flags[Which] && (Length != 0);
    // Findings about a section's flag or length point at that section's length line.
    std::size_t LineAt  = mLengthLines[Which].Start;

    // An active section meets neither branch. A flag that is on with a zero length, or a length
    // carried under a flag that is off, each leaves the section unused.
    if (Flags[Which] && (Length == 0)) {
      Add (LineAt, Severity::Warning,
           fmt::format ("{} is ON in the header but its length is 0: the updater skips the section", Name));
    } else if (!Flags[Which] && (Length != 0)) {
      Add (LineAt, Severity::Warning,
           fmt::format ("the {} section of {} bytes is carried but {}: the updater skips it", Name, Length,
                        mHeaderPresent ? "OFF in the header" : "there is no header line"));
    }

    // Worked example: with mEnd 100, Offset 90 and Length 20, the section runs 10 bytes past the
    // end. The finding is an Error for an active section and only a Warning for one the updater
    // skips anyway.
    if (Placed && (Offset + Length > mEnd)) {
      Add (LineAt, Active ? Severity::Error : Severity::Warning,
           fmt::format ("the {} section ({} bytes from offset {}) runs {} bytes past the end of the text{}", Name,
                        Length, Offset, Offset + Length - mEnd,
                        Active ? ": the updater refuses the package" : ""));
      Placed = false;
    }

    // Zero-length sections are not walked. An active section's faults are Errors; a skipped
    // section is still checked, but only at Warning level.
    if (Placed && (Length != 0)) {
      Severity  Level = Active ? Severity::Error : Severity::Warning;
      switch (Which) {
        case 0: ThqaSection (Offset, Offset + Length, Level); break;
        case 1: CfgSection (Offset, Offset + Length, Level); break;
        default: FwSection (Offset, Offset + Length, Level); break;
      }
    }

    // The next section starts right after this one's length, whether or not this one was walked.
    Offset += Length;
  }

  // Example: start 50 and lengths 10, 20 and 30 end the sections at 110, so with mEnd 120 the last
  // 10 bytes are reported as never read.
  if (Placed && (Offset < mEnd)) {
    Add (Offset, Severity::Warning,
         fmt::format ("{} bytes after the last section are never read: the section lengths end here", mEnd - Offset));
  }
}

bool
Checker::HexRow (
  std::size_t       Start,
  std::string_view  Text,
  std::size_t       Count,
  Severity          Level,
  std::string_view  What
  )
{
  // Width is the row's width in characters for Count bytes. Columns 0–1, 3–4, 6–7 and so on hold
  // digits, and every column where Column % 3 == 2 must be a single space.
  std::size_t  Width = THQA_LINE_LENGTH (Count);
  // The loop stops at the shorter of the row and the text, so a short row gets its layout checked
  // before its length.
  for (std::size_t Column = 0; Column < std::min (Width, Text.size ()); Column++) {
    char  Character = Text[Column];
    if (Column % 3 == 2) {
      if (Character != ' ') {
        Add (Start + Column, Level,
             fmt::format ("{} where {} needs one space between bytes: the updater reads the bytes at fixed columns",
                          Show (Character), What));
        // Only the first fault in a row is reported, so one row gives at most one finding.
        return false;
      }
    } else if (!IsUpperHex (Character)) {
      Add (Start + Column, Level, BadDigit (Character, What));
      return false;
    }
  }

  if (Text.size () < Width) {
    // The byte count shown rounds up a partial byte: 8 characters ("AA BB CC") give (8+1)/3 = 3.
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
Checker::ThqaSection (
  std::size_t  Start,
  std::size_t  End,
  Severity     Level
  )
{
  std::size_t  Position  = Start;
  std::size_t  Lines     = 0;
  std::size_t  BodyLines = 0;

  while (Position < End) {
    // Header lines are always read, but body lines are taken only while more than kThqaTail bytes
    // remain. Whatever is left is reported once and the walk ends.
    if ((Lines >= THQA_HEADER_LINES) && (End - Position <= kThqaTail)) {
      Add (Position, Level,
           fmt::format ("the last {} bytes of the THQA section are not read: body lines are taken only while more "
                        "than {} bytes remain", End - Position, kThqaTail));
      return;
    }

    // The line is read with the updater's THQA buffer size, so a line too long for that buffer
    // fails here as it would in the updater.
    LineRead  Line = ReadLine (Position, kThqaLineSize);
    if (!Line.Ok) {
      Add (Position, Level,
           Line.TooLong ? fmt::format ("THQA line longer than {} characters: the updater cannot read it and the "
                                       "THQA update fails", kThqaLineSize - 1)
                        : std::string ("the THQA section's last line has no line end"));
      return;
    }

    // A line whose end lies past the section's end means the section length and the lines
    // disagree, and the walk stops.
    if (Line.Next > End) {
      Add (End, Level, "the THQA section ends inside this line: its length does not match its lines");
      return;
    }

    static constexpr const char  *kHeaderWhat[THQA_HEADER_LINES] = { "THQA line 1", "THQA line 2", "THQA line 3" };
    // The first THQA_HEADER_LINES lines are header rows, and each row's byte count comes from
    // gThqaHeaderLineBytes by its index.
    if (Lines < THQA_HEADER_LINES) {
      HexRow (Line.Start, Content (Line), gThqaHeaderLineBytes[Lines], Level, kHeaderWhat[Lines]);
    } else {
      BodyLines++;
      // Testing for equality reports the overflow once, at the first body line past the limit; the
      // lines after it are still checked.
      if (BodyLines == kMaxBodyLines + 1) {
        Add (Line.Start, Level,
             fmt::format ("more than {} THQA body lines: the blob holds at most {} body bytes and the THQA update "
                          "fails", kMaxBodyLines, kMaxBodyLines * THQA_BODY_BYTES_PER_LINE));
      }

      // Each body line must hold exactly 8 bytes. HexRow's result is not used, so one bad row does
      // not stop the walk.
      HexRow (Line.Start, Content (Line), 8, Level, "the THQA body line");
    }

    // The line end is checked on its own, even when the row's content was faulty.
    CheckLineEnd (Line);
    Lines++;
    Position = Line.Next;
  }

  // A section cut off before its header lines are complete gets a count finding; one with a full
  // header but no body gets a body finding.
  if (Lines < THQA_HEADER_LINES) {
    Add (End, Level, fmt::format ("the THQA section has {} lines; it needs {} header lines", Lines, THQA_HEADER_LINES));
  } else if (BodyLines == 0) {
    Add (Start, Level, "the THQA section has no body lines: the blob has nothing to carry and the THQA update fails");
  }
}

void
Checker::CfgSection (
  std::size_t  Start,
  std::size_t  End,
  Severity     Level
  )
{
  std::size_t                              Position = Start;
  // Type35 is carried from line to line for ConfigLineSlot. Written collects the (type, landed
  // instance) pairs so that a line landing where an earlier one did is caught.
  UINT32                                   Type35   = 0;
  std::set<std::pair<unsigned, unsigned>>  Written;

  // Lines are taken only while more than kCfgTail bytes of the section remain.
  while ((Position < End) && (End - Position > kCfgTail)) {
    std::size_t  Newline    = mText.find ('\n', Position);
    // A line ends just after its LF, or at the text's end rather than the section's end. So a line
    // may cross End, which CfgLine reports.
    std::size_t  LineEnd    = (Newline == std::string_view::npos || Newline >= mEnd) ? mEnd : Newline + 1;
    // ContentEnd drops the LF and then any CR before it. Cr records whether the CR was there so
    // that CfgBytes can report a line ending in LF alone.
    std::size_t  ContentEnd = (LineEnd > Position && mText[LineEnd - 1] == '\n') ? LineEnd - 1 : LineEnd;
    bool         Cr         = (ContentEnd > Position) && (mText[ContentEnd - 1] == '\r');
    if (Cr) {
      ContentEnd--;
    }

    CfgLine (Position, mText.substr (Position, ContentEnd - Position), LineEnd, End, Cr, Level, Type35, Written);
    Position = LineEnd;
  }

  // Position past End means the last line crossed the section's end, so there is no unread tail to
  // report.
  if (Position > End) {
    return;
  }

  if (Position < End) {
    Add (Position, Level,
         fmt::format ("the last {} bytes of the CFG section are not read: lines are taken only while more than {} "
                      "bytes remain", End - Position, kCfgTail));
  }
}

bool
Checker::CfgFields (
  std::size_t       Start,
  std::string_view  Text,
  Severity          Level,
  unsigned          (&Fields)[3]
  )
{
  static constexpr const char  *kFieldNames[3] = { "the object type", "the instance", "the byte count" };

  for (int Field = 0; Field < 3; Field++) {
    // Each field starts at the column CONFIG_FIELD_COLUMN gives and is CONFIG_FIELD_DIGITS
    // characters wide.
    std::size_t  At = CONFIG_FIELD_COLUMN ((std::size_t)Field);
    if (At + CONFIG_FIELD_DIGITS > Text.size ()) {
      // The digits that are present are checked first. The "ends inside" finding comes only when
      // they are all good, so the line gets a single finding.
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
    // Digits is a local copy, so ParseHexDigits may advance it without touching Text.
    Fields[Field] = ParseHexDigits (&Digits, CONFIG_FIELD_DIGITS);
    const std::size_t  Separator = At + CONFIG_FIELD_DIGITS;
    // Only the type and the instance need a following space. The character after the count belongs
    // to the first data byte, which HexBytes checks.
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

bool
Checker::CfgBytes (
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
  // Carried is how many bytes the line actually holds, counted from the separator before the first
  // byte. It is used only in the shortfall message and is 0 when the line is shorter than that.
  const std::size_t  Carried = (Text.size () >= CONFIG_BYTE_COLUMN (0) - 1)
                               ? (Text.size () - (CONFIG_BYTE_COLUMN (0) - 1)) / CONFIG_CHARS_PER_BYTE : 0;
  // The layout of whatever bytes are present is checked before the byte count is compared.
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

  // A LineEnd equal to the content's end means no LF was found before the text ended. Otherwise, a
  // missing CR means the line ended in LF alone. Only CRLF passes.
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

void
Checker::CfgPlacement (
  std::size_t                              Start,
  unsigned                                 Type,
  unsigned                                 Instance,
  UINT32                                   &Type35,
  std::set<std::pair<unsigned, unsigned>>  &Written
  )
{
  // The value before the call tells whether type-35 lines came earlier, because ConfigLineSlot
  // updates Type35 through its pointer.
  const UINT32    Before = Type35;
  // Lands is the instance the updater actually writes, and it can differ from the one on the line.
  const unsigned  Lands  = ConfigLineSlot ((UINT16)Type, (UINT16)Instance, &Type35);
  // The warning is given only for a type-35 line with a nonzero instance after earlier type-35
  // lines, where the order decides the slot.
  if ((Type == OBJECT_TYPE_STACKED_CONFIG) && (Instance != 0) && (Before != 0)) {
    Add (Start + CONFIG_INSTANCE_COLUMN, Severity::Warning,
         fmt::format ("type-35 line for instance {} after {} earlier type-35 lines: the updater places type-35 "
                      "lines by their order too and writes instance {}", Instance, Before, Lands));
  }

  // The set is keyed by the landed instance, not the written one, so two lines that land in the
  // same slot are caught even when their instance fields differ. This finding is always a Warning.
  if (!Written.insert ({ Type, Lands }).second) {
    Add (Start, Severity::Warning,
         fmt::format ("instance {} of type {} is written again here: the earlier line is overwritten", Lands, Type));
  }
}

void
Checker::CfgLine (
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
  // A line whose fields cannot be read is not checked any further.
  if (!CfgFields (Start, Text, Level, Fields)) {
    return;
  }

  unsigned  Type = Fields[0], Instance = Fields[1], Count = Fields[2];
  // A count the line buffer cannot hold ends the line's checks, since the bytes after it would not
  // be read as written.
  if (Count > kMaxConfigCount) {
    Add (Start + CONFIG_COUNT_COLUMN, Level,
         fmt::format ("byte count 0x{:04X} is over 0x{:X}: the updater's line buffer holds {} bytes", Count,
                      kMaxConfigCount, CONFIG_LINE_BUFFER_SIZE));
    return;
  }

  // An object type above 0xFF is reported, but the line's bytes are still checked.
  if (Type > 0xFF) {
    Add (Start, Level,
         fmt::format ("object type 0x{:04X} is above 0xFF: it matches no object and the configuration update fails",
                      Type));
  }

  if (!CfgBytes (Start, Text, Count, LineEnd, Cr, Level)) {
    return;
  }

  // This is checked only after the bytes, so it catches a well-formed line that crosses the
  // section's end.
  if (LineEnd > SectionEnd) {
    Add (SectionEnd, Level, "the CFG section ends inside this line: its length does not match its lines");
    return;
  }

  // Placement is judged only for lines the updater reads as written.
  CfgPlacement (Start, Type, Instance, Type35, Written);
}

bool
Checker::HexBytes (
  std::size_t       Start,
  std::string_view  Text,
  unsigned          Count,
  Severity          Level
  )
{
  for (std::size_t Byte = 0; Byte < Count; Byte++) {
    std::size_t  Separator = CONFIG_BYTE_COLUMN (Byte) - 1;   // the one before the byte's digits
    // Running out of text is not a fault here. CfgBytes compares the line's length with the count
    // and reports a shortfall itself.
    if (Separator >= Text.size ()) {
      return true;   // too few bytes: reported by the caller
    }

    if (Text[Separator] != ' ') {
      Add (Start + Separator, Level,
           fmt::format ("{} before data byte {} where one space belongs: the updater reads the bytes at fixed "
                        "columns", Show (Text[Separator]), Byte + 1));
      return false;
    }

    // The two digits after the separator. A line that ends partway through them also leaves the
    // shortfall to the caller.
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

bool
Checker::HexDigits (
  std::size_t       From,
  std::size_t       To,
  Severity          Level,
  const std::string &Where
  )
{
  // From and To are offsets into the whole text, not into a line. Only the first bad digit is
  // reported.
  for (std::size_t Digit = From; Digit < To; Digit++) {
    if (!IsUpperHex (mText[Digit])) {
      Add (Digit, Level, BadDigit (mText[Digit], Where));
      return false;
    }
  }

  return true;
}

void
Checker::FrameStop (
  SECTION_READ          Read,
  std::size_t           Position,
  std::size_t           End,
  std::size_t           Number,
  const FIRMWARE_FRAME  &Frame,
  Severity              Level
  )
{
  // Left is the number of characters between the frame's start and the section's end.
  const std::size_t  Left = End - Position;
  // A zero length ends the section. It is reported only when characters follow its length digits,
  // so a section that ends exactly on a zero-length marker gives no finding.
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
Checker::FwSection (
  std::size_t  Start,
  std::size_t  End,
  Severity     Level
  )
{
  // ReadFirmwareFrame advances Cursor past each frame it reads, and Position is recovered from it
  // on every pass.
  const CHAR8     *Cursor = mText.data () + Start;
  FIRMWARE_FRAME  Frame;

  // The loop ends only through a return, when the digits are bad or the reader stops.
  for (std::size_t Number = 1; ; Number++) {
    const std::size_t  Position = (std::size_t)(Cursor - mText.data ());
    // The length digits are checked first when they fit before End. When they don't fit, the
    // reader reports the cut frame and FrameStop explains it.
    if ((End - Position >= FRAME_LENGTH_DIGITS) &&
        !HexDigits (Position, Position + FRAME_LENGTH_DIGITS, Level, fmt::format ("frame {}'s length", Number)))
    {
      return;
    }

    // The reader is bounded by the section's end, not the text's.
    const SECTION_READ  Read = ReadFirmwareFrame (&Cursor, mText.data () + End, &Frame);
    if (Read != SectionItemRead) {
      FrameStop (Read, Position, End, Number, Frame, Level);
      return;
    }

    // The data digits run from after the length up to where the reader stopped. Their result is
    // not used, so the walk goes on to the next frame.
    HexDigits (Position + FRAME_LENGTH_DIGITS, (std::size_t)(Cursor - mText.data ()), Level,
               fmt::format ("frame {}'s data", Number));
    // A frame too large to send is skipped by the updater, not fatal, so reading continues with
    // the next frame.
    if (!FrameIsSent (Frame.DataLength)) {
      Add (Position, Level,
           fmt::format ("frame {} is {} bytes in all, over {}: the updater skips it and sends the next", Number,
                        FrameSentBytes (Frame.DataLength), FRAME_MAX_SENT_BYTES));
    }
  }
}

}  // namespace touchfw::check

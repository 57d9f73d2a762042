// touchfw check: a small clean package, and one fault at a time put into it,
// each with the finding check must report and where.

#include <PackageCheck.h>
#include <UpdaterView.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <functional>
#include <optional>

using namespace touchfw;

namespace {

/// A package from its parts; lengths are counted unless a case gives one.
struct Parts {
  // The header turns all three sections on, in the order THQA, CFG, FW. A case that empties it
  // makes Text leave out the whole line and its CR LF, so the package then starts at the date.
  std::string                 Header  = "<THQA=ON CFG=ON FW=ON>";
  std::string                 Date    = "20140204";
  std::string                 Version = "20AC0303";
  // Three THQA header lines and then two body lines of eight bytes each, every line ending in CR
  // LF. The section is 68 bytes, or 0x44, and its body of 2 × 8 = 16 bytes is what the clean test
  // expects.
  std::string                 Thqa    = "84 50\r\n03 01\r\n05\r\n75 19 1F D8 99 4E 76 92\r\n01 02 03 04 05 06 07 08\r\n";
  // Each configuration line gives a type, an instance and a count, then that many data bytes. The
  // three lines come to 22 + 19 + 25 = 66 bytes, or 0x42, so a CfgLength of "43" is one byte long.
  std::string                 Cfg     = "0026 0000 0002 03 03\r\n0023 0000 0001 AA\r\n0007 0000 0003 01 02 03\r\n";
  // Each frame is a 4-digit hex length and then that many bytes as hex pairs: 0003 AABBCC and 0002
  // DDEE. That gives the two frames the clean test counts, in 18 bytes, or 0x12.
  std::string                 Fw      = "0003AABBCC0002DDEE";
  // Left unset, a length is the section's real size in uppercase hex. Set, it can disagree with
  // the section, as "14" for the 18-byte FW section (0x12) does: the section then runs 2 bytes
  // past the text.
  std::optional<std::string>  ThqaLength, CfgLength, FwLength;
  std::string                 After;   ///< bytes after the last section
  // Keeping npos keeps the whole text. 34 keeps the 22-byte header plus CR LF (24) and the date
  // plus CR LF (10), so the version line is missing.
  std::size_t                 Keep = std::string::npos;   ///< cut the text to this many bytes

  // Builds the package from its parts in the fixed order header, date, version and the three
  // lengths. The sections follow back to back with nothing between them, so their own line ends
  // decide the line numbers the cases give.
  std::string
  Text () const
  {
    std::string  Out = (Header.empty () ? "" : Header + "\r\n") + Date + "\r\n" + Version + "\r\n";
    Out += ThqaLength.value_or (fmt::format ("{:X}", Thqa.size ())) + "\r\n";
    Out += CfgLength.value_or (fmt::format ("{:X}", Cfg.size ())) + "\r\n";
    Out += FwLength.value_or (fmt::format ("{:X}", Fw.size ())) + "\r\n";
    // After goes in past the FW section and before the cut, so Keep can cut into any part,
    // including After itself.
    return (Out + Thqa + Cfg + Fw + After).substr (0, Keep);
  }
};
// Lines of the clean package: 1 header, 2 date, 3 version, 4-6 lengths,
// 7-11 THQA (3 header lines, 2 body lines), 12-14 CFG, 15 FW.

void
Replace (
  std::string        &Text,
  const std::string  &From,
  const std::string  &To
  )
{
  // Only the first match is replaced. When the pattern is absent, the ASSERT fails the test and
  // returns from Replace, so a case whose pattern no longer matches the defaults is reported
  // instead of checking an unbroken package.
  std::size_t  At = Text.find (From);
  ASSERT_NE (At, std::string::npos) << From;
  Text.replace (At, From.size (), To);
}

struct BrokenCase {
  const char                    *Name;
  std::function<void (Parts &)>  Break;
  Severity                      Level;
  std::size_t                   Line;
  std::size_t                   Column;
  const char                    *Message;   ///< a part of the message that names the fault
};

// Googletest calls this overload when it prints a parameter, so failure output shows the case's
// name instead of the bytes of its std::function.
void
PrintTo (
  const BrokenCase  &Case,
  std::ostream      *Out
  )
{
  *Out << Case.Name;
}

// Formats each finding against the text under the file name "p", one per line. With no findings
// the result is the empty string, which the clean tests compare against.
std::string
Describe (
  const std::string           &Text,
  const std::vector<Finding>  &Findings
  )
{
  std::string  Out;
  for (const Finding &Item : Findings) {
    Out += FormatFinding ("p", Text, Item) + "\n";
  }

  return Out;
}

}  // namespace

TEST (PackageCheckTest, TheCleanPackageHasNoFindingAndReadsAsWritten) {
  Parts        Clean;
  std::string  Text = Clean.Text ();

  // Describe is compared with "" so that any unexpected finding appears in full in the failure
  // message.
  EXPECT_EQ (Describe (Text, CheckPackage (Text)), "");
  // The updater's view of the defaults: the two frames of Fw, the three configuration lines of
  // Cfg, and the 16 THQA body bytes.
  UpdaterView  View = ReadAsUpdater (Text);
  EXPECT_TRUE (View.Accepted);
  EXPECT_EQ (View.Frames.Count, 2u);
  EXPECT_EQ (View.Config.Lines, 3u);
  EXPECT_EQ (View.Thqa.BodyLength, 16u);
}

class BrokenPackageTest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P (BrokenPackageTest, IsReportedWhereTheFaultIs) {
  const BrokenCase  &Case = GetParam ();
  Parts             Broken;

  Case.Break (Broken);
  std::string           Text     = Broken.Text ();
  std::vector<Finding>  Findings = CheckPackage (Text);

  // Found is ORed over every finding, so extra findings do not fail the case. At least one must
  // match the level, the position and the message piece.
  bool  Found = false;
  for (const Finding &Item : Findings) {
    // PositionOf turns the finding's byte offset into a line and a column, the form the cases are
    // written in.
    TextPosition  At = PositionOf (Text, Item.Offset);
    Found |= (Item.Level == Case.Level) && (At.Line == Case.Line) && (At.Column == Case.Column)
             && (Item.Message.find (Case.Message) != std::string::npos);
  }

  EXPECT_TRUE (Found) << "expected " << (Case.Level == Severity::Error ? "error" : "warning") << " at " << Case.Line
                      << ":" << Case.Column << " with \"" << Case.Message << "\"; found:\n" << Describe (Text, Findings);
  // The build gate: a package with only warnings still passes.
  if (Case.Level == Severity::Warning) {
    EXPECT_FALSE (HasErrors (Findings)) << Describe (Text, Findings);
  }
}

using S = Severity;

INSTANTIATE_TEST_SUITE_P (
  Faults,
  BrokenPackageTest,
  ::testing::Values (
    // The header line.
    BrokenCase { "KeysOutOfOrder", [](Parts &P) { P.Header = "<CFG=ON THQA=ON FW=ON>"; }, S::Error, 1, 9,
                 "THQA comes after CFG" },
    BrokenCase { "MisspeltKey", [](Parts &P) { P.Header = "<THQA=ON CGF=ON FW=ON>"; }, S::Error, 1, 10,
                 "unknown key 'CGF'" },
    BrokenCase { "KeyInLowercase", [](Parts &P) { P.Header = "<THQA=ON Cfg=ON FW=ON>"; }, S::Error, 1, 10,
                 "must be written CFG" },
    BrokenCase { "ValueNeitherOnNorOff", [](Parts &P) { P.Header = "<THQA=On CFG=ON FW=ON>"; }, S::Error, 1, 7,
                 "neither ON nor OFF" },
    BrokenCase { "CfgFirstIsReadAsOff", [](Parts &P) { P.Header = "<CFG=ON FW=ON>"; }, S::Error, 1, 2,
                 "reads CFG as OFF" },
    BrokenCase { "SpaceAfterBracketHidesThqa", [](Parts &P) { P.Header = "< THQA=ON CFG=ON FW=ON>"; }, S::Error, 1, 3,
                 "reads THQA as OFF" },
    BrokenCase { "TwoSpacesReadAsMeant", [](Parts &P) { P.Header = "<THQA=ON  CFG=ON FW=ON>"; }, S::Warning, 1, 10,
                 "not in the form <THQA=ON CFG=ON FW=ON>" },
    BrokenCase { "HeaderWithoutBracket", [](Parts &P) { P.Header = "THQA=ON CFG=ON FW=ON>"; }, S::Error, 1, 1,
                 "does not begin with '<'" },
    BrokenCase { "NoHeaderLine", [](Parts &P) { P.Header = ""; }, S::Warning, 1, 1, "no header line" },
    BrokenCase { "HeaderLineOf1024", [](Parts &P) { P.Header += std::string (1024 - P.Header.size (), ' '); },
                 S::Error, 1, 1, "no line end within 1023" },
    BrokenCase { "ExtraAngleBracketLine", [](Parts &P) { P.Header += "\r\n<NOTE>"; }, S::Warning, 2, 1, "skips it" },
    BrokenCase { "HeaderEndsInLfAlone", [](Parts &P) { P.Header += "\n<"; }, S::Warning, 1, 23, "LF alone" },
    // Date and version.
    BrokenCase { "DateOf32", [](Parts &P) { P.Date = std::string (32, '2'); }, S::Warning, 2, 32, "keeps the first 31" },
    BrokenCase { "LowercaseVersion", [](Parts &P) { P.Version = "20ac0303"; }, S::Error, 3, 3,
                 "lowercase hex digit 'a'" },
    BrokenCase { "VersionOf6", [](Parts &P) { P.Version = "20AC03"; }, S::Error, 3, 7, "needs 8 hex digits" },
    BrokenCase { "VersionGoesOn", [](Parts &P) { P.Version = "20AC0303 rc1"; }, S::Warning, 3, 9, "ignores the rest" },
    BrokenCase { "MissingVersionLine", [](Parts &P) { P.Keep = 34; }, S::Error, 3, 1,
                 "missing version line: the updater refuses the package" },
    BrokenCase { "EmptyVersionLine", [](Parts &P) { P.Version = ""; }, S::Error, 3, 1, "has 0 characters" },
    // Lengths.
    BrokenCase { "LowercaseLength", [](Parts &P) { P.ThqaLength = "4a"; }, S::Error, 4, 2, "lowercase hex digit 'a'" },
    BrokenCase { "LengthOf9Digits", [](Parts &P) { P.ThqaLength = "000000044"; }, S::Error, 4, 9, "has 9 digits" },
    BrokenCase { "ThqaLengthOneShort", [](Parts &P) { P.ThqaLength = "43"; }, S::Error, 11, 25,
                 "THQA section ends inside this line" },
    BrokenCase { "CfgLengthOneLong", [](Parts &P) { P.CfgLength = "43"; }, S::Error, 15, 1,
                 "the last 1 bytes of the CFG section are not read" },
    BrokenCase { "FwRunsPastTheText", [](Parts &P) { P.FwLength = "14"; }, S::Error, 6, 1,
                 "runs 2 bytes past the end of the text: the updater refuses" },
    BrokenCase { "OffSectionRunsPastTheText", [](Parts &P) { P.Header = "<THQA=ON CFG=ON FW=OFF>"; P.FwLength = "14"; },
                 S::Warning, 6, 1, "runs 2 bytes past the end of the text" },
    BrokenCase { "BytesAfterTheSections", [](Parts &P) { P.After = "\r\n"; }, S::Warning, 15, 19,
                 "2 bytes after the last section are never read" },
    BrokenCase { "OnButEmpty", [](Parts &P) { P.Thqa = ""; }, S::Warning, 4, 1, "length is 0" },
    BrokenCase { "CarriedButOff", [](Parts &P) { P.Header = "<THQA=OFF CFG=ON FW=ON>"; }, S::Warning, 4, 1,
                 "carried but OFF in the header" },
    BrokenCase { "NulInTheText", [](Parts &P) { Replace (P.Date, "0204", std::string ("02\0" "4", 4)); }, S::Error, 2, 7, "NUL byte" },
    // THQA section.
    BrokenCase { "ThqaLineOf32", [](Parts &P) { Replace (P.Thqa, "76 92\r\n", "76 92 00 00 00\r\n"); }, S::Error, 10,
                 1, "longer than 31" },
    BrokenCase { "ThqaLineGoesOn", [](Parts &P) { Replace (P.Thqa, "76 92\r\n", "76 92 00\r\n"); }, S::Error, 10, 24,
                 "goes on after its 8 bytes" },
    BrokenCase { "ThqaBodyLineOf7Bytes", [](Parts &P) { Replace (P.Thqa, " 92\r\n", "\r\n"); }, S::Error, 10, 21,
                 "has 7 bytes; the updater reads 8" },
    BrokenCase { "ThqaLowercase", [](Parts &P) { Replace (P.Thqa, "84 50", "84 5a"); }, S::Error, 7, 5,
                 "lowercase hex digit 'a'" },
    BrokenCase { "ThqaWrongSeparator", [](Parts &P) { Replace (P.Thqa, "84 50", "84,50"); }, S::Error, 7, 3,
                 "needs one space between bytes" },
    BrokenCase { "Thqa64BodyLines",
                 [](Parts &P) { for (int I = 0; I < 62; I++) { P.Thqa += "00 00 00 00 00 00 00 00\r\n"; } }, S::Error,
                 73, 1, "more than 63 THQA body lines" },
    BrokenCase { "ThqaHeaderOnly", [](Parts &P) { P.Thqa = "84 50\r\n03 01\r\n05\r\n"; }, S::Error, 7, 1,
                 "no body lines" },
    // CFG section.
    BrokenCase { "ConfigCountOver100", [](Parts &P) { Replace (P.Cfg, "0007 0000 0003 01 02 03", "0007 0000 0101 01 02 03"); },
                 S::Error, 14, 11, "over 0x100" },
    BrokenCase { "ConfigTwoSpaces", [](Parts &P) { Replace (P.Cfg, "0026 0000", "0026  0000"); }, S::Error, 12, 6,
                 "a space in the instance is not a hex digit" },
    BrokenCase { "ConfigTabSeparator", [](Parts &P) { Replace (P.Cfg, "0026 0000", "0026\t0000"); }, S::Error, 12, 5,
                 "a tab after the object type where one space belongs" },
    BrokenCase { "ConfigFewerBytesThanCount", [](Parts &P) { Replace (P.Cfg, "0026 0000 0002", "0026 0000 0003"); },
                 S::Error, 12, 21, "count says 3 but the line carries 2" },
    BrokenCase { "ConfigMoreBytesThanCount", [](Parts &P) { Replace (P.Cfg, "0026 0000 0002", "0026 0000 0001"); },
                 S::Error, 12, 18, "more than the 1 bytes" },
    BrokenCase { "ConfigLfAlone", [](Parts &P) { Replace (P.Cfg, "AA\r\n", "AA\n"); }, S::Error, 13, 18, "LF alone" },
    BrokenCase { "ConfigLowercase", [](Parts &P) { Replace (P.Cfg, "03 03", "03 0a"); }, S::Error, 12, 20,
                 "lowercase hex digit 'a' in data byte 2" },
    BrokenCase { "ConfigTypeOver FF", [](Parts &P) { Replace (P.Cfg, "0026 0000", "0126 0000"); }, S::Error, 12, 1,
                 "above 0xFF" },
    BrokenCase { "ConfigTailNotRead", [](Parts &P) { P.Cfg += "\r\n"; }, S::Error, 15, 1,
                 "last 2 bytes of the CFG section are not read" },
    BrokenCase { "Type35ByInstance",
                 [](Parts &P) { Replace (P.Cfg, "0007 0000 0003 01 02 03", "0023 0001 0001 BB"); }, S::Warning, 14, 6,
                 "writes instance 2" },
    BrokenCase { "InstanceWrittenTwice",
                 [](Parts &P) { Replace (P.Cfg, "0007 0000 0003 01 02 03", "0026 0000 0001 04"); }, S::Warning, 14, 1,
                 "written again" },
    // FW section.
    BrokenCase { "FrameOver600", [](Parts &P) { P.Fw = "0257" + std::string (2 * 0x257, 'A'); }, S::Error, 15, 1,
                 "601 bytes in all, over 600" },
    BrokenCase { "FrameOver1023", [](Parts &P) { P.Fw = "0400" + std::string (2 * 0x400, 'A'); }, S::Error, 15, 1,
                 "over 1023" },
    BrokenCase { "FrameCutBySectionEnd", [](Parts &P) { P.Fw = "0003AABBCC0002DD"; }, S::Error, 15, 11,
                 "cut by the section's end" },
    BrokenCase { "ZeroLengthEndsEarly", [](Parts &P) { P.Fw = "0000" + P.Fw; }, S::Error, 15, 1,
                 "frame length 0 ends the FW section" },
    BrokenCase { "FrameLowercase", [](Parts &P) { P.Fw = "0003aabbcc"; }, S::Error, 15, 5, "lowercase hex digit 'a'" },
    BrokenCase { "FrameLengthCut", [](Parts &P) { P.Fw += "00"; }, S::Error, 15, 19, "needs 4 digits" },
    BrokenCase { "FrameLineBreak", [](Parts &P) { P.Fw = "0003AABBCC\r\n0002DDEE"; }, S::Error, 15, 11,
                 "CR in frame 2's length" }
  ),
  [](const ::testing::TestParamInfo<BrokenCase> &Info) {
    // Test names may hold only letters, digits and underscores. Spaces are dropped, so
    // "ConfigTypeOver FF" becomes "ConfigTypeOverFF"; no other character is changed.
    std::string  Name = Info.param.Name;
    Name.erase (std::remove (Name.begin (), Name.end (), ' '), Name.end ());
    return Name;
  }
);

// A first frame length of 0000 with nothing after it ends the FW section cleanly with no frame
// sent. The updater view records the stop as SectionZeroLength. Unlike ZeroLengthEndsEarly, no
// frames follow the 0000 here, so nothing is cut off.
TEST (PackageCheckTest, AFirmwareSectionStartingWith0000SendsNoFrameAndIsClean) {
  Parts  P;
  P.Fw = "0000";

  std::string  Text = P.Text ();
  EXPECT_EQ (Describe (Text, CheckPackage (Text)), "");
  UpdaterView  View = ReadAsUpdater (Text);
  EXPECT_EQ (View.Frames.Count, 0u);
  EXPECT_EQ (View.Frames.Stop, SectionZeroLength);
}

// FW is OFF with length 0 and the other sections are left valid. Only the 300000 trailing bytes
// push the text past the block, so the size error is the finding under test.
TEST (PackageCheckTest, ATextLargerThanTheBlockIsAnError) {
  Parts  P;
  P.FwLength = "0";
  P.Header   = "<THQA=ON CFG=ON FW=OFF>";
  P.Fw       = "";
  P.After    = std::string (300000, 'A');

  std::string           Text     = P.Text ();
  std::vector<Finding>  Findings = CheckPackage (Text);
  ASSERT_TRUE (HasErrors (Findings));
  // The message must name the block's limit of 299964 bytes; the other findings these trailing
  // bytes raise are not checked.
  EXPECT_NE (Describe (Text, Findings).find ("the package block holds at most 299964"), std::string::npos);
}

// Reading the package header: flags, date, target version, section lengths,
// where the sections lie, and which packages are refused before anything
// reaches the controller.

#include "HostFixture.h"
#include "ToolSupport.h"

#include <PackageBlock.h>
#include <PackageHeader.h>

#include <fmt/core.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

/// A package text from its header-area lines and its sections.
std::string
Package (
  const std::string  &Header,
  const std::string  &Date,
  const std::string  &Version,
  const std::string  &Thqa,
  const std::string  &Cfg,
  const std::string  &Fw
  )
{
  // An empty Header drops the header line so that the date becomes the first line; a non-empty one
  // may itself hold several CRLF-ended lines, since only the last gets its line end here.
  std::string  Text = Header.empty () ? "" : Header + "\r\n";
  Text += Date + "\r\n" + Version + "\r\n";
  // The lengths are written as unpadded uppercase hex of each section's size, so kThqa's 43
  // characters give "2B", kCfg's 22 give "16" and kFw's 10 give "A".
  Text += fmt::format ("{:X}\r\n{:X}\r\n{:X}\r\n", Thqa.size (), Cfg.size (), Fw.size ());
  // The sections follow the third length line with no separator between them, so the firmware
  // section is always the last bytes of the text.
  return Text + Thqa + Cfg + Fw;
}

const std::string  kThqa = "84 50\r\n03 01\r\n05\r\n75 19 1F D8 99 4E 76 92\r\n";
// This line is 22 characters, which is why the hand-written texts below put 16 on the CFG length
// line before appending kCfg.
const std::string  kCfg  = "0026 0000 0002 03 03\r\n";
// One frame: four length digits giving 3, then those 3 bytes as six hex digits, with no line end.
const std::string  kFw   = "0003AABBCC";

}  // namespace

class PackageHeaderTest : public HostFixture {
protected:
  /// Reads Text from a text area exactly as large as it, plus Spare zeros.
  EFI_STATUS
  Read (
    const std::string  &Text,
    UINTN              Spare = 0
    )
  {
    // The area is exactly the text's size, so no NUL ends it unless Spare adds some; the reader
    // has only the size passed to it as a bound.
    Area.assign (Text.begin (), Text.end ());
    Area.resize (Text.size () + Spare, '\0');
    // The trace count is sampled before the call so that Traces gives only the points this read
    // added.
    TracesBefore = Machine->Boot.TracePoints ();
    return ReadPackageHeader (Area.data (), Area.size (), &Header);
  }

  UINTN
  Traces ()
  {
    return Machine->Boot.TracePoints () - TracesBefore;
  }

  // Area outlives each Read, so section Start pointers in Header stay valid until the next Read
  // replaces it.
  std::vector<CHAR8>  Area;
  PACKAGE_HEADER      Header;
  UINTN               TracesBefore = 0;
};

TEST_F (PackageHeaderTest, AFullHeaderPlacesTheSectionsEndToEndAfterTheLastLengthLine) {
  std::string  Text = Package ("<THQA=ON CFG=ON FW=ON>", "20140204", "20AC0303", kThqa, kCfg, kFw);

  ASSERT_EQ (Read (Text), EFI_SUCCESS);

  EXPECT_TRUE (Header.HeaderPresent);
  // The header flags land in the global gUpdater rather than in Header.
  EXPECT_EQ (gUpdater.ThqaEnabled, 1);
  EXPECT_EQ (gUpdater.CfgEnabled, 1);
  EXPECT_EQ (gUpdater.FwEnabled, 1);
  EXPECT_STREQ (Header.Date, "20140204");
  EXPECT_STREQ (Header.Version, "20AC0303");
  EXPECT_EQ (gUpdater.TargetVersion, 0x20AC0303u);
  // The offset is counted back from the end because the sections end the text: size minus 10, 22
  // and 43 characters.
  std::size_t  ThqaAt = Text.size () - kFw.size () - kCfg.size () - kThqa.size ();
  EXPECT_EQ (Header.Thqa.Offset, ThqaAt);
  EXPECT_EQ (Header.Thqa.Length, kThqa.size ());
  EXPECT_EQ (Header.Cfg.Offset, ThqaAt + kThqa.size ());
  EXPECT_EQ (Header.Fw.Offset, ThqaAt + kThqa.size () + kCfg.size ());
  EXPECT_EQ (std::string (Header.Fw.Start, Header.Fw.Length), kFw);
  EXPECT_TRUE (Header.Thqa.Active && Header.Cfg.Active && Header.Fw.Active);
  // A date of 8 characters costs 10 trace points, the version line one more.
  EXPECT_EQ (Traces (), 11u);
}

// With no header line, every section is inactive, yet its length is still read, as the Fw length
// check shows.
TEST_F (PackageHeaderTest, ATextWithoutAHeaderLineTakesItsFirstLineAsTheDateAndTurnsEverySectionOff) {
  ASSERT_EQ (Read (Package ("", "20140204", "20AC0303", kThqa, kCfg, kFw)), EFI_SUCCESS);

  EXPECT_FALSE (Header.HeaderPresent);
  EXPECT_STREQ (Header.Date, "20140204");
  EXPECT_EQ (Header.TargetVersion, 0x20AC0303u);
  EXPECT_FALSE (Header.Thqa.Active || Header.Cfg.Active || Header.Fw.Active);
  EXPECT_EQ (Header.Fw.Length, kFw.size ());
}

TEST_F (PackageHeaderTest, FurtherLinesBeginningWithAngleBracketAfterTheHeaderAreSkipped) {
  // The header argument carries the header line plus two extra lines beginning with '<', one of
  // them only "<"; both must be skipped before the date.
  ASSERT_EQ (Read (Package ("<THQA=OFF CFG=OFF FW=ON>\r\n<NOTE>\r\n<", "20140204", "20AC0303", "", "", kFw)),
             EFI_SUCCESS);

  EXPECT_STREQ (Header.Date, "20140204");
  EXPECT_EQ (Header.TargetVersion, 0x20AC0303u);
  EXPECT_TRUE (Header.Fw.Active);
  EXPECT_FALSE (Header.Thqa.Active || Header.Cfg.Active);
}

// LineStart records the offset of the date, version and three length lines; each search string
// occurs once in its case, so find gives that line's own start.
TEST_F (PackageHeaderTest, EachLineAfterTheHeaderLinesIsFoundWhereItStarts) {
  // The date, the version and the three lengths, each found by its own text.
  const struct {
    const char   *Name;
    std::string  Text;
  } Cases[] = {
    { "header", "<THQA=ON CFG=ON FW=ON>\r\n20140204\r\n20AC0303\r\n1F\r\n2E\r\n3D\r\n" },
    { "no header", "20140204\r\n20AC0303\r\n1F\r\n2E\r\n3D\r\n" },
    { "skipped lines, LF and CR ends", "<THQA=ON CFG=ON FW=ON>\n<NOTE>\n<\r20140204\n20AC0303\r1F\n2E\n3D\n" },
  };

  for (const auto &Case : Cases) {
    Read (Case.Text);
    const std::size_t  Want[PACKAGE_HEADER_LINE_COUNT] = {
      Case.Text.find ("2014"), Case.Text.find ("20AC"), Case.Text.find ("1F"), Case.Text.find ("2E"), Case.Text.find ("3D")
    };
    for (int Line = 0; Line < PACKAGE_HEADER_LINE_COUNT; Line++) {
      EXPECT_EQ (Header.LineStart[Line], Want[Line]) << Case.Name << ", line " << Line;
    }
  }
}

// CfgEnabled stays 1 while Cfg.Active is false, so activity depends on both the flag and a
// non-zero length; the empty section takes no room, so Fw starts where Cfg does.
TEST_F (PackageHeaderTest, ALengthOfZeroTurnsItsSectionOffWhateverTheHeaderSays) {
  ASSERT_EQ (Read (Package ("<THQA=ON CFG=ON FW=ON>", "20140204", "20AC0303", kThqa, "", kFw)), EFI_SUCCESS);

  EXPECT_EQ (gUpdater.CfgEnabled, 1);
  EXPECT_FALSE (Header.Cfg.Active);
  EXPECT_TRUE (Header.Thqa.Active && Header.Fw.Active);
  EXPECT_EQ (Header.Fw.Offset, Header.Cfg.Offset);
}

// The THQA and CFG length lines are empty, giving length 0, and FW's "3" covers "ABC".
TEST_F (PackageHeaderTest, AnEmptyLengthLineGivesZero) {
  std::string  Text = "<THQA=ON CFG=ON FW=ON>\r\n20140204\r\n20AC0303\r\n\r\n\r\n3\r\nABC";

  ASSERT_EQ (Read (Text), EFI_SUCCESS);
  EXPECT_EQ (Header.Thqa.Length, 0u);
  EXPECT_EQ (Header.Cfg.Length, 0u);
  EXPECT_EQ (std::string (Header.Fw.Start, 3), "ABC");
}

TEST_F (PackageHeaderTest, AHeaderLineOf1023CharactersIsReadAnd1024AreRefused) {
  // The header text is 22 characters, so this pads it to 1023; the line buffer of 1024 holds that
  // plus its NUL, and one more character makes the line unreadable.
  std::string  Padding1023 = "<THQA=ON CFG=ON FW=ON>" + std::string (1023 - 22, ' ');
  std::string  Padding1024 = Padding1023 + " ";

  EXPECT_EQ (Read (Package (Padding1023, "20140204", "20AC0303", kThqa, kCfg, kFw)), EFI_SUCCESS);
  EXPECT_EQ (Read (Package (Padding1024, "20140204", "20AC0303", kThqa, kCfg, kFw)), STATUS_UPDATER_FAILURE);
  EXPECT_EQ (Header.Refusal, PackageLineUnreadable);
}

TEST_F (PackageHeaderTest, ADateLongerThan31CharactersIsCutToTheFieldAndItsTracePointsFollowTheCut) {
  std::string  Date (40, '7');

  ASSERT_EQ (Read (Package ("<THQA=ON CFG=ON FW=ON>", Date, "20AC0303", kThqa, kCfg, kFw)), EFI_SUCCESS);

  EXPECT_EQ (std::string (Header.Date), std::string (31, '7'));
  // Trace points follow the stored date: 31 characters plus 2, plus 1 for the version line,
  // against 8 + 2 + 1 = 11 for a full-length date.
  EXPECT_EQ (Traces (), 31u + 2 + 1);
}

TEST_F (PackageHeaderTest, AVersionLineLongerThan31CharactersKeepsItsFirst8DigitsAsTheTarget) {
  std::string  Version = "20AC0303" + std::string (40, '-');

  ASSERT_EQ (Read (Package ("<THQA=ON CFG=ON FW=ON>", "20140204", Version, kThqa, kCfg, kFw)), EFI_SUCCESS);

  EXPECT_EQ (std::string (Header.Version), Version.substr (0, 31));
  // Only the first 31 characters are stored, but the target still comes from the first 8, which
  // are hex digits here.
  EXPECT_EQ (gUpdater.TargetVersion, 0x20AC0303u);
}

struct RefusalCase {
  const char       *Name;
  std::string      Text;
  PACKAGE_REFUSAL  Refusal;
  UINT32           Target;   ///< TargetVersion afterwards: set only once the version line was read
};

void
PrintTo (
  const RefusalCase  &Case,
  std::ostream       *Out
  )
{
  *Out << Case.Name;
}

// This adds the case parameter to the header fixture, so Read and Header work the same as in the
// plain tests.
class PackageRefusalTest : public PackageHeaderTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P (PackageRefusalTest, IsRefusedBeforeAnythingIsApplied) {
  const RefusalCase  &Case = GetParam ();

  EXPECT_EQ (Read (Case.Text), STATUS_UPDATER_FAILURE);
  EXPECT_EQ (Header.Refusal, Case.Refusal);
  // Target shows how far reading got: 0 where the refusal comes at or before the version line, the
  // parsed version where a later line is refused.
  EXPECT_EQ (gUpdater.TargetVersion, Case.Target);
}

// A nine-digit length is refused outright, whereas ParseHexDigits alone would wrap the ninth
// digit; cutting one character from a full package leaves FW's "A" length one past the text.
INSTANTIATE_TEST_SUITE_P (
  Packages,
  PackageRefusalTest,
  ::testing::Values (
    RefusalCase { "EmptyText", "", PackageLineUnreadable, 0 },
    RefusalCase { "NoVersionLine", "<THQA=ON CFG=ON FW=ON>\r\n20140204\r\n", PackageLineUnreadable, 0 },
    RefusalCase { "NoFwLengthLine", "<THQA=ON CFG=ON FW=ON>\r\n20140204\r\n20AC0303\r\n0\r\n0\r\n", PackageLineUnreadable, 0x20AC0303 },
    RefusalCase { "VersionOf6Characters", Package ("<THQA=ON CFG=ON FW=ON>", "20140204", "20AC03", kThqa, kCfg, kFw),
                  PackageVersionTooShort, 0 },
    RefusalCase { "EmptyVersionLine", Package ("<THQA=ON CFG=ON FW=ON>", "20140204", "", kThqa, kCfg, kFw),
                  PackageVersionTooShort, 0 },
    RefusalCase { "LengthOf9Digits", "<THQA=ON CFG=ON FW=ON>\r\n20140204\r\n20AC0303\r\n000000044\r\n0\r\n0\r\n",
                  PackageLengthTooLong, 0x20AC0303 },
    RefusalCase { "FwOneBytePastTheText",
                  Package ("<THQA=ON CFG=ON FW=ON>", "20140204", "20AC0303", kThqa, kCfg, kFw).substr (
                    0, Package ("<THQA=ON CFG=ON FW=ON>", "20140204", "20AC0303", kThqa, kCfg, kFw).size () - 1),
                  PackageSectionPastText, 0x20AC0303 },
    RefusalCase { "ThqaLengthOfFFFFFFFF", "<THQA=ON CFG=OFF FW=OFF>\r\n20140204\r\n20AC0303\r\nFFFFFFFF\r\n0\r\n0\r\n",
                  PackageSectionPastText, 0x20AC0303 },
    // An off section that runs past the text moves an active one behind it.
    RefusalCase { "OffThqaPushesCfgPastTheText",
                  "<THQA=OFF CFG=ON FW=OFF>\r\n20140204\r\n20AC0303\r\nFFFFFFF0\r\n16\r\n0\r\n" + kCfg,
                  PackageSectionPastText, 0x20AC0303 }
  ),
  [](const ::testing::TestParamInfo<RefusalCase> &Info) { return std::string (Info.param.Name); }
);

// The target version is the version line's first 8 characters: a shorter
// line is refused before its digits reach the record, a line of 8 is read.
struct VersionLineCase {
  const char    *Name;
  const char    *Version;
  EFI_STATUS    Expected;
  UINT32        Target;   ///< TargetVersion afterwards
};

void
PrintTo (
  const VersionLineCase  &Case,
  std::ostream           *Out
  )
{
  *Out << Case.Name;
}

class VersionLineTest : public PackageHeaderTest, public ::testing::WithParamInterface<VersionLineCase> {};

TEST_P (VersionLineTest, NeedsEightCharacters) {
  const VersionLineCase  &Case = GetParam ();

  EXPECT_EQ (Read (Package ("<THQA=ON CFG=ON FW=ON>", "20140204", Case.Version, kThqa, kCfg, kFw)), Case.Expected);

  EXPECT_EQ (gUpdater.TargetVersion, Case.Target);
  // Only on success is the line also stored in Header; an eight-character version fits the
  // 31-character field whole.
  if (Case.Expected == EFI_SUCCESS) {
    EXPECT_EQ (Header.TargetVersion, Case.Target);
    EXPECT_STREQ (Header.Version, Case.Version);
    EXPECT_TRUE (Header.Fw.Active);
  } else {
    EXPECT_EQ (Header.Refusal, PackageVersionTooShort);
  }
}

// Lengths 0, 1 and 7 are refused; the second eight-character case shows the target comes from the
// line's digits.
INSTANTIATE_TEST_SUITE_P (
  Lengths,
  VersionLineTest,
  ::testing::Values (
    VersionLineCase { "Empty", "", STATUS_UPDATER_FAILURE, 0 },
    VersionLineCase { "OneCharacter", "2", STATUS_UPDATER_FAILURE, 0 },
    VersionLineCase { "SevenCharacters", "20AC030", STATUS_UPDATER_FAILURE, 0 },
    VersionLineCase { "EightCharacters", "20AC0303", EFI_SUCCESS, 0x20AC0303 },
    VersionLineCase { "EightOtherCharacters", "31BD1404", EFI_SUCCESS, 0x31BD1404 }
  ),
  [](const ::testing::TestParamInfo<VersionLineCase> &Info) { return std::string (Info.param.Name); }
);

TEST_F (PackageHeaderTest, AnOffSectionPastTheTextIsNotReadAndSoNotRefused) {
  // FW is off with a length of FFFF past the text, while CFG's 16 covers kCfg exactly; with no
  // section after FW, nothing active is pushed past the text, unlike the
  // OffThqaPushesCfgPastTheText case.
  std::string  Text = "<THQA=ON CFG=ON FW=OFF>\r\n20140204\r\n20AC0303\r\n0\r\n16\r\nFFFF\r\n" + kCfg;

  ASSERT_EQ (Read (Text), EFI_SUCCESS);
  EXPECT_TRUE (Header.Cfg.Active);
  EXPECT_FALSE (Header.Fw.Active);
}

TEST_F (PackageHeaderTest, TheTextEndsAtItsFirstNulNotAtTheEndOfTheArea) {
  std::string  Text = Package ("<THQA=ON CFG=ON FW=ON>", "20140204", "20AC0303", kThqa, kCfg, kFw);

  // Zeros follow the text in the block; a length reaching into them is refused.
  EXPECT_EQ (Read (Text, 1000), EFI_SUCCESS);
  // With 1000 NULs after the text, TextLength stops at the first of them rather than at the area's
  // end.
  EXPECT_EQ (Header.TextLength, Text.size ());
  std::string  Longer = Package ("<THQA=ON CFG=ON FW=ON>", "20140204", "20AC0303", kThqa, kCfg, kFw + "0");
  // The length line now says B for FW, but the extra "0" is removed, so FW claims one byte of the
  // zeros and is refused.
  Longer.pop_back ();
  EXPECT_EQ (Read (Longer, 1000), STATUS_UPDATER_FAILURE);
  EXPECT_EQ (Header.Refusal, PackageSectionPastText);
}

TEST_F (PackageHeaderTest, ATextFillingTheWholeAreaIsBoundedByTheArea) {
  // No NUL anywhere and no line end: the read stops at the area's end.
  std::string  Text (TOUCH_PACKAGE_TEXT_SIZE, '<');

  // Filling the area with '<' leaves no NUL and no line end, so the text length is the whole area
  // and the header line cannot be read.
  EXPECT_EQ (Read (Text), STATUS_UPDATER_FAILURE);
  EXPECT_EQ (Header.Refusal, PackageLineUnreadable);
  EXPECT_EQ (Header.TextLength, (UINTN)TOUCH_PACKAGE_TEXT_SIZE);

  // Header lines all the way to the end: the skip loop ends at the area too.
  std::string  Lines;
  // Lines fill the area in three-character "<\r\n" steps, so the skip loop runs to the area's end
  // and never reaches a date line.
  while (Lines.size () + 3 <= TOUCH_PACKAGE_TEXT_SIZE) {
    Lines += "<\r\n";
  }

  EXPECT_EQ (Read (Lines), STATUS_UPDATER_FAILURE);
  EXPECT_EQ (Header.Refusal, PackageLineUnreadable);
}

TEST_F (PackageHeaderTest, TheEmbeddedBlockHoldsTheReferencePackageAsTheImageDoes) {
  const std::string  Text = tooltest::ReadText (tooltest::kReferencePackage);
  ASSERT_FALSE (Text.empty ());

  EXPECT_EQ (gTouchPackageBlock.TextLength, Text.size ());
  EXPECT_EQ (std::string (gTouchPackageBlock.Text, Text.size ()), Text);
  // Every byte of the block after the reference text must be zero, since that NUL is what ends the
  // text for the reader.
  EXPECT_EQ (std::string (gTouchPackageBlock.Text + Text.size (), sizeof (gTouchPackageBlock.Text) - Text.size ()),
             std::string (sizeof (gTouchPackageBlock.Text) - Text.size (), '\0'));
  EXPECT_STREQ (gTouchPackageBlock.Tag, "reference_20240611");

  // The whole array is passed as the area; the first NUL after the text bounds it, and FW ends
  // exactly at the text's end.
  ASSERT_EQ (ReadPackageHeader (gTouchPackageBlock.Text, sizeof (gTouchPackageBlock.Text), &Header), EFI_SUCCESS);
  EXPECT_TRUE (Header.Thqa.Active && Header.Cfg.Active && Header.Fw.Active);
  EXPECT_EQ (Header.Fw.Offset + Header.Fw.Length, Text.size ());
  EXPECT_EQ (gUpdater.TargetVersion, 0x20AD0304u);
}

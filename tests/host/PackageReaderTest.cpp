// The package text readers: lines, hex digits, frame digits, the header line.

#include "HostFixture.h"

#include <PackageText.h>

#include <string>

class PackageReaderTest : public HostFixture {};

struct LineCase {
  const char    *Name;
  std::string   Text;
  UINTN         BufferSize;
  bool          Ok;
  UINTN         Length;     ///< characters before the line end, when Ok
  UINTN         Consumed;   ///< characters the cursor moved on
};

void
PrintTo (
  const LineCase  &Case,
  std::ostream    *Out
  )
{
  *Out << Case.Name;
}

class ReadPackageLineTest : public PackageReaderTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P (ReadPackageLineTest, ReadsUpToTheLineEndAndStepsOverIt) {
  const LineCase     &Case = GetParam ();
  std::string        Buffer (Case.BufferSize, 'x');
  const CHAR8        *Cursor = Case.Text.data ();
  UINTN              Length  = Case.BufferSize;

  BOOLEAN  Ok = ReadPackageLine (&Cursor, Case.Text.data () + Case.Text.size (), Buffer.data (), &Length);

  EXPECT_EQ ((bool)Ok, Case.Ok);
  EXPECT_EQ ((UINTN)(Cursor - Case.Text.data ()), Case.Consumed);
  if (Case.Ok) {
    EXPECT_EQ (Length, Case.Length);
    EXPECT_EQ (Buffer[Length], '\0');
    EXPECT_EQ (Buffer.substr (0, Length), Case.Text.substr (0, Length));
  }
}

INSTANTIATE_TEST_SUITE_P (
  Lines,
  ReadPackageLineTest,
  ::testing::Values (
    LineCase { "CrLf", "20140204\r\nNEXT", 1024, true, 8, 10 },
    LineCase { "LfAlone", "332\nNEXT", 1024, true, 3, 4 },
    LineCase { "CrAlone", "332\rNEXT", 1024, true, 3, 4 },
    LineCase { "LfLfIsOneLineEnd", "332\n\nNEXT", 1024, true, 3, 5 },
    LineCase { "CrCrLfLeavesAnEmptyLine", "332\r\r\nNEXT", 1024, true, 3, 4 },
    LineCase { "EmptyLine", "\r\nNEXT", 1024, true, 0, 2 },
    LineCase { "HeaderLineOf1023", std::string (1023, 'A') + "\r\n", 1024, true, 1023, 1025 },
    LineCase { "HeaderLineOf1024", std::string (1024, 'A') + "\r\n", 1024, false, 0, 1024 },
    LineCase { "ThqaLineOf31", std::string (31, 'A') + "\r\n", 32, true, 31, 33 },
    LineCase { "ThqaLineOf32", std::string (32, 'A') + "\r\n", 32, false, 0, 32 },
    LineCase { "TextEndsBeforeTheLineDoes", "20AC0303", 1024, false, 0, 8 },
    LineCase { "CrAtTheTextEnd", "20AC0303\r", 1024, true, 8, 9 }
  ),
  [](const ::testing::TestParamInfo<LineCase> &Info) { return std::string (Info.param.Name); }
);

TEST_F (PackageReaderTest, ALineReadNeverReadsPastTheEndItIsGiven) {
  // The line end lies just past End: a reader without a bound would find it.
  std::string  Text   = "20AC0303\r\n";
  const CHAR8  *Cursor = Text.data ();
  CHAR8        Buffer[32];
  UINTN        Length = sizeof (Buffer);

  EXPECT_FALSE (ReadPackageLine (&Cursor, Text.data () + 8, Buffer, &Length));
  EXPECT_EQ (Cursor, Text.data () + 8);

  // And a line end as the last character before End is still stepped over
  // without looking at the LF beyond.
  Cursor = Text.data ();
  Length = sizeof (Buffer);
  EXPECT_TRUE (ReadPackageLine (&Cursor, Text.data () + 9, Buffer, &Length));
  EXPECT_EQ (Cursor, Text.data () + 9);
}

TEST_F (PackageReaderTest, ParseHexDigitsReadsCountDigitsMostSignificantFirst) {
  struct Case { const char *Text; UINTN Count; UINT32 Value; };
  const Case  Cases[] = {
    { "332", 3, 818 },
    { "20AC0303", 8, 0x20AC0303 },
    { "FFFFFFFF", 8, 0xFFFFFFFF },
    { "3FCF0", 5, 0x3FCF0 },
    { "EF6", 3, 0xEF6 },
    { "0026 0000", 4, 0x26 },     // only Count digits, the rest is left
    { "123456789", 9, 0x23456789 },   // a ninth digit wraps into the low ones
    { "a", 1, 42 },               // lowercase is not a digit of this format
  };

  for (const Case &Item : Cases) {
    const CHAR8  *Cursor = Item.Text;
    EXPECT_EQ (ParseHexDigits (&Cursor, Item.Count), Item.Value) << Item.Text;
    EXPECT_EQ (Cursor, Item.Text + Item.Count) << Item.Text;
  }
}

TEST_F (PackageReaderTest, ParseHexDigitsOfNoDigitsIsZeroAndLeavesTheCursor) {
  const CHAR8  *Text   = "332";
  const CHAR8  *Cursor = Text;

  EXPECT_EQ (ParseHexDigits (&Cursor, 0), 0u);
  EXPECT_EQ (Cursor, Text);
}

TEST_F (PackageReaderTest, HexNibbleGivesFrameDigitValuesAndZeroOutsideItsRange) {
  struct Case { CHAR8 Character; UINT8 Value; };
  const Case  Cases[] = {
    { '0', 0 }, { '9', 9 }, { 'A', 10 }, { 'F', 15 },
    { ':', 10 }, { ';', 11 }, { '<', 5 },      // below '<' by '0', from '<' on by 55
    { 'a', 42 }, { 'f', 47 },                  // lowercase is misread, not refused
    { 'g', 0 }, { '/', 0 }, { ' ', 0 }, { '\r', 0 }, { (CHAR8)0x80, 0 },
  };

  for (const Case &Item : Cases) {
    EXPECT_EQ (HexNibble (Item.Character), Item.Value) << "character " << (int)(UINT8)Item.Character;
  }
}

struct HeaderCase {
  const char    *Name;
  std::string   Line;
  bool          Header;
  UINT8         Thqa, Cfg, Fw;
};

void
PrintTo (
  const HeaderCase  &Case,
  std::ostream      *Out
  )
{
  *Out << Case.Name;
}

class ParseHeaderLineTest : public PackageReaderTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P (ParseHeaderLineTest, SetsTheFlagsOfTheKeysFoundInOrder) {
  const HeaderCase  &Case = GetParam ();

  EXPECT_EQ ((bool)ParseHeaderLine (Case.Line.data (), Case.Line.size ()), Case.Header);
  EXPECT_EQ (gUpdater.ThqaEnabled, Case.Thqa);
  EXPECT_EQ (gUpdater.CfgEnabled, Case.Cfg);
  EXPECT_EQ (gUpdater.FwEnabled, Case.Fw);
}

INSTANTIATE_TEST_SUITE_P (
  Headers,
  ParseHeaderLineTest,
  ::testing::Values (
    HeaderCase { "AllOn", "<THQA=ON CFG=ON FW=ON>", true, 1, 1, 1 },
    HeaderCase { "ThqaOff", "<THQA=OFF CFG=ON FW=ON>", true, 0, 1, 1 },
    HeaderCase { "CfgOff", "<THQA=ON CFG=OFF FW=ON>", true, 1, 0, 1 },
    HeaderCase { "ThqaAndCfgOffTurnOnFwOnly", "<THQA=OFF CFG=OFF FW=ON>", true, 0, 0, 1 },
    HeaderCase { "FwOff", "<THQA=ON CFG=ON FW=OFF>", true, 1, 1, 0 },
    HeaderCase { "AllOff", "<THQA=OFF CFG=OFF FW=OFF>", true, 0, 0, 0 },
    HeaderCase { "CfgFirstIsNotSeen", "<CFG=ON FW=ON>", true, 0, 0, 1 },
    HeaderCase { "CfgBeforeThqa", "<CFG=ON THQA=ON FW=ON>", true, 0, 0, 1 },
    HeaderCase { "TwoSpacesStillRead", "<THQA=ON  CFG=ON FW=ON>", true, 1, 1, 1 },
    HeaderCase { "LowercaseKeys", "<thqa=on cfg=on fw=on>", true, 0, 0, 0 },
    HeaderCase { "NoAngleBracket", "THQA=ON CFG=ON FW=ON", false, 0, 0, 0 },
    HeaderCase { "Empty", "", false, 0, 0, 0 },
    HeaderCase { "BracketAlone", "<", true, 0, 0, 0 },
    // The searches end at the line's end: nothing past it turns a key on.
    HeaderCase { "EndsAfterThqa", "<THQA=ON", true, 1, 0, 0 },
    HeaderCase { "EndsAfterCfg", "<THQA=ON CFG=ON", true, 1, 1, 0 },
    HeaderCase { "CfgValueCutByTheEnd", "<THQA=ON CFG=O", true, 1, 0, 0 },
    HeaderCase { "LoneCAtTheEnd", "<THQA=ON C", true, 1, 0, 0 },
    HeaderCase { "FwValueCutByTheEnd", "<THQA=ON CFG=ON FW=O", true, 1, 1, 0 }
  ),
  [](const ::testing::TestParamInfo<HeaderCase> &Info) { return std::string (Info.param.Name); }
);

TEST_F (PackageReaderTest, TheHeaderSearchesStopAtTheLineEndNotTheBufferEnd) {
  // What the line buffer holds after the line's NUL is nothing the package
  // defines: keys there must not count.
  CHAR8  Buffer[64] = "<THQA=ON\0 CFG=ON FW=ON>";

  EXPECT_TRUE (ParseHeaderLine (Buffer, 8));
  EXPECT_EQ (gUpdater.ThqaEnabled, 1);
  EXPECT_EQ (gUpdater.CfgEnabled, 0);
  EXPECT_EQ (gUpdater.FwEnabled, 0);
}

TEST_F (PackageReaderTest, HeaderFlagsAreOnlyEverSet) {
  std::string  On  = "<THQA=ON CFG=ON FW=ON>";
  std::string  Off = "<THQA=OFF CFG=OFF FW=OFF>";

  ParseHeaderLine (On.data (), On.size ());
  ParseHeaderLine (Off.data (), Off.size ());

  EXPECT_EQ (gUpdater.ThqaEnabled, 1);
  EXPECT_EQ (gUpdater.CfgEnabled, 1);
  EXPECT_EQ (gUpdater.FwEnabled, 1);
}

// The package text readers: lines, hex digits, frame digits, the header line,
// the firmware frames and the configuration lines.

#include "HostFixture.h"

#include <PackageText.h>
#include <SectionReaders.h>

#include <cstring>
#include <string>
#include <vector>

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

// --- Firmware frames and configuration lines --------------------------------
//
// Each item is read from a section that ends where the case says; the text
// beyond that end is what a reader that overran it would take: an item cut by
// the section's end is refused, never completed from what follows.

struct FrameCase {
  const char            *Name;
  std::string           Section;
  std::string           Beyond;
  SECTION_READ          Read;
  UINT16                DataLength;
  std::vector<UINT8>    Bytes;      ///< the frame as sent, when read
  UINTN                 Consumed;
};

void
PrintTo (
  const FrameCase  &Case,
  std::ostream     *Out
  )
{
  *Out << Case.Name;
}

class ReadFirmwareFrameTest : public PackageReaderTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P (ReadFirmwareFrameTest, ReadsAFrameOnlyFromTheSection) {
  const FrameCase    &Case = GetParam ();
  const std::string  Text  = Case.Section + Case.Beyond;
  const CHAR8        *Cursor = Text.data ();
  FIRMWARE_FRAME     Frame;

  std::memset (&Frame, 0xEE, sizeof (Frame));
  EXPECT_EQ (ReadFirmwareFrame (&Cursor, Text.data () + Case.Section.size (), &Frame), Case.Read);

  EXPECT_EQ (Frame.DataLength, Case.DataLength);
  EXPECT_EQ ((UINTN)(Cursor - Text.data ()), Case.Consumed);
  if (Case.Read == SectionItemRead) {
    EXPECT_EQ (std::vector<UINT8>(Frame.Bytes, Frame.Bytes + FRAME_LENGTH_BYTES + Frame.DataLength), Case.Bytes);
  }
}

INSTANTIATE_TEST_SUITE_P (
  Frames,
  ReadFirmwareFrameTest,
  ::testing::Values (
    FrameCase { "AFrame", "0003A1B2C3", "0001FF", SectionItemRead, 3, { 0x00, 0x03, 0xA1, 0xB2, 0xC3 }, 10 },
    FrameCase { "AFrameEndingTheSection", "00025AA5", "", SectionItemRead, 2, { 0x00, 0x02, 0x5A, 0xA5 }, 8 },
    FrameCase { "NothingLeft", "", "0001FF", SectionEnded, 0, {}, 0 },
    // Beyond the three digits, a fourth and a byte would make a whole frame.
    FrameCase { "ThreeLengthDigitsAtTheEnd", "000", "1FF", SectionItemCut, 0, {}, 0 },
    FrameCase { "TwoLengthDigitsAtTheEnd", "00", "01FF", SectionItemCut, 0, {}, 0 },
    FrameCase { "OneLengthDigitAtTheEnd", "0", "001FF", SectionItemCut, 0, {}, 0 },
    FrameCase { "DataCutByTheEnd", "0003A1B2C", "3", SectionItemCut, 3, {}, 0 },
    FrameCase { "ZeroLength", "0000", "0001FF", SectionZeroLength, 0, {}, 0 },
    FrameCase { "LongerThanTheFrameBuffer", "0400", "00", SectionFrameTooLong, 0x400, {}, 0 }),
  [](const ::testing::TestParamInfo<FrameCase> &Info) { return std::string (Info.param.Name); });

struct ConfigLineCase {
  const char            *Name;
  std::string           Section;
  std::string           Beyond;
  SECTION_READ          Read;
  CONFIG_LINE           Line;       ///< when read
  std::vector<UINT8>    Bytes;      ///< when read
  UINTN                 Consumed;
};

void
PrintTo (
  const ConfigLineCase  &Case,
  std::ostream          *Out
  )
{
  *Out << Case.Name;
}

class ReadConfigLineTest : public PackageReaderTest, public ::testing::WithParamInterface<ConfigLineCase> {};

// The line is read the same whether its bytes are taken or skipped.
TEST_P (ReadConfigLineTest, ReadsALineOnlyFromTheSection) {
  const ConfigLineCase  &Case = GetParam ();
  const std::string     Text  = Case.Section + Case.Beyond;
  const CHAR8           *End  = Text.data () + Case.Section.size ();

  for (const bool Taken : { true, false }) {
    SCOPED_TRACE (Taken ? "bytes taken" : "bytes skipped");
    const CHAR8         *Cursor = Text.data ();
    CONFIG_LINE         Line    = { 0xEEEE, 0xEEEE, 0xEEEE };
    std::vector<UINT8>  Bytes (CONFIG_LINE_BUFFER_SIZE, 0xEE);

    EXPECT_EQ (ReadConfigLine (&Cursor, End, &Line, Taken ? Bytes.data () : nullptr), Case.Read);

    EXPECT_EQ ((UINTN)(Cursor - Text.data ()), Case.Consumed);
    if (Case.Read == SectionItemRead) {
      EXPECT_EQ (Line.Type, Case.Line.Type);
      EXPECT_EQ (Line.Instance, Case.Line.Instance);
      EXPECT_EQ (Line.Count, Case.Line.Count);
      if (Taken) {
        std::vector<UINT8>  Expected = Case.Bytes;
        Expected.resize (CONFIG_LINE_BUFFER_SIZE, 0);   // zeros after the line's bytes
        EXPECT_EQ (Bytes, Expected);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P (
  Lines,
  ReadConfigLineTest,
  ::testing::Values (
    ConfigLineCase { "ALine", "0026 0001 0002 0A 0B\r\n", "0007 0000 0001 01\r\n", SectionItemRead, { 0x26, 1, 2 }, { 0x0A, 0x0B }, 22 },
    ConfigLineCase { "ALineOfNoBytes", "0007 0000 0000\r\n", "", SectionItemRead, { 7, 0, 0 }, {}, 16 },
    // The LF beyond the end would complete the line.
    ConfigLineCase { "TheLineEndBeyondTheSection", "0026 0001 0002 0A 0B\r", "\n", SectionItemCut, {}, {}, 0 },
    ConfigLineCase { "BytesCutByTheEnd", "0026 0001 0002 0A 0", "B\r\n", SectionItemCut, {}, {}, 0 },
    ConfigLineCase { "FieldsCutByTheEnd", "0026 0001 00", "02 0A 0B\r\n", SectionItemCut, {}, {}, 0 },
    ConfigLineCase { "MoreBytesThanTheLineBuffer", "0026 0001 0101 00\r\n", "", SectionLineTooLong, {}, {}, 0 },
    ConfigLineCase { "TheSectionsTail", "\r\n\r\n\r\n\r\n", "0007 0000 0000\r\n", SectionEnded, {}, {}, 0 }),
  [](const ::testing::TestParamInfo<ConfigLineCase> &Info) { return std::string (Info.param.Name); });

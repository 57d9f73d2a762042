// touchfw pack, embed and inspect, the reference package, and the tool's
// command line as scripts meet it.

#include <PackageCheck.h>
#include <PackageFile.h>
#include <PackageWriter.h>
#include <UpdaterView.h>

#include <FirmwareFrame.h>
#include <Wire/ObjectTable.h>

#include "ToolSupport.h"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/wait.h>

using namespace touchfw;
using namespace tooltest;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t>
ReadBytes (
  const std::string  &Path
  )
{
  std::string  Text = ReadText (Path);
  // Copies the file's characters into bytes one for one, so binary sources such as the frame
  // stream and the THQA blob can come through ReadText.
  return std::vector<std::uint8_t>(Text.begin (), Text.end ());
}

// Builds the pack inputs from the three committed reference sources, with all three sections on.
// The date and target version must stay as they are, because the round-trip test compares the
// packed text byte for byte with the committed reference package.
PackInputs
ReferenceInputs ()
{
  PackInputs  Inputs;
  Inputs.Firmware      = NamedInput<std::vector<std::uint8_t>> { "firmware.frames", ReadBytes (kReferenceFolder + "firmware.frames") };
  Inputs.Config        = NamedInput<std::string> { "config.txt", ReadText (kReferenceFolder + "config.txt") };
  Inputs.Thqa          = NamedInput<std::vector<std::uint8_t>> { "thqa.bin", ReadBytes (kReferenceFolder + "thqa.bin") };
  Inputs.Date          = "20240611";
  Inputs.TargetVersion = 0x20AD0304;
  Inputs.EnableThqa    = Inputs.EnableCfg = Inputs.EnableFw = true;
  return Inputs;
}

/// Frames of a firmware frame stream, by its own 2-byte lengths.
std::vector<std::vector<std::uint8_t>>
SplitFrames (
  const std::vector<std::uint8_t>  &Stream
  )
{
  std::vector<std::vector<std::uint8_t>>  Frames;
  // Each frame is a 2-byte big-endian length followed by that many bytes, and the returned frame
  // leaves out the length. For example, {0x00, 0x03, 0xAA, 0xBB, 0xCC} gives one 3-byte frame. The
  // loop stops once fewer than two bytes remain, so a trailing odd byte yields no frame.
  for (std::size_t At = 0; At + 2 <= Stream.size (); ) {
    // Big-endian: 0x01 0x12 reads as 274.
    std::size_t  Length = ((std::size_t)Stream[At] << 8) | Stream[At + 1];
    Frames.emplace_back (Stream.begin () + (std::ptrdiff_t)At + 2, Stream.begin () + (std::ptrdiff_t)(At + 2 + Length));
    At += 2 + Length;
  }

  return Frames;
}

}  // namespace

TEST (PackageToolTest, TheReferencePackageRoundTripsThroughPackCheckAndInspect) {
  PackInputs   Inputs = ReferenceInputs ();
  std::string  Text   = PackPackage (Inputs);

  // An empty result means CheckPackage reported no finding at all, neither error nor warning.
  EXPECT_TRUE (CheckPackage (Text).empty ());

  // The section sizes, counted from the sources independently of the writer.
  auto                      Frames  = SplitFrames (Inputs.Firmware->Data);
  std::vector<ConfigEntry>  Entries = ParseConfigSource ("config.txt", Inputs.Config->Data);
  // Min starts at SIZE_MAX and Max at 0, so the first frame sets both.
  std::size_t               FwChars = 0, CfgChars = 0, Min = SIZE_MAX, Max = 0;
  for (const auto &Frame : Frames) {
    // The expected firmware section length is 4 characters per frame plus two hex digits per byte.
    // An 18-byte frame counts 4 + 36 = 40.
    FwChars += 4 + 2 * Frame.size ();
    Min      = std::min (Min, Frame.size ());
    Max      = std::max (Max, Frame.size ());
  }

  for (const ConfigEntry &Entry : Entries) {
    // The expected configuration section length is 16 characters per entry plus 3 per data byte.
    // An entry with 10 data bytes counts 16 + 30 = 46.
    CfgChars += 16 + 3 * Entry.Data.size ();
  }

  UpdaterView  View = ReadAsUpdater (Text);
  ASSERT_TRUE (View.Accepted);
  EXPECT_TRUE (View.Header.HeaderPresent && View.ThqaFlag && View.CfgFlag && View.FwFlag);
  EXPECT_EQ (View.Header.TargetVersion, 0x20AD0304u);
  EXPECT_STREQ (View.Header.Date, "20240611");
  // The 256 body bytes at 8 per line make 32 lines, each counted as 25 characters, after three
  // 6-character header lines.
  EXPECT_EQ (View.Header.Thqa.Length, 3 * 6 + 32 * 25 + 0u);   // "84 50", "03 01", "05", 32 body lines
  EXPECT_EQ (View.Header.Cfg.Length, CfgChars);
  EXPECT_EQ (View.Header.Fw.Length, FwChars);
  // The firmware section runs to the very end of the text, so nothing may follow it.
  EXPECT_EQ (View.Header.Fw.Offset + View.Header.Fw.Length, Text.size ());
  EXPECT_EQ (View.Frames.Count, Frames.size ());
  // Sent equal to Count means the updater view passes on every frame it counted.
  EXPECT_EQ (View.Frames.Sent, Frames.size ());
  EXPECT_EQ (View.Frames.Min, Min);
  EXPECT_EQ (View.Frames.Max, Max);
  EXPECT_EQ (View.Config.Lines, Entries.size ());
  // thqa.bin holds 261 bytes, and the 5-byte header leaves a 256-byte body.
  EXPECT_EQ (View.Thqa.BodyLength, 256u);
  // And the committed package is this text.
  EXPECT_EQ (Text, ReadText (kReferencePackage));
}

TEST (PackageToolTest, TheReferencePackageIsShapedLikeTheShippedOne) {
  auto                      Frames  = SplitFrames (ReadBytes (kReferenceFolder + "firmware.frames"));
  std::vector<ConfigEntry>  Entries = ParseConfigSource ("config.txt", ReadText (kReferenceFolder + "config.txt"));

  // These counts, 834 frames and 53 configuration entries, reappear as the figures inspect must
  // report for the reference package.
  EXPECT_EQ (Frames.size (), 834u);
  EXPECT_EQ (Entries.size (), 53u);
  EXPECT_EQ (ReadBytes (kReferenceFolder + "thqa.bin").size (), 5u + 256);
  std::size_t  Type35 = 0;
  for (const ConfigEntry &Entry : Entries) {
    EXPECT_NE (Entry.Type, 6u) << "the command object is never configured";
    Type35 += (Entry.Type == 35);
    // The configuration-version entry's first two data bytes, read big-endian, must equal 0x0304,
    // the low half of the target version 0x20AD0304.
    if (Entry.Type == OBJECT_TYPE_CONFIG_VERSION) {
      // The configuration version is the target version's low two bytes.
      ASSERT_GE (Entry.Data.size (), 2u);
      EXPECT_EQ ((Entry.Data[0] << 8) | Entry.Data[1], 0x0304);
    }
  }

  EXPECT_GE (Type35, 2u);
}

TEST (PackageToolTest, EveryReferenceFrameIsValidForTheSimulatedBootloader) {
  auto  Frames = SplitFrames (ReadBytes (kReferenceFolder + "firmware.frames"));

  ASSERT_FALSE (Frames.empty ());
  for (std::size_t Index = 0; Index < Frames.size (); Index++) {
    const auto  &Frame = Frames[Index];
    // The bounds apply to the frame without its 2-byte length. The inspect test expects the
    // reference frames to reach exactly these bounds, 18 and 274.
    EXPECT_GE (Frame.size (), 18u);
    EXPECT_LE (Frame.size (), 274u);
    EXPECT_TRUE (TouchSim::FrameCrcValid (Frame.data (), Frame.size ())) << "frame " << Index;
    // Only the first frame may start a firmware. A later frame that also started one would fail
    // this check.
    EXPECT_EQ (TouchSim::FrameStartsFirmware (Frame.data (), Frame.size ()), Index == 0) << "frame " << Index;
  }

  // Frame 0 names the new firmware (the target's top bytes) and how many
  // frames it has.
  EXPECT_EQ (Frames[0][2], 0x20);
  EXPECT_EQ (Frames[0][3], 0xAD);
  // Bytes 4 and 5 of frame 0, read big-endian, hold the total frame count, which is 834 for the
  // reference stream.
  EXPECT_EQ ((Frames[0][4] << 8) | Frames[0][5], (int)Frames.size ());

  // A frame with one bit changed is not valid.
  auto  Changed = Frames[5];
  // Flipping bit 0 of one body byte must be enough to make the simulated bootloader's CRC check
  // reject the frame.
  Changed[7] ^= 0x01;
  EXPECT_FALSE (TouchSim::FrameCrcValid (Changed.data (), Changed.size ()));
}

TEST (PackageToolTest, TheReferencePackageIsWhatItsOneCommandMakes) {
  TempDir    Out;
  // Runs the reference folder's regenerate script with the built tool into a fresh temporary
  // directory. The script must exit with 0 before its outputs are compared.
  ShellResult  Result = RunShell (fmt::format ("{}regenerate.sh --touchfw {} --out {}", kReferenceFolder, TOUCHFW_PATH,
                                        Out.Path.string ()));

  ASSERT_EQ (Result.Exit, 0) << Result.Output;
  for (const char *Name : { "firmware.frames", "thqa.bin", "reference.pkg" }) {
    // Comparing with == inside EXPECT_TRUE reports a mismatch by name only, without printing both
    // files.
    EXPECT_TRUE (ReadText ((Out.Path / Name).string ()) == ReadText (kReferenceFolder + Name))
      << Name << " differs from what packages/reference/regenerate.sh makes";
  }
}

// One bad or borderline input for pack. Change edits the default inputs. An empty Message means
// pack must succeed; otherwise Message is a substring the InputError text must contain.
struct PackCase {
  const char                          *Name;
  std::function<void (PackInputs &)>  Change;
  const char                          *Message;   ///< empty: packs
};

// gtest prints a parameter with this, so failures and listings show only the case name, since
// Change cannot be printed.
void
PrintTo (
  const PackCase  &Case,
  std::ostream    *Out
  )
{
  *Out << Case.Name;
}

class PackInputTest : public ::testing::TestWithParam<PackCase> {};

TEST_P (PackInputTest, RefusesWhatTheUpdaterCannotCarryNamingTheInputAndTheItem) {
  const PackCase  &Case   = GetParam ();
  PackInputs      Inputs;

  // One 3-byte frame, 5 bytes in all, so a frame appended after it starts at byte 5 and is
  // numbered frame 2.
  Inputs.Firmware      = NamedInput<std::vector<std::uint8_t>> { "fw.frames", { 0x00, 0x03, 0xAA, 0xBB, 0xCC } };
  Inputs.Config        = NamedInput<std::string> { "cfg.txt", "38 0 03 03\n35 0 01\n" };
  // A 5-byte header and an 8-byte body, a single 8-byte line.
  Inputs.Thqa          = NamedInput<std::vector<std::uint8_t>> { "thqa.bin", std::vector<std::uint8_t>(5 + 8, 0x11) };
  Inputs.Date          = "20140204";
  Inputs.TargetVersion = 0x20AC0303;
  Inputs.EnableThqa    = Inputs.EnableCfg = Inputs.EnableFw = true;
  Case.Change (Inputs);

  // A case that packs must also leave CheckPackage with no errors; warnings are allowed.
  if (Case.Message[0] == '\0') {
    std::string  Text = PackPackage (Inputs);
    EXPECT_FALSE (HasErrors (CheckPackage (Text)));
    return;
  }

  // A refusal must come as InputError. Any other exception escapes the test body and fails the
  // case.
  try {
    PackPackage (Inputs);
    ADD_FAILURE () << "packed; expected: " << Case.Message;
  } catch (const InputError &Error) {
    EXPECT_NE (Error.Message.find (Case.Message), std::string::npos) << Error.Message;
  }
}

// A frame of the given length, filled with 0x5A, with its big-endian length in front, so it
// occupies 2 + Length bytes. FrameOf (598) is 600 bytes in all, the largest size the cases accept.
std::vector<std::uint8_t>
FrameOf (
  std::size_t  Length
  )
{
  std::vector<std::uint8_t>  Frame (2 + Length, 0x5A);
  Frame[0] = (std::uint8_t)(Length >> 8);
  Frame[1] = (std::uint8_t)Length;
  return Frame;
}

INSTANTIATE_TEST_SUITE_P (
  Inputs,
  PackInputTest,
  ::testing::Values (
    PackCase { "FrameOf600InAll", [](PackInputs &I) { I.Firmware->Data = FrameOf (598); }, "" },
    PackCase { "FrameOf601InAll", [](PackInputs &I) {
                 // 2 + 599 = 601 bytes in all, one more than the accepted 600. Placed after the
                 // default frame, it is reported as frame 2 at byte 5.
                 auto  Second = FrameOf (599);
                 I.Firmware->Data.insert (I.Firmware->Data.end (), Second.begin (), Second.end ());
               }, "fw.frames: frame 2 at byte 5 is 601 bytes in all" },
    PackCase { "FrameOfLengthZero", [](PackInputs &I) { I.Firmware->Data = { 0, 0 }; }, "fw.frames: frame 1 at byte 0 has length 0" },
    PackCase { "FrameCut", [](PackInputs &I) { I.Firmware->Data.pop_back (); }, "fw.frames: frame 1 at byte 0 is cut" },
    PackCase { "LengthCut", [](PackInputs &I) { I.Firmware->Data.push_back (0); }, "fw.frames: frame 2 at byte 5 is cut" },
    PackCase { "ConfigLineOf256", [](PackInputs &I) {
                 // 256 data bytes on one object line is the largest line the cases accept.
                 I.Config->Data = "7 0";
                 for (int B = 0; B < 256; B++) { I.Config->Data += " 01"; }
               }, "" },
    PackCase { "ConfigLineOf257", [](PackInputs &I) {
                 I.Config->Data = "# objects\n7 0";
                 for (int B = 0; B < 256; B++) { I.Config->Data += " 01"; }
                 I.Config->Data += "\n   02";
               }, "cfg.txt:3:4: the line for type 7 instance 0 has more than 256 data bytes" },
    PackCase { "ConfigBadByte", [](PackInputs &I) { I.Config->Data = "38 0 03 3\n"; }, "cfg.txt:1:9: data byte '3'" },
    PackCase { "ConfigTypeOver255", [](PackInputs &I) { I.Config->Data = "0x126 0 01\n"; }, "cfg.txt:1:1: object type '0x126'" },
    PackCase { "ConfigDataBeforeAnObject", [](PackInputs &I) { I.Config->Data = "  01 02\n"; }, "cfg.txt:1: data bytes before" },
    PackCase { "ConfigEmpty", [](PackInputs &I) { I.Config->Data = "# nothing\n"; }, "cfg.txt: the configuration holds no line" },
    PackCase { "ThqaBodyOf504", [](PackInputs &I) { I.Thqa->Data.assign (5 + 504, 0x22); }, "" },
    PackCase { "ThqaBodyOf512", [](PackInputs &I) { I.Thqa->Data.assign (5 + 512, 0x22); }, "thqa.bin: the THQA body is 512 bytes" },
    PackCase { "ThqaBodyOf12", [](PackInputs &I) { I.Thqa->Data.assign (5 + 12, 0x22); }, "not a multiple of 8" },
    PackCase { "ThqaOf4Bytes", [](PackInputs &I) { I.Thqa->Data.assign (4, 0x22); }, "thqa.bin: the THQA blob is 4 bytes" },
    PackCase { "DateOf31", [](PackInputs &I) { I.Date = std::string (31, '1'); }, "" },
    PackCase { "DateOf32", [](PackInputs &I) { I.Date = std::string (32, '1'); }, "--date: '" },
    PackCase { "DateLikeAHeader", [](PackInputs &I) { I.Date = "<2014>"; }, "begins with '<'" },
    PackCase { "EnabledWithoutInput", [](PackInputs &I) { I.Thqa.reset (); }, "the thqa section is enabled but no --thqa" }
  ),
  [](const ::testing::TestParamInfo<PackCase> &Info) { return std::string (Info.param.Name); }
);

TEST (PackageToolTest, PackWritesEveryHeaderCombinationSoTheUpdaterReadsItAsMeant) {
  // Bit 0 turns on THQA, bit 1 configuration and bit 2 firmware. All eight combinations are
  // packed.
  for (int Mask = 0; Mask < 8; Mask++) {
    PackInputs  Inputs;
    Inputs.Firmware   = NamedInput<std::vector<std::uint8_t>> { "fw", { 0x00, 0x01, 0xAA } };
    Inputs.Config     = NamedInput<std::string> { "cfg", "7 0 01\n" };
    // Every input stays supplied even when its section is off. Each header flag must then follow
    // only its Enable setting. The THQA blob is 13 bytes: a 5-byte header and one 8-byte body
    // line.
    Inputs.Thqa       = NamedInput<std::vector<std::uint8_t>> { "thqa", std::vector<std::uint8_t>(13, 1) };
    Inputs.Date       = "d";
    Inputs.EnableThqa = Mask & 1;
    Inputs.EnableCfg  = Mask & 2;
    Inputs.EnableFw   = Mask & 4;

    UpdaterView  View = ReadAsUpdater (PackPackage (Inputs));
    EXPECT_EQ (View.ThqaFlag, (bool)(Mask & 1)) << Mask;
    EXPECT_EQ (View.CfgFlag, (bool)(Mask & 2)) << Mask;
    EXPECT_EQ (View.FwFlag, (bool)(Mask & 4)) << Mask;
  }
}

TEST (PackageToolTest, ABlockHoldsLengthTextZerosAndTagWhereTheUpdaterAndToolsLookForThem) {
  std::string                Text  = ReadText (kReferencePackage);
  std::vector<std::uint8_t>  Block = BuildBlock (Text, "Reference_20240611");

  // The block layout is as follows. A 4-byte little-endian text length sits at 0 and the text
  // starts at 4. Zeros follow up to 299968, where a NUL-terminated tag of at most 31 characters
  // ends the 300000 bytes. The text area is 299968 - 4 = 299964 bytes.
  ASSERT_EQ (Block.size (), 300000u);
  EXPECT_EQ (Block[0] | (Block[1] << 8) | (Block[2] << 16) | (Block[3] << 24), (int)Text.size ());
  EXPECT_EQ (std::string (Block.begin () + 4, Block.begin () + 4 + (std::ptrdiff_t)Text.size ()), Text);
  EXPECT_TRUE (std::all_of (Block.begin () + 4 + (std::ptrdiff_t)Text.size (), Block.begin () + 299968,
                            [](std::uint8_t B) { return B == 0; }));
  // The tag is read up to its first NUL, so the byte after it must be zero.
  EXPECT_EQ (std::string ((const char *)Block.data () + 299968), "Reference_20240611");
  EXPECT_TRUE (LooksLikeBlock (Block, 0));
}

TEST (PackageToolTest, EmbedRefusesWhatDoesNotFitTheBlock) {
  struct Case { std::string Text; std::string Tag; const char *Message; };
  const Case  Cases[] = {
    { std::string (299965, 'A'), "t", "is 299965 bytes; the block holds at most 299964" },
    { std::string ("AB\0CD", 5), "t", "NUL byte at offset 2" },
    { "", "t", "empty" },
    { "A", std::string (32, 'T'), "at most 31" },
    { "A", "tab\there", "not printable ASCII" },
  };

  for (const Case &Item : Cases) {
    try {
      BuildBlock (Item.Text, Item.Tag);
      ADD_FAILURE () << "built a block; expected: " << Item.Message;
    } catch (const InputError &Error) {
      EXPECT_NE (Error.Message.find (Item.Message), std::string::npos) << Error.Message;
    }
  }

  // A text that fills the whole area is a block still, and its initialiser
  // cannot be a string literal (no room for the NUL).
  std::vector<std::uint8_t>  Full = BuildBlock (std::string (299964, 'A'), "t");
  EXPECT_TRUE (LooksLikeBlock (Full, 0));
  // The initialiser named "x" must not hold the text as a quoted literal, which is shown by no
  // "AAAA run inside quotes.
  EXPECT_EQ (BlockInitializer (Full, "x").find ("\"AAAA"), std::string::npos);
}

TEST (PackageToolTest, InspectReadsTheSamePackageFromTextBlockAndImage) {
  TempDir      Dir;
  std::string  Text  = ReadText (kReferencePackage);
  auto         Block = BuildBlock (Text, "T1");

  // An image: a PE-like start, code before the block and data after it.
  std::string  Image = "MZ" + std::string (4093, '\x90') + std::string (Block.begin (), Block.end ()) + std::string (777, '\x01');
  WriteText (Dir.Path / "block.bin", std::string (Block.begin (), Block.end ()));
  WriteText (Dir.Path / "image.efi", Image);

  ShellResult  FromText  = RunShell (Touchfw ("inspect --json " + kReferencePackage));
  ShellResult  FromBlock = RunShell (Touchfw ("inspect --json " + (Dir.Path / "block.bin").string ()));
  ShellResult  FromImage = RunShell (Touchfw ("inspect --json " + (Dir.Path / "image.efi").string ()));
  ASSERT_EQ (FromText.Exit, 0) << FromText.Output;
  ASSERT_EQ (FromBlock.Exit, 0) << FromBlock.Output;
  ASSERT_EQ (FromImage.Exit, 0) << FromImage.Output;

  auto  Json = [](const std::string &Output) { return nlohmann::json::parse (Output); };
  auto  Text1 = Json (FromText.Output), Block1 = Json (FromBlock.Output), Image1 = Json (FromImage.Output);
  // Each listed key must match across all three sources. Only the image output is checked for a
  // block offset and tag.
  for (const char *Key : { "header", "date", "target_version", "sections", "fw_frames", "cfg_lines", "thqa_body_length" }) {
    EXPECT_EQ (Block1[Key], Text1[Key]) << Key;
    EXPECT_EQ (Image1[Key], Text1[Key]) << Key;
  }

  EXPECT_EQ (Text1["header"], nlohmann::json ({ { "present", true }, { "thqa", true }, { "cfg", true }, { "fw", true } }));
  EXPECT_EQ (Text1["fw_frames"]["count"], 834);
  EXPECT_EQ (Text1["fw_frames"]["min"], 18);
  EXPECT_EQ (Text1["fw_frames"]["max"], 274);
  EXPECT_EQ (Text1["cfg_lines"], 53);
  EXPECT_EQ (Text1["thqa_body_length"], 256);
  EXPECT_EQ (Text1["target_version"], 0x20AD0304);
  EXPECT_EQ (Image1["block"]["offset"], 4095);
  EXPECT_EQ (Image1["block"]["tag"], "T1");
}

TEST (PackageToolTest, TheCommandLineKeepsToItsExitCodes) {
  TempDir      Dir;
  std::string  Clean = ReadText (kReferencePackage);
  std::string  Broken = Clean;
  Broken.replace (Broken.find ("20AD0304"), 8, "20ad0304");
  WriteText (Dir.Path / "broken.pkg", Broken);

  // The exit codes are 0 for a clean run, 1 for findings or a refused input, and 2 for a file that
  // cannot be read.
  ShellResult  Checked = RunShell (Touchfw ("check " + kReferencePackage));
  EXPECT_EQ (Checked.Exit, 0);
  EXPECT_EQ (Checked.Output, "");

  ShellResult  Faulty = RunShell (Touchfw ("check " + (Dir.Path / "broken.pkg").string ()));
  EXPECT_EQ (Faulty.Exit, 1);
  EXPECT_EQ (Faulty.Output, (Dir.Path / "broken.pkg").string () +
                            ":3:3: error: lowercase hex digit 'a' in the target version: the updater reads "
                            "uppercase digits only and takes it as 42\n");

  EXPECT_EQ (RunShell (Touchfw ("check " + (Dir.Path / "missing.pkg").string ())).Exit, 2);
  EXPECT_EQ (RunShell (Touchfw ("inspect " + (Dir.Path / "missing.pkg").string ())).Exit, 2);

  // Pack refuses with a message and writes nothing.
  WriteText (Dir.Path / "big.frames", std::string ("\x02\x58", 2) + std::string (600, 'x'));
  ShellResult  Refused = RunShell (Touchfw ("pack --firmware " + (Dir.Path / "big.frames").string () +
                                     " --date 1 --version 20AC0303 -o " + (Dir.Path / "out.pkg").string ()));
  EXPECT_EQ (Refused.Exit, 1);
  EXPECT_NE (Refused.Output.find ("big.frames: frame 1 at byte 0 is 602 bytes in all"), std::string::npos) << Refused.Output;
  EXPECT_FALSE (fs::exists (Dir.Path / "out.pkg"));

  // Embed refuses a text that does not fit.
  WriteText (Dir.Path / "huge.pkg", std::string (300000, 'A'));
  ShellResult  TooBig = RunShell (Touchfw ("embed " + (Dir.Path / "huge.pkg").string () + " -o " + (Dir.Path / "b").string ()));
  EXPECT_EQ (TooBig.Exit, 1);
  EXPECT_FALSE (fs::exists (Dir.Path / "b"));

  // Every subcommand must answer --help with exit code 0 and a usage text.
  for (const char *Command : { "pack", "check", "inspect", "embed", "simulate", "device", "esrt", "capsule", "cabinet" }) {
    ShellResult  Help = RunShell (Touchfw (std::string (Command) + " --help"));
    EXPECT_EQ (Help.Exit, 0) << Command;
    EXPECT_NE (Help.Output.find ("Usage"), std::string::npos) << Command;
  }
}

// A package with every section off passes every step and does nothing: pack
// writes one only when asked (--enable none), and check warns of it.
TEST (PackageToolTest, APackageThatDoesNothingIsWrittenOnlyWhenAskedAndCheckWarnsOfIt) {
  TempDir      Out;
  const auto   Path = (Out.Path / "nothing.pkg").string ();

  // With no input and no --enable, pack refuses with exit code 2 rather than the 1 it gives for
  // bad content.
  const auto  Refused = RunShell (Touchfw ("pack --date 1 --version 21050506 -o " + Path));
  EXPECT_EQ (Refused.Exit, 2) << Refused.Output;
  EXPECT_NE (Refused.Output.find ("no section is turned on"), std::string::npos) << Refused.Output;
  EXPECT_FALSE (std::filesystem::exists (Path)) << "nothing written";

  // --enable none asks for an empty package explicitly, so pack writes it. Check then reports it
  // at 1:1 as a warning and still exits with 0.
  const auto  Asked = RunShell (Touchfw ("pack --date 1 --version 21050506 --enable none -o " + Path));
  ASSERT_EQ (Asked.Exit, 0) << Asked.Output;
  const auto  Checked = RunShell (Touchfw ("check " + Path));
  EXPECT_EQ (Checked.Exit, 0) << "a warning, not an error";
  EXPECT_NE (Checked.Output.find (":1:1: warning: no section is turned on"), std::string::npos) << Checked.Output;

  // The warning must be specific to the empty package: the reference package, with all sections
  // on, must not draw it.
  const auto  Reference = RunShell (Touchfw ("check " + kReferencePackage));
  EXPECT_EQ (Reference.Output.find ("no section is turned on"), std::string::npos) << Reference.Output;
}

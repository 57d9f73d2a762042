// Every subcommand meets inputs and outputs it cannot use as a user would
// hand them over: a directory, a missing file, an empty file, garbage, an
// output in a directory that does not exist, one that is a directory or one
// in a directory that takes no files, and option values the package cannot
// carry. Each ends with its documented exit status and one line that names
// the path or the option, never an abort and never a raw byte of the input;
// an output is never left half-written.

#include "ToolSupport.h"

#include <Faults.h>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>

using tooltest::ReadText;
using tooltest::RunShell;
using tooltest::TempDir;
using tooltest::Touchfw;
using tooltest::WriteText;

namespace {

using tooltest::kReferencePackage;
using tooltest::kReferenceDevice;

// One row of the bad-path table. The test body builds every bad input and bad output itself inside
// a fresh temporary folder, so a row only names which of them to use and where they go in the
// command line.
struct BadPath {
  const char  *Name;
  // Placeholders are filled by fmt named arguments. All of them are passed on every row, and fmt
  // ignores those a template does not use, so a row may use any subset.
  const char  *Arguments;   ///< {in}: the bad input, {out}: the bad output, {pkg}, {dev}, {dir},
                            ///< and the capsule test keys {key}, {cert}, {root}
  const char  *Input;       ///< which bad input: "dir", "missing", "empty", "garbage", "binary" (two words
                            ///< of 2 KiB), or "" for none
  const char  *Output;      ///< which bad output: "nodir", "isdir", "noroom" (a directory that takes no
                            ///< new files), or "" for none
  int         Exit;
  // Read only when Input and Output are both empty. It must then be non-empty, or the test fails
  // at once, before any search of the output.
  const char  *Names = "";  ///< with neither a bad input nor a bad output: the option the line names
};

// Lets googletest print a failing parameter by its row name rather than as raw bytes of the
// struct.
void
PrintTo (const BadPath &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class BadPathTest : public ::testing::TestWithParam<BadPath> {};

// Each run gets its own TempDir with four fixtures: a directory, an empty file, a 33-byte garbage
// file and a 4096-byte binary file. The final checks rely on these four names and nothing else
// being in the folder.
TEST_P (BadPathTest, EndsWithItsStatusAndOneLineNamingThePath) {
  const BadPath  &Case = GetParam ();
  TempDir        Dir;
  const auto     Subdir = Dir.Path / "a-directory";
  // The directory fixture serves both as a bad input ("dir") and as a bad output ("isdir"). The
  // last check requires it to be empty afterwards.
  std::filesystem::create_directory (Subdir);
  WriteText ((Dir.Path / "empty").string (), "");
  // The explicit length 33 takes one byte more than the literal's 32 visible characters, so the
  // file ends with the literal's terminating zero byte.
  WriteText ((Dir.Path / "garbage").string (), std::string ("\x7f" "ELF\x01\x02 not what it should be \xff\xfe\n", 33));
  std::string  Binary;
  // Byte Index is 0x80 + Index % 0x80, so the bytes run 0x80..0xFF and repeat. For example, Index
  // 127 gives 0xFF and Index 128 gives 0x80 again. Only Index 2048 is a space, splitting the file
  // into two 2048-byte runs of non-ASCII bytes.
  for (int Index = 0; Index < 4096; Index++) {
    Binary += (Index == 2048) ? ' ' : (char)(0x80 + Index % 0x80);
  }

  WriteText ((Dir.Path / "binary").string (), Binary);

  // Any other Input value, "garbage" and the empty string included, falls through to the garbage
  // file. Rows without a bad input simply have no {in} in their template, so the value goes
  // unused.
  const std::string  Input = (Case.Input == std::string ("dir"))       ? Subdir.string ()
                             : (Case.Input == std::string ("missing")) ? (Dir.Path / "no-such-file").string ()
                             : (Case.Input == std::string ("empty"))   ? (Dir.Path / "empty").string ()
                             : (Case.Input == std::string ("binary"))  ? (Dir.Path / "binary").string ()
                                                                       : (Dir.Path / "garbage").string ();
  // "noroom" uses /proc/version, a path under /proc where no file can be created. Any other value,
  // "" included, gives a file inside a subfolder that does not exist.
  const std::string  Output = (Case.Output == std::string ("isdir"))    ? Subdir.string ()
                              : (Case.Output == std::string ("noroom")) ? std::string ("/proc/version")
                                                                        : (Dir.Path / "no-such-dir" / "out").string ();
  const std::string  Template (Case.Arguments);
  // The capsule keys are needed only by rows that sign. Checking the template for their
  // placeholders keeps every other row from depending on key generation.
  const bool         Signs = (Template.find ("{key}") != std::string::npos) || (Template.find ("{cert}") != std::string::npos)
                             || (Template.find ("{root}") != std::string::npos);
  if (Signs) {
    // TestCapsuleKeys () is asked for twice. If the keys could not be made, the row stops here and
    // prints the generator's output, instead of failing later on a key path that names nothing.
    ASSERT_TRUE (tooltest::TestCapsuleKeys ().Made) << tooltest::TestCapsuleKeys ().Output;
  }

  const tooltest::CapsuleKeys  NoKeys;
  // Rows without signing still pass key, cert and root to fmt, so they take them from a
  // default-constructed CapsuleKeys.
  const tooltest::CapsuleKeys  &Keys = Signs ? tooltest::TestCapsuleKeys () : NoKeys;
  // fmt::runtime is needed because the template comes from the table at run time and cannot be
  // checked at compile time.
  const std::string  Arguments = fmt::format (fmt::runtime (Case.Arguments), fmt::arg ("in", Input), fmt::arg ("out", Output),
                                              fmt::arg ("pkg", kReferencePackage), fmt::arg ("dev", kReferenceDevice),
                                              fmt::arg ("dir", Dir.Path.string ()), fmt::arg ("key", Keys.SignerKey ()),
                                              fmt::arg ("cert", Keys.SignerCert ()), fmt::arg ("root", Keys.RootCert ()));
  // An input that is read and found wanting is a check's answer (exit 1), a
  // report of its findings; anything else is refused in one line on stderr.
  const bool  Report = (Case.Exit == 1);
  // For a refusal, the command runs inside a shell group with its stdout sent to /dev/null. What
  // the test then reads is the message the command writes elsewhere, not its normal output. For
  // exit 1 the whole output is kept, since the findings are the answer.
  const auto  Result = RunShell (Report ? Touchfw (Arguments) : "{ " + Touchfw (Arguments) + " >/dev/null; }");

  EXPECT_EQ (Result.Exit, Case.Exit) << Arguments << "\n" << Result.Output;
  // The path or option that the message must contain. A bad output wins over a bad input, and the
  // option is used only when neither is set. For example, PackVersionNotHex has neither, so the
  // line must contain "--version".
  const std::string  Named = (*Case.Output != '\0') ? Output : (*Case.Input != '\0') ? Input : std::string (Case.Names);
  // Without this check, an empty Named would be found at position 0 of any output and the next
  // expectation would pass vacuously.
  ASSERT_FALSE (Named.empty ()) << "the row names neither a bad path nor an option";
  EXPECT_NE (Result.Output.find (Named), std::string::npos) << Arguments << "\n" << Result.Output;
  // "terminate called" is the text libstdc++ prints when an exception escapes main. Its absence
  // shows the tool ended by its own handling, not by an abort.
  EXPECT_EQ (Result.Output.find ("terminate called"), std::string::npos) << Result.Output;
  // What the terminal shows is text: the input's bytes are quoted escaped, if at all.
  const auto  Raw = std::find_if (Result.Output.begin (), Result.Output.end (), [](char C) {
    // Newline is the only control byte let through. A tab, a carriage return, any byte below 0x20
    // or anything from 0x7F upwards counts as a raw byte. This catches the binary fixture's
    // 0x80..0xFF bytes if they are echoed.
    return (C != '\n') && (((unsigned char)C < 0x20) || ((unsigned char)C > 0x7E));
  });
  // The offset of the first raw byte is printed so a failure points straight at it.
  EXPECT_EQ (Raw, Result.Output.end ()) << "raw byte at " << (Raw - Result.Output.begin ()) << " of: " << Result.Output;
  // This bounds how much of the input a message may quote. Echoing the 4096-byte binary fixture,
  // even escaped, would exceed 600 bytes.
  EXPECT_LT (Result.Output.size (), 600u) << "more than a short excerpt: " << Result.Output;
  if (!Report) {
    // One line, in the form every command refuses a path or an option in.
    EXPECT_EQ (std::count (Result.Output.begin (), Result.Output.end (), '\n'), 1) << Result.Output;
    // rfind with start position 0 can only match at the very beginning, so this is a prefix test
    // for "touchfw: ".
    EXPECT_EQ (Result.Output.rfind ("touchfw: ", 0), 0u) << Result.Output;
  }

  // The check applies only to bad-output rows. An input that truly is missing may legitimately be
  // reported as "No such file".
  if (*Case.Output != '\0') {
    // An output that cannot be made says why (its directory missing, or one
    // taking no new file), not the errno of the file it tried to make, which
    // reads "No such file" for an output that may well be there.
    EXPECT_EQ (Result.Output.find ("No such file"), std::string::npos) << Result.Output;
  }

  // Nothing is left behind in the folder but what the test put there.
  for (const auto &Entry : std::filesystem::directory_iterator (Dir.Path)) {
    // Only the four fixtures may remain. Any output a row names under {dir} (p.pkg, b.block,
    // c.cap, c.cab, vars.json) must not have been created, not even partly written.
    const auto  Name = Entry.path ().filename ().string ();
    // This also covers the simulate rows that name {dir}/vars.json as the variable store: a run
    // refused for its trace, timeline or VCD output must not create that store.
    EXPECT_TRUE ((Name == "a-directory") || (Name == "empty") || (Name == "garbage") || (Name == "binary")) << "left behind: " << Name;
  }

  // An "isdir" output must not be taken as a folder to write a file into. The command may not, for
  // example, place its result at a-directory/out.
  EXPECT_TRUE (std::filesystem::is_empty (Subdir)) << "something was written into " << Subdir;
}

// Exit 2 is a refusal. Exit 1 appears only where a file is read and judged: check and inspect of
// empty or garbage input, and pack of a garbage or binary configuration. In those cases the output
// is a report, not a single refusal line.
INSTANTIATE_TEST_SUITE_P (
  Subcommands,
  BadPathTest,
  ::testing::Values (
    BadPath { "PackFirmwareIsADirectory", "pack --firmware {in} --date 20240611 --version 20AD0304 -o {dir}/p.pkg", "dir", "", 2 },
    BadPath { "PackFirmwareMissing", "pack --firmware {in} --date 20240611 --version 20AD0304 -o {dir}/p.pkg", "missing", "", 2 },
    BadPath { "PackConfigIsADirectory", "pack --config {in} --date 20240611 --version 20AD0304 -o {dir}/p.pkg", "dir", "", 2 },
    BadPath { "PackThqaIsADirectory", "pack --thqa {in} --date 20240611 --version 20AD0304 -o {dir}/p.pkg", "dir", "", 2 },
    BadPath { "PackOutputInAMissingFolder", "pack --thqa " TOUCH_SOURCE_DIR "/packages/reference/thqa.bin --date 20240611 --version 20AD0304 -o {out}", "", "nodir", 2 },
    BadPath { "PackOutputIsADirectory", "pack --thqa " TOUCH_SOURCE_DIR "/packages/reference/thqa.bin --date 20240611 --version 20AD0304 -o {out}", "", "isdir", 2 },
    BadPath { "CheckIsADirectory", "check {in}", "dir", "", 2 },
    BadPath { "CheckMissing", "check {in}", "missing", "", 2 },
    BadPath { "CheckEmpty", "check {in}", "empty", "", 1 },
    BadPath { "CheckGarbage", "check {in}", "garbage", "", 1 },
    BadPath { "InspectIsADirectory", "inspect {in}", "dir", "", 2 },
    BadPath { "InspectMissing", "inspect {in}", "missing", "", 2 },
    BadPath { "EmbedIsADirectory", "embed {in} -o {dir}/b.block", "dir", "", 2 },
    BadPath { "EmbedOutputInAMissingFolder", "embed {pkg} -o {out}", "", "nodir", 2 },
    BadPath { "EmbedIncludeIsADirectory", "embed {pkg} --c-include {out}", "", "isdir", 2 },
    BadPath { "SimulatePackageIsADirectory", "simulate {in}", "dir", "", 2 },
    BadPath { "SimulateDeviceIsADirectory", "simulate {pkg} --device {in}", "dir", "", 2 },
    BadPath { "SimulateDeviceIsGarbage", "simulate {pkg} --device {in}", "garbage", "", 2 },
    BadPath { "SimulateVarstoreIsADirectory", "simulate {pkg} --varstore {in}", "dir", "", 2 },
    BadPath { "SimulateVarstoreIsEmpty", "simulate {pkg} --varstore {in}", "empty", "", 2 },
    BadPath { "SimulateVarstoreIsGarbage", "simulate {pkg} --varstore {in}", "garbage", "", 2 },
    BadPath { "SimulateTraceInAMissingFolder", "simulate {pkg} --varstore {dir}/vars.json --trace {out}", "", "nodir", 2 },
    BadPath { "SimulateTimelineInAMissingFolder", "simulate {pkg} --varstore {dir}/vars.json --timeline {out}", "", "nodir", 2 },
    BadPath { "SimulateTimelineIsADirectory", "simulate {pkg} --varstore {dir}/vars.json --timeline {out}", "", "isdir", 2 },
    BadPath { "SimulateVcdInAMissingFolder", "simulate {pkg} --varstore {dir}/vars.json --vcd {out}", "", "nodir", 2 },
    BadPath { "SimulateVcdIsADirectory", "simulate {pkg} --varstore {dir}/vars.json --vcd {out}", "", "isdir", 2 },
    BadPath { "CompareCaptureIsADirectory", "compare {in}", "dir", "", 2 },
    BadPath { "CompareCaptureMissing", "compare {in}", "missing", "", 2 },
    BadPath { "CompareCaptureIsEmpty", "compare {in}", "empty", "", 2 },
    BadPath { "CompareCaptureIsGarbage", "compare {in}", "garbage", "", 2 },
    BadPath { "CompareAnnotationsAreGarbage", "compare {in} --annotations", "garbage", "", 2 },
    BadPath { "CompareDeviceIsGarbage", "compare {pkg} --device {in}", "garbage", "", 2 },
    BadPath { "ComparePackageIsADirectory", "compare {pkg} {in}", "dir", "", 2 },
    BadPath { "EsrtVarstoreIsADirectory", "esrt --varstore {in}", "dir", "", 2 },
    BadPath { "EsrtFileMissing", "esrt --file {in}", "missing", "", 2 },
    BadPath { "DeviceIsADirectory", "device {in}", "dir", "", 2 },
    BadPath { "DeviceMissing", "device {in}", "missing", "", 2 },
    BadPath { "DeviceIsGarbage", "device {in}", "garbage", "", 2 },
    BadPath { "DeviceQemuConfigInAMissingFolder", "device {dev} --qemu-config {out}", "", "nodir", 2 },
    BadPath { "CapsulePackageMissing", "capsule {in} --fw-version 0x20AD0304 --lowest-supported 0 -o {dir}/c.cap --signer-key {key} --signer-cert {cert} --root-cert {root}", "missing", "", 2 },
    BadPath { "CapsulePackageIsADirectory", "capsule {in} --fw-version 0x20AD0304 --lowest-supported 0 -o {dir}/c.cap --signer-key {key} --signer-cert {cert} --root-cert {root}", "dir", "", 2 },
    BadPath { "CapsuleSignerKeyMissing", "capsule {pkg} --fw-version 0x20AD0304 --lowest-supported 0 -o {dir}/c.cap --signer-key {in} --signer-cert {cert} --root-cert {root}", "missing", "", 2 },
    BadPath { "CapsuleSignerKeyIsGarbage", "capsule {pkg} --fw-version 0x20AD0304 --lowest-supported 0 -o {dir}/c.cap --signer-key {in} --signer-cert {cert} --root-cert {root}", "garbage", "", 2 },
    BadPath { "CapsuleSignerCertIsADirectory", "capsule {pkg} --fw-version 0x20AD0304 --lowest-supported 0 -o {dir}/c.cap --signer-key {key} --signer-cert {in} --root-cert {root}", "dir", "", 2 },
    BadPath { "CapsuleSignerCertMissing", "capsule {pkg} --fw-version 0x20AD0304 --lowest-supported 0 -o {dir}/c.cap --signer-key {key} --signer-cert {in} --root-cert {root}", "missing", "", 2 },
    BadPath { "CapsuleRootCertIsEmpty", "capsule {pkg} --fw-version 0x20AD0304 --lowest-supported 0 -o {dir}/c.cap --signer-key {key} --signer-cert {cert} --root-cert {in}", "empty", "", 2 },
    BadPath { "CapsuleRootCertMissing", "capsule {pkg} --fw-version 0x20AD0304 --lowest-supported 0 -o {dir}/c.cap --signer-key {key} --signer-cert {cert} --root-cert {in}", "missing", "", 2 },
    BadPath { "CapsuleOutputInAMissingFolder", "capsule {pkg} --fw-version 0x20AD0304 --lowest-supported 0 -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}", "", "nodir", 2 },
    BadPath { "CapsuleOutputIsADirectory", "capsule {pkg} --fw-version 0x20AD0304 --lowest-supported 0 -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}", "", "isdir", 2 },
    BadPath { "InspectTrustedCertMissing", "inspect {pkg} --trusted-cert {in}", "missing", "", 2 },
    BadPath { "InspectTrustedCertIsGarbage", "inspect {pkg} --trusted-cert {in}", "garbage", "", 2 },
    BadPath { "PackConfigMissing", "pack --config {in} --date 20240611 --version 20AD0304 -o {dir}/p.pkg", "missing", "", 2 },
    BadPath { "PackThqaMissing", "pack --thqa {in} --date 20240611 --version 20AD0304 -o {dir}/p.pkg", "missing", "", 2 },
    BadPath { "PackConfigIsGarbage", "pack --config {in} --date 20240611 --version 20AD0304 -o {dir}/p.pkg", "garbage", "", 1 },
    BadPath { "PackConfigIsBinary", "pack --config {in} --date 20240611 --version 20AD0304 -o {dir}/p.pkg", "binary", "", 1 },
    BadPath { "PackVersionNotHex", "pack --thqa " TOUCH_SOURCE_DIR "/packages/reference/thqa.bin --date 20240611 --version zzzzzzzz -o {dir}/p.pkg", "", "", 2, "--version" },
    BadPath { "PackDateOf32", "pack --thqa " TOUCH_SOURCE_DIR "/packages/reference/thqa.bin --date 20240611-00000000000000000000000 --version 20AD0304 -o {dir}/p.pkg", "", "", 2, "--date" },
    BadPath { "PackOutputWhereNoFileCanBeMade", "pack --thqa " TOUCH_SOURCE_DIR "/packages/reference/thqa.bin --date 20240611 --version 20AD0304 -o {out}", "", "noroom", 2 },
    BadPath { "InspectGarbage", "inspect {in}", "garbage", "", 1 },
    BadPath { "CheckDeviceMissing", "check {pkg} --device {in}", "missing", "", 2 },
    BadPath { "CheckDeviceIsGarbage", "check {pkg} --device {in}", "garbage", "", 2 },
    BadPath { "EmbedMissing", "embed {in} -o {dir}/b.block", "missing", "", 2 },
    BadPath { "EmbedTagOf32", "embed {pkg} -o {dir}/b.block --tag 0123456789abcdef0123456789abcdef", "", "", 2, "--tag" },
    BadPath { "EmbedOutputWhereNoFileCanBeMade", "embed {pkg} -o {out}", "", "noroom", 2 },
    BadPath { "SimulatePackageMissing", "simulate {in}", "missing", "", 2 },
    BadPath { "SimulateDeviceMissing", "simulate {pkg} --device {in}", "missing", "", 2 },
    BadPath { "SimulateTimelineWhereNoFileCanBeMade", "simulate {pkg} --varstore {dir}/vars.json --timeline {out}", "", "noroom", 2 },
    BadPath { "EsrtFileIsADirectory", "esrt --file {in}", "dir", "", 2 },
    BadPath { "EsrtVarstoreMissing", "esrt --varstore {in}", "missing", "", 2 },
    BadPath { "EsrtEfivarfsMissing", "esrt --efivarfs {in}", "missing", "", 2 },
    BadPath { "DeviceQemuConfigWhereNoFileCanBeMade", "device {dev} --qemu-config {out}", "", "noroom", 2 },
    BadPath { "CapsuleEdk2Missing", "capsule {pkg} --fw-version 0x20AD0304 --lowest-supported 0 -o {dir}/c.cap --signer-key {key} --signer-cert {cert} --root-cert {root} --edk2 {in}", "missing", "", 2 },
    BadPath { "CapsuleOutputWhereNoFileCanBeMade", "capsule {pkg} --fw-version 0x20AD0304 --lowest-supported 0 -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}", "", "noroom", 2 },
    BadPath { "CabinetPackageMissing", "cabinet {in} --fw-version 0x20AD0304 --lowest-supported 0 -o {dir}/c.cab --signer-key {key} --signer-cert {cert} --root-cert {root}", "missing", "", 2 },
    BadPath { "CabinetPackageIsADirectory", "cabinet {in} --fw-version 0x20AD0304 --lowest-supported 0 -o {dir}/c.cab --signer-key {key} --signer-cert {cert} --root-cert {root}", "dir", "", 2 },
    BadPath { "CabinetCapsuleMissing", "cabinet --capsule {in} --root-cert {root} -o {dir}/c.cab", "missing", "", 2 },
    BadPath { "CabinetCapsuleIsADirectory", "cabinet --capsule {in} --root-cert {root} -o {dir}/c.cab", "dir", "", 2 },
    BadPath { "CabinetCapsuleIsEmpty", "cabinet --capsule {in} --root-cert {root} -o {dir}/c.cab", "empty", "", 2 },
    BadPath { "CabinetCapsuleIsGarbage", "cabinet --capsule {in} --root-cert {root} -o {dir}/c.cab", "garbage", "", 2 },
    BadPath { "CabinetRootCertMissing", "cabinet {pkg} --fw-version 0x20AD0304 --lowest-supported 0 -o {dir}/c.cab --signer-key {key} --signer-cert {cert} --root-cert {in}", "missing", "", 2 },
    BadPath { "CabinetOutputInAMissingFolder", "cabinet {pkg} --fw-version 0x20AD0304 --lowest-supported 0 -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}", "", "nodir", 2 },
    BadPath { "CabinetOutputIsADirectory", "cabinet {pkg} --fw-version 0x20AD0304 --lowest-supported 0 -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}", "", "isdir", 2 },
    BadPath { "CabinetOutputWhereNoFileCanBeMade", "cabinet {pkg} --fw-version 0x20AD0304 --lowest-supported 0 -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}", "", "noroom", 2 }
  ),
  [](const ::testing::TestParamInfo<BadPath> &Info) { return std::string (Info.param.Name); }
);

/// An output that can be written replaces the old file only whole: a
/// simulate whose timeline cannot be written leaves the variable store it
/// was given exactly as it was.
TEST (Outputs, AFailedOutputLeavesTheOthersAsTheyWere) {
  // The test first makes a real variable store with a successful simulate run, then records its
  // exact text for comparison.
  TempDir            Dir;
  const std::string  Vars = (Dir.Path / "vars.json").string ();
  ASSERT_EQ (RunShell (Touchfw (fmt::format ("simulate {} --varstore {} >/dev/null", kReferencePackage, Vars))).Exit, 0);
  const std::string  Before = ReadText (Vars);

  // The timeline goes into {dir}/no, a folder that does not exist, so only that output can fail.
  // The store passed with --varstore must still read exactly as Before, not be partly updated.
  const auto  Result = RunShell ("{ " + Touchfw (fmt::format ("simulate {} --varstore {} --timeline {}/no/t.svg", kReferencePackage, Vars,
                                                                     Dir.Path.string ())) + " >/dev/null; }");
  EXPECT_EQ (Result.Exit, 2) << Result.Output;
  EXPECT_EQ (ReadText (Vars), Before);
}

// One row of the argument-refusal table. Unlike BadPath, it names no bad file; the test only
// searches the refusal line for Says.
struct BadArguments {
  const char  *Name;
  const char  *Arguments;   ///< after the tool's name; {pkg}, {dir}
  // Says is a substring, so a row can pin a whole message or just the option it must name. For
  // example, "--random" is enough for RandomZero.
  const char  *Says;        ///< what the one line must say; {pkg}, {dir}
};

// Gives googletest the row name for printing, as for BadPath.
void
PrintTo (const BadArguments &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class BadArgumentsTest : public ::testing::TestWithParam<BadArguments> {};

// The fixtures cover the rows that need a file. odd.json holds data of three hex digits and
// nothhex.json data with non-hex digits. The two cut files are short text lines. The capture lets
// options fail before anything is decoded.
TEST_P (BadArgumentsTest, AreRefusedWithExitTwoAndAPlainMessage) {
  const BadArguments  &Case = GetParam ();
  TempDir             Dir;
  // The data value "abc" has odd length, so it cannot be split into byte pairs. The
  // VarstoreDataOfOddLength row expects exactly that complaint.
  WriteText ((Dir.Path / "odd.json").string (),
             R"({"variables": [{"name": "VR_ESRT", "guid": "7fc22be2-82be-4b26-8403-e8ac538cee9b", "attributes": 7, "data": "abc"}]})");
  WriteText ((Dir.Path / "nothex.json").string (),
             R"({"variables": [{"name": "VR_ESRT", "guid": "7fc22be2-82be-4b26-8403-e8ac538cee9b", "attributes": 7, "data": "zz00"}]})");
  // A cabinet and a capsule cut before their first bytes were whole: what is
  // left reads as a line of text.
  WriteText ((Dir.Path / "cut.cab").string (), "MS\n");
  // Only this file's name ends in upper-case .CAP. The inspect row expects the message to call it
  // an FMP capsule, so it must be recognized as a capsule and still be refused.
  WriteText ((Dir.Path / "cut.CAP").string (), "\xed\xd5\xcb\n");
  // A capture with a header and a start, for options that fail before it is decoded.
  WriteText ((Dir.Path / "capture.vcd").string (),
             "$timescale 100 ns $end\n$var wire 1 ! scl $end\n$var wire 1 \" sda $end\n$enddefinitions $end\n"
             "#0\n1!\n1\"\n#10\n0\"\n#20\n0!\n");
  // Only {pkg} and {dir} are offered. A row using any other placeholder would make fmt throw
  // rather than fail an expectation.
  const std::string  Arguments = fmt::format (fmt::runtime (Case.Arguments), fmt::arg ("pkg", kReferencePackage),
                                              fmt::arg ("dir", Dir.Path.string ()));
  // stdout is discarded as in the bad-path test, so the single checked line is the refusal itself.
  const auto  Result = RunShell ("{ " + Touchfw (Arguments) + " >/dev/null; }");

  EXPECT_EQ (Result.Exit, 2) << Arguments << "\n" << Result.Output;
  // Says is formatted with the same values as the arguments, so an expected message can contain
  // the real temporary path. An example is CompareDecoderThatDoesNotRun.
  const std::string  Says = fmt::format (fmt::runtime (Case.Says), fmt::arg ("pkg", kReferencePackage), fmt::arg ("dir", Dir.Path.string ()));
  EXPECT_NE (Result.Output.find (Says), std::string::npos) << Arguments << "\n" << Result.Output;
  // One line, in the form every refusal takes, whether the command or the
  // command-line parser refused.
  EXPECT_EQ (std::count (Result.Output.begin (), Result.Output.end (), '\n'), 1) << Result.Output;
  // The same prefix is required whether the subcommand refused or the command-line parser did.
  // RunsZero and AnUnknownOption come from the parser's range and option checks.
  EXPECT_EQ (Result.Output.rfind ("touchfw: ", 0), 0u) << Result.Output;
  EXPECT_LT (Result.Output.size (), 300u) << Result.Output;   // no 309-digit ranges
}

// Despite the suite name, the rows cover compare, check, inspect and an unknown command as well as
// simulate. Every one must exit with 2.
INSTANTIATE_TEST_SUITE_P (
  Simulate,
  BadArgumentsTest,
  ::testing::Values (
    BadArguments { "PowerCutZero", "simulate {pkg} --power-cut 0", "'0' is not a transfer number" },
    BadArguments { "FailTransferNotANumber", "simulate {pkg} --fail-transfer 12x", "'12x' is not a transfer number" },
    BadArguments { "TwoFaults", "simulate {pkg} --fail-transfer 10 --power-cut 20", "--power-cut" },
    BadArguments { "ColdWithOneRun", "simulate {pkg} --cold", "--cold switches the machine off and on between runs" },
    BadArguments { "JobsWithoutCampaign", "simulate {pkg} --jobs 2", "--campaign" },
    BadArguments { "EveryBitWithoutCampaign", "simulate {pkg} --every-bit", "--campaign" },
    BadArguments { "EveryBitOfKindsThatFlipNoBit", "simulate {pkg} --campaign=failing,power-cut --every-bit",
                   "--every-bit flips the bits of corrupted transfers" },
    BadArguments { "CampaignOfNoKind", "simulate {pkg} --campaign=bitflips", "--campaign=bitflips: 'bitflips' is no kind of fault; give all, or one or more of failing, power-cut, corrupted" },
    BadArguments { "CampaignKindsEndingInAComma", "simulate {pkg} --campaign=corrupted,", "'' is no kind of fault" },
    BadArguments { "CampaignKindAfterASpace", "simulate {pkg} --campaign corrupted", "--campaign takes its kinds after an equals sign: --campaign=corrupted" },
    BadArguments { "CampaignKindAfterASpaceBeforeThePackage", "simulate --campaign corrupted {pkg}", "--campaign=corrupted" },
    BadArguments { "AWordLeftOver", "simulate {pkg} extra", "'extra': not an option or argument of touchfw simulate" },
    BadArguments { "SampleOfNone", "simulate {pkg} --campaign --sample 0", "--sample" },
    BadArguments { "VarstoreDataOfOddLength", "simulate {pkg} --varstore {dir}/odd.json", "not pairs of hex digits" },
    BadArguments { "VarstoreDataNotHex", "simulate {pkg} --varstore {dir}/nothex.json", "not pairs of hex digits" },
    BadArguments { "VcdWindowNotFromTo", "simulate {pkg} --vcd {dir}/bus.vcd --vcd-window 12", "--vcd-window '12': not FROM:TO" },
    BadArguments { "VcdWindowMixesTimeAndTransfers", "simulate {pkg} --vcd {dir}/bus.vcd --vcd-window 1:2s", "--vcd-window '1:2s': not FROM:TO" },
    BadArguments { "VcdWindowBackwards", "simulate {pkg} --vcd {dir}/bus.vcd --vcd-window 200:100", "FROM is past TO" },
    BadArguments { "VcdWindowWithoutVcd", "simulate {pkg} --vcd-window 1:100", "--vcd" },
    BadArguments { "VcdBusPastTheBuses", "simulate {pkg} --vcd {dir}/bus.vcd --vcd-bus 5", "--vcd-bus 5: the controller's platform has 2 bus(es)" },
    BadArguments { "RandomZero", "simulate {pkg} --random 0", "--random" },
    BadArguments { "RandomNotANumber", "simulate {pkg} --random many", "--random" },
    BadArguments { "RandomSampleZero", "simulate {pkg} --random 2 --sample 0", "--sample" },
    BadArguments { "SeedWithoutRandom", "simulate {pkg} --seed 4", "--seed is for --random alone" },
    BadArguments { "KeepDirWithoutRandom", "simulate {pkg} --keep-dir {dir}", "--keep-dir is for --random alone" },
    BadArguments { "RandomWithMatrix", "simulate {pkg} --random 2 --matrix", "--random draws its own controllers, faults and runs: it takes no --matrix" },
    BadArguments { "RandomWithRuns", "simulate {pkg} --random 2 --runs 3", "it takes no --runs" },
    BadArguments { "RandomWithAFault", "simulate {pkg} --random 2 --power-cut 5", "it takes no --power-cut" },
    BadArguments { "RandomWithVariant", "simulate {pkg} --random 2 --variant restart_ms", "--variant is for --matrix alone" },
    BadArguments { "RandomKeepDirIsAFile", "simulate {pkg} --random 2 --keep-dir {dir}/odd.json", "odd.json: not a directory" },
    BadArguments { "CompareBusPastTheBuses", "compare {pkg} --bus 5", "--bus 5: the controller's platform has 2 bus(es)" },
    BadArguments { "CompareSamplerateNotANumber", "compare {pkg} --samplerate abc", "--samplerate: 'abc' is not a sample rate in Hz" },
    BadArguments { "CompareSamplerateZero", "compare {pkg} --samplerate 0", "--samplerate: '0' is not a sample rate in Hz" },
    BadArguments { "CompareDecoderThatDoesNotRun", "compare {dir}/capture.vcd --sigrok-cli {dir}/no-such-program",
                   "--sigrok-cli {dir}/no-such-program: the decoder did not run" },
    BadArguments { "RunsZero", "simulate {pkg} --runs 0", "--runs: Value 0 not in range 1 to 1000" },
    BadArguments { "AnUnknownOption", "check {pkg} --colour", "--colour" },
    BadArguments { "ARequiredArgumentMissing", "check", "PACKAGE is required" },
    BadArguments { "VcdWindowPastTheRun", "simulate {pkg} --vcd {dir}/bus.vcd --vcd-window 1:99999",
                   "--vcd-window '1:99999': the runs make " },
    BadArguments { "VcdWindowOpeningPastTheRun", "simulate {pkg} --vcd {dir}/bus.vcd --vcd-window 99999:",
                   "--vcd-window '99999:': the runs make " },
    BadArguments { "VcdWindowOpeningAfterTheRunsTime", "simulate {pkg} --vcd {dir}/bus.vcd --vcd-window 3600s:",
                   "--vcd-window '3600s:': the runs' last transfer starts at" },
    BadArguments { "InspectOfACabinetCutAtItsStart", "inspect {dir}/cut.cab", "cut.cab: not a cabinet" },
    BadArguments { "InspectOfACapsuleCutAtItsStart", "inspect {dir}/cut.CAP", "cut.CAP: not an FMP capsule" },
    BadArguments { "CheckOfACabinetCutAtItsStart", "check {dir}/cut.cab", "cut.cab: not a cabinet" },
    BadArguments { "UnknownCommand", "frobnicate", "'frobnicate' is not a touchfw command; the commands are: cabinet, capsule, check, compare, device," }
  ),
  [](const ::testing::TestParamInfo<BadArguments> &Info) { return std::string (Info.param.Name); }
);

/// A fault numbered past the run's last transfer is refused with the run's
/// own count, and nothing is written.
TEST (Faults, PastTheRunsLastTransferAreRefusedWithTheCount) {
  // The clean run's transfer count from --json is the boundary. Fault numbers up to it are
  // accepted, and one past it is refused.
  TempDir     Dir;
  const auto  Clean = RunShell (Touchfw (fmt::format ("simulate {} --json 2>/dev/null", kReferencePackage)));
  ASSERT_EQ (Clean.Exit, 0);
  // If the clean run made 1500 transfers, then 1501 must be refused and 1500 must still run.
  const auto  Transfers = nlohmann::json::parse (Clean.Output)["transfers"].get<std::uint64_t>();

  // Every fault option listed in touchfw::kFaultKinds is tried at both sides of the boundary, so a
  // newly added kind is covered without a new test.
  for (const auto &Kind : touchfw::kFaultKinds) {
    const char         *Option = Kind.Option;
    const std::string  Vars = (Dir.Path / "vars.json").string ();
    // Each kind gets the same vars.json path under the same folder. Because every refusal must
    // leave it unmade, the exists check below can stay per kind.
    const auto         Past = RunShell ("{ " + Touchfw (fmt::format ("simulate {} {} {} --varstore {}", kReferencePackage, Option, Transfers + 1, Vars)) +
                                          " >/dev/null; }");
    EXPECT_EQ (Past.Exit, 2) << Past.Output;
    // The message must state the run's own count, so the user learns the valid range. It must also
    // repeat the option and its value, followed by ": ".
    EXPECT_NE (Past.Output.find (fmt::format ("the run makes {} bus transfers", Transfers)), std::string::npos) << Past.Output;
    EXPECT_NE (Past.Output.find (fmt::format ("{} {}: ", Option, Transfers + 1)), std::string::npos) << Past.Output;
    // The refusal has to come before the run writes its variable store.
    EXPECT_FALSE (std::filesystem::exists (Vars)) << Option;

    // The last transfer itself is a fault like any other.
    const auto  Last = RunShell (Touchfw (fmt::format ("simulate {} {} {} --runs 2 >/dev/null", kReferencePackage, Option, Transfers)));
    EXPECT_NE (Last.Exit, 2) << Option << "\n" << Last.Output;
  }
}

TEST (Version, TheOptionPrintsWhatTheCommandPrintsFirst) {
  // Both forms are run separately, each exiting with 0.
  const auto  Option  = RunShell (Touchfw ("--version"));
  const auto  Command = RunShell (Touchfw ("version"));
  ASSERT_EQ (Option.Exit, 0) << Option.Output;
  ASSERT_EQ (Command.Exit, 0) << Command.Output;
  // substr keeps the first line of the command's output with its newline. If that output had no
  // newline, find would return npos, npos + 1 wraps to 0, and the comparison would be against an
  // empty string.
  EXPECT_EQ (Option.Output, Command.Output.substr (0, Command.Output.find ('\n') + 1));
  // The option's output must begin with "touchfw ", a prefix test as above.
  EXPECT_EQ (Option.Output.rfind ("touchfw ", 0), 0u) << Option.Output;
}

}  // namespace

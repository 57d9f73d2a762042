// touchfw capsule, inspect of a capsule and scripts/capsule-keys.sh, run as
// scripts run them: the capsule carries the package file's bytes and the
// versions it was given, reads back as the package does, verifies with the
// root it was signed for and with no other; outside paths never reach
// GenerateCapsule's shell; broken capsules end in one line, never a crash.

#include "ToolSupport.h"

#include <CapsuleFormat.h>
#include <Commands.h>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tooltest;
namespace fs = std::filesystem;

namespace {

// Root of the EDK II checkout whose GenerateCapsule.py reads capsules back in the dump tests. It
// is placed into shell command lines without ShellQuote, so the build must give a path with no
// shell-special characters.
const std::string  kEdk2    = TOUCH_EDK2_TREE;

using Bytes = std::vector<std::uint8_t>;

// Copies ReadText's characters one for one into bytes. Byte comparisons of capsules and packages
// hold only as far as ReadText returns every byte of the file unchanged.
Bytes
ReadBytes (const fs::path &Path)
{
  const std::string  Text = ReadText (Path.string ());
  return Bytes (Text.begin (), Text.end ());
}

// The inverse of ReadBytes: the bytes become the characters of a std::string, which WriteText
// writes. The corrupted and cut capsules reach disk this way.
void
WriteBytes (const fs::path &Path, const Bytes &Data)
{
  WriteText (Path, std::string (Data.begin (), Data.end ()));
}

/// A certificate's subject or issuer as openssl prints it (RFC 2253).
std::string
OpensslName (const std::string &Certificate, const char *Which)
{
  // With -nameopt RFC2253, openssl prints a line such as "subject=CN=Root,O=Org". The name is
  // taken as everything after the first '='. If there is no '=', npos + 1 wraps to 0 and the whole
  // output is kept.
  ShellResult  Result = RunShell (fmt::format ("openssl x509 -in {} -noout -{} -nameopt RFC2253", ShellQuote (Certificate), Which));
  std::string  Name   = Result.Output.substr (Result.Output.find ('=') + 1);
  // Trailing newlines and spaces are dropped. Output made only of those characters gives npos + 1
  // == 0, which is an empty name.
  return Name.substr (0, Name.find_last_not_of ("\n ") + 1);
}

/// Wraps Package with the shared test keys.
Outcome
MakeCapsule (const std::string &Package, const fs::path &Out, std::uint32_t Version, std::uint32_t Lowest,
             const std::string &More = "", const std::string &Prefix = "")
{
  // The version is printed as eight upper-case hex digits, so it matches the tool's own "0x{:08X}"
  // messages; for example, 0x20AD0304 stays "0x20AD0304". Lowest goes in decimal. Package and Out
  // are quoted, but Signing() and More are spliced in raw, so More can carry several options at
  // once.
  return Tool (fmt::format ("capsule {} --fw-version 0x{:08X} --lowest-supported {} -o {} {} {}", ShellQuote (Package), Version,
                            Lowest, ShellQuote (Out.string ()), TestCapsuleKeys ().Signing (), More),
               Prefix);
}

TEST (CapsuleTest, TheReferencePackageInACapsuleReadsAsThePackageAndVerifiesWithItsRootAlone) {
  const CapsuleKeys  &Keys = TestCapsuleKeys ();
  ASSERT_TRUE (Keys.Made) << Keys.Output;
  TempDir            Dir;
  const fs::path     Capsule = Dir.Path / "reference.cap";

  // inspect of the bare package file gives the reference that the capsule's report must match key
  // by key.
  const Outcome         Plain = Tool ("inspect --json " + kReferencePackage);
  ASSERT_EQ (Plain.Exit, 0) << Plain.Err;
  const nlohmann::json  Package = nlohmann::json::parse (Plain.Out);
  const std::uint32_t   Version = Package["target_version"].get<std::uint32_t>();
  // Keeps the upper 16 bits of the target and clears the lower 16, so Lowest is never above
  // Version. For example, 0x20AD0304 gives 0x20AD0000, and the lowest-above-version check is not
  // triggered.
  const std::uint32_t   Lowest  = Version & 0xFFFF0000u;

  // A count of 7 is read back further down from the authentication block. Without the option, the
  // count would be the tool's default.
  const Outcome  Made = MakeCapsule (kReferencePackage, Capsule, Version, Lowest, "--monotonic-count 7");
  ASSERT_EQ (Made.Exit, 0) << Made.Out << Made.Err;
  // The version given equals the package's target_version, so the tool has no cause to warn.
  EXPECT_EQ (Made.Err, "") << "the version is the package's: no warning";

  // Verified against the root in its PEM form. The DER form is tried below in the words output.
  const Outcome  Checked = Tool ("inspect --json --trusted-cert " + Keys.RootCert () + " " + Capsule.string ());
  ASSERT_EQ (Checked.Exit, 0) << Checked.Err;
  const nlohmann::json  Json = nlohmann::json::parse (Checked.Out);

  // The package, exactly as inspect shows the package file.
  for (const auto &[Key, Value] : Package.items ()) {
    // Only "file" and "kind" may differ: the path names the capsule, and kind reads "capsule".
    // Every other key of the package's own report must come back identical. Keys present only in
    // the capsule report are checked separately below.
    if ((Key != "file") && (Key != "kind")) {
      EXPECT_EQ (Json[Key], Value) << Key;
    }
  }

  EXPECT_EQ (Json["kind"], "capsule");
  ASSERT_EQ (Json["payload_items"].size (), 1u);
  // With no --guid, the single payload item carries the driver's declared image type and image
  // index 1.
  const nlohmann::json  &Item = Json["payload_items"][0];
  EXPECT_EQ (Item["image_type_id"], DeclaredImageTypeId ());
  EXPECT_EQ (Json["driver_image_type_id"], DeclaredImageTypeId ());
  EXPECT_EQ (Item["image_type_id_is_driver"], true);
  EXPECT_EQ (Item["image_index"], 1);
  EXPECT_EQ (Json["payload_header"]["fw_version"], Version);
  EXPECT_EQ (Json["payload_header"]["lowest_supported_version"], Lowest);
  EXPECT_EQ (Json["authentication"]["monotonic_count"], 7);
  ASSERT_EQ (Json["authentication"]["signers"].size (), 1u);
  // The chain is root then signer. The signer's subject comes from the signer certificate, and its
  // issuer must be the root's subject, both as openssl prints them.
  EXPECT_EQ (Json["authentication"]["signers"][0]["subject"], OpensslName (Keys.SignerCert (), "subject"));
  EXPECT_EQ (Json["authentication"]["signers"][0]["issuer"], OpensslName (Keys.RootCert (), "subject"));
  // The signature object must hold exactly these three keys, with trusted_cert echoing the path
  // exactly as it was given.
  EXPECT_EQ (Json["signature"], nlohmann::json ({ { "checked", true }, { "verifies", true }, { "trusted_cert", Keys.RootCert () } }));
  // The size in the capsule header must equal the file's length, so no bytes trail the capsule.
  EXPECT_EQ (Json["capsule_header"]["capsule_image_size"], fs::file_size (Capsule));

  // The same in words, the root's DER form as good as its PEM form.
  const Outcome  Words = Tool ("inspect --trusted-cert " + Keys.Dir + "/root.cer " + Capsule.string ());
  // root.cer is the DER form of the same root. It must verify just as the PEM root.crt does.
  EXPECT_EQ (Words.Exit, 0) << Words.Err;
  EXPECT_NE (Words.Out.find ("signature verifies with " + Keys.Dir + "/root.cer\n"), std::string::npos) << Words.Out;

  // Another root: the answer is no, said once.
  const Outcome  Other = Tool ("inspect --json --trusted-cert " + Keys.OtherRootCert () + " " + Capsule.string ());
  // Exit 1 means the capsule was read but did not verify; exit 2 is kept for structural errors.
  // The JSON is still printed, with verifies set to false.
  EXPECT_EQ (Other.Exit, 1);
  EXPECT_EQ (nlohmann::json::parse (Other.Out)["signature"]["verifies"], false);
  // Standard error holds exactly one line naming the capsule and the root used.
  EXPECT_EQ (Other.Err, "touchfw: " + Capsule.string () + ": signature does not verify with " + Keys.OtherRootCert () + "\n");

  // No root: nothing is claimed.
  const Outcome  Unchecked = Tool ("inspect " + Capsule.string ());
  // Without --trusted-cert, inspect succeeds and reports that the signature was not checked,
  // rather than claiming it verifies.
  EXPECT_EQ (Unchecked.Exit, 0) << Unchecked.Err;
  EXPECT_NE (Unchecked.Out.find ("signature: not checked"), std::string::npos) << Unchecked.Out;
}

TEST (CapsuleTest, ThePayloadIsThePackageFilesBytesUnderTheHeadersEdk2ReadsBack) {
  const CapsuleKeys  &Keys = TestCapsuleKeys ();
  ASSERT_TRUE (Keys.Made) << Keys.Output;
  TempDir            Dir;
  const fs::path     Capsule = Dir.Path / "c.cap";
  // Uses the package's own target version, so no --force is needed and no warning appears.
  const std::uint32_t  Version = PackageTargetVersion ();

  // Every byte of this count differs, so a byte-order slip would show up in the dump's hex digits.
  const Outcome  Made = MakeCapsule (kReferencePackage, Capsule, Version, 0x10, "--monotonic-count 0x1122334455667788");
  ASSERT_EQ (Made.Exit, 0) << Made.Out << Made.Err;

  const Bytes  File    = ReadBytes (Capsule);
  const Bytes  Payload = ReadBytes (kReferencePackage);
  ASSERT_GT (File.size (), Payload.size ());
  // The capsule must end with the package file's bytes. Only the last Payload.size() bytes of the
  // capsule are compared, so the headers in front are not part of this check.
  EXPECT_TRUE (std::equal (Payload.begin (), Payload.end (), File.end () - (std::ptrdiff_t)Payload.size ()))
    << "the capsule does not end with the package file's bytes";

  // EDK II's own reader of capsules.
  const ShellResult  Dump = RunShell (fmt::format ("PYTHONPATH={0}/BaseTools/Source/Python python3 -B "
                                                   "{0}/BaseTools/Source/Python/Capsule/GenerateCapsule.py --dump-info {1}",
                                                   kEdk2, Capsule.string ()));
  // A non-zero exit means GenerateCapsule could not parse the capsule; its output is printed to
  // show why.
  ASSERT_EQ (Dump.Exit, 0) << Dump.Output;
  // Returns the first capture group of the first match. If there is no match it returns
  // "(missing)", so the expectation fails with a readable value instead of indexing an empty
  // match.
  auto  Field = [&](const std::string &Pattern) {
    std::smatch  Match;
    return std::regex_search (Dump.Output, Match, std::regex (Pattern)) ? Match[1].str () : std::string ("(missing)");
  };
  std::string  Guid = DeclaredImageTypeId ();
  // The dump's GUID is compared against DeclaredImageTypeId with every character upper-cased.
  std::transform (Guid.begin (), Guid.end (), Guid.begin (), [](unsigned char C) { return (char)std::toupper (C); });
  EXPECT_EQ (Field (R"(UpdateImageTypeId\s*=\s*(\S+))"), Guid);
  // The count appears as sixteen hex digits with no 0x prefix.
  EXPECT_EQ (Field (R"(MonotonicCount\s*=\s*(\S+))"), "1122334455667788");
  EXPECT_EQ (Field (R"(FMP_PAYLOAD_HEADER\.FwVersion\s*=\s*(\S+))"), fmt::format ("{:08X}", Version));
  // The 0x10 given as --lowest-supported reads back as the eight-digit "00000010".
  EXPECT_EQ (Field (R"(FMP_PAYLOAD_HEADER\.LowestSupportedVersion\s*=\s*(\S+))"), "00000010");
  // Takes the sizeof (Payload) line that directly follows a LowestSupportedVersion line. The
  // expected value is the package file's byte count in eight hex digits; for example, 4660 bytes
  // gives "00001234".
  EXPECT_EQ (Field (R"(LowestSupportedVersion\s*=\s*\S+\s*\nsizeof \(Payload\)\s*=\s*(\S+))"),
             fmt::format ("{:08X}", Payload.size ()));
}

TEST (CapsuleTest, APackageWithErrorsIsRefusedAndWrappedOnlyWhenUnchecked) {
  const CapsuleKeys  &Keys = TestCapsuleKeys ();
  ASSERT_TRUE (Keys.Made) << Keys.Output;
  TempDir            Dir;
  const fs::path     Broken  = Dir.Path / "broken.pkg";
  const fs::path     Capsule = Dir.Path / "broken.cap";
  // A first line that is not a package header, so check refuses the file with exit 1.
  WriteText (Broken, "<not a header>\r\n");
  ASSERT_EQ (Tool ("check " + Broken.string ()).Exit, 1);

  // Without --unchecked, the capsule command runs the same checks first and refuses the package.
  const Outcome  Refused = MakeCapsule (Broken.string (), Capsule, 0x20AD0304, 0);
  EXPECT_EQ (Refused.Exit, 1);
  EXPECT_EQ (Refused.Err.rfind (Broken.string () + ":1:", 0), 0u) << "the first error, where it is: " << Refused.Err;
  // The refusal must point to --unchecked as the way to wrap the package anyway.
  EXPECT_NE (Refused.Err.find ("--unchecked"), std::string::npos) << Refused.Err;
  EXPECT_FALSE (fs::exists (Capsule));

  // The same arguments plus --unchecked wrap the package, which is broken, into a capsule.
  const Outcome  Wrapped = MakeCapsule (Broken.string (), Capsule, 0x20AD0304, 0, "--unchecked");
  ASSERT_EQ (Wrapped.Exit, 0) << Wrapped.Err;

  // The capsule carries a package the updater refuses, as the file is refused.
  const Outcome  FromCapsule = Tool ("inspect --json --trusted-cert " + Keys.RootCert () + " " + Capsule.string ());
  const Outcome  FromFile    = Tool ("inspect --json " + Broken.string ());
  EXPECT_EQ (FromFile.Exit, 1);
  EXPECT_EQ (FromCapsule.Exit, 1);
  const auto  CapsuleJson = nlohmann::json::parse (FromCapsule.Out);
  const auto  FileJson    = nlohmann::json::parse (FromFile.Out);
  // The capsule carries the same refusal as the file, but its signature still verifies, because
  // the signer signed the bytes exactly as they were given.
  EXPECT_EQ (CapsuleJson["refuses"], FileJson["refuses"]);
  EXPECT_EQ (CapsuleJson["refusal"], FileJson["refusal"]);
  EXPECT_EQ (CapsuleJson["signature"]["verifies"], true);
}

/// A capsule's version is the version the controller reports after its
/// package, the package's target version: another is refused in one line
/// naming both and --force, and --force wraps it with a warning naming both.
TEST (CapsuleTest, AVersionOtherThanThePackagesIsRefusedUnlessForced) {
  struct VersionCase {
    const char    *Name;
    // Signed, so that cases below the target can be written as negative offsets.
    std::int64_t  FromTarget;   ///< the --fw-version given, from the target version
    bool          Force;
  };

  const CapsuleKeys  &Keys = TestCapsuleKeys ();
  ASSERT_TRUE (Keys.Made) << Keys.Output;
  TempDir              Dir;
  const std::uint32_t  Target = PackageTargetVersion ();
  const VersionCase    Cases[] = {
    { "TheTarget", 0, false },
    { "TheTargetForced", 0, true },
    { "OneAbove", 1, false },
    { "OneAboveForced", 1, true },
    { "OneBelow", -1, false },
    { "TheFirmwareVersionByteBelowForced", -0x01000000, true },
  };

  for (const VersionCase &Case : Cases) {
    SCOPED_TRACE (Case.Name);
    // The sum is taken in 64 bits and cut to 32. For example, a target of 0x20AD0304 with an
    // offset of -0x01000000 gives 0x1FAD0304.
    const std::uint32_t  Version = (std::uint32_t)(Target + Case.FromTarget);
    const fs::path       Capsule = Dir.Path / (std::string (Case.Name) + ".cap");
    // A lowest-supported value of 0 keeps the lowest-above-version check out of every case.
    const Outcome        Made    = MakeCapsule (kReferencePackage, Capsule, Version, 0, Case.Force ? "--force" : "");
    // The part shared by the refusal and the forced warning: both name the version given and the
    // target, each as 0x plus eight hex digits.
    const std::string    Named   = fmt::format ("--fw-version 0x{:08X} differs from the package's target version 0x{:08X}",
                                                Version, Target);
    if (Case.FromTarget == 0) {
      EXPECT_EQ (Made.Exit, 0) << Made.Err;
      EXPECT_EQ (Made.Err, "") << "--force has nothing to say when the versions agree";
    } else if (!Case.Force) {
      // Refused with usage exit 2, in one line. The capsule is not written, so continue skips the
      // read-back below.
      EXPECT_EQ (Made.Exit, 2);
      EXPECT_EQ (Lines (Made.Err), 1u) << Made.Err;
      EXPECT_NE (Made.Err.find (Named), std::string::npos) << Made.Err;
      EXPECT_NE (Made.Err.find ("--force wraps it anyway"), std::string::npos) << Made.Err;
      EXPECT_FALSE (fs::exists (Capsule));
      continue;
    } else {
      EXPECT_EQ (Made.Exit, 0) << Made.Err;
      EXPECT_EQ (Lines (Made.Err), 1u) << Made.Err;
      // The warning must be the first and only line on standard error, and it must end with
      // "(--force)".
      EXPECT_EQ (Made.Err.rfind ("touchfw: warning: " + Named + " (--force)", 0), 0u) << Made.Err;
    }

    // The capsule carries the version it was given, and verifies.
    const Outcome  Read = Tool ("inspect --json --trusted-cert " + Keys.RootCert () + " " + Capsule.string ());
    // Reached by the agreeing cases and the forced ones. Each capsule must verify and carry
    // exactly the version it was given.
    ASSERT_EQ (Read.Exit, 0) << Read.Err;
    EXPECT_EQ (nlohmann::json::parse (Read.Out)["payload_header"]["fw_version"], Version);
  }
}

/// --capflag sets the capsule header's flags, as EDK II's own reader of
/// capsules reads them, and inspect names them; the signature does not cover
/// the header, so the capsule verifies whatever its flags.
TEST (CapsuleTest, CapsuleFlagsReachTheHeaderAndInspectNamesThem) {
  struct FlagCase {
    const char                *Options;
    std::uint32_t             Flags;
    std::vector<std::string>  Names;
  };

  const CapsuleKeys  &Keys = TestCapsuleKeys ();
  ASSERT_TRUE (Keys.Made) << Keys.Output;
  TempDir               Dir;
  // The flag constants come from CapsuleFormat.h, so expected values follow the tool's own
  // definitions.
  constexpr std::uint32_t  kPersist  = CAPSULE_FLAGS_PERSIST_ACROSS_RESET;
  constexpr std::uint32_t  kInitiate = CAPSULE_FLAGS_INITIATE_RESET;
  // Each row gives the options, the header flags expected, and the names inspect must list. The
  // order given on the command line does not change the names' order, and a repeated name counts
  // once.
  const FlagCase        Cases[] = {
    { "", 0, {} },
    { "--capflag PersistAcrossReset", kPersist, { "PersistAcrossReset" } },
    { "--capflag PersistAcrossReset,InitiateReset", kPersist | kInitiate, { "PersistAcrossReset", "InitiateReset" } },
    { "--capflag InitiateReset --capflag PersistAcrossReset", kPersist | kInitiate, { "PersistAcrossReset", "InitiateReset" } },
    { "--capflag PersistAcrossReset,PersistAcrossReset", kPersist, { "PersistAcrossReset" } },
  };

  for (const FlagCase &Case : Cases) {
    SCOPED_TRACE (Case.Options);
    // Every case writes to the same file name. Each iteration reads only the capsule it has just
    // made.
    const fs::path  Capsule = Dir.Path / "flags.cap";
    const Outcome   Made    = MakeCapsule (kReferencePackage, Capsule, PackageTargetVersion (), 0, Case.Options);
    ASSERT_EQ (Made.Exit, 0) << Made.Err;

    const ShellResult  Dump = RunShell (fmt::format ("PYTHONPATH={0}/BaseTools/Source/Python python3 -B "
                                                     "{0}/BaseTools/Source/Python/Capsule/GenerateCapsule.py --dump-info {1}",
                                                     kEdk2, Capsule.string ()));
    ASSERT_EQ (Dump.Exit, 0) << Dump.Output;
    std::smatch  Flags;
    // The dump prints the header's Flags as eight hex digits after "EFI_CAPSULE_HEADER.Flags =".
    ASSERT_TRUE (std::regex_search (Dump.Output, Flags, std::regex (R"(EFI_CAPSULE_HEADER\.Flags\s*=\s*(\S+))"))) << Dump.Output;
    EXPECT_EQ (Flags[1].str (), fmt::format ("{:08X}", Case.Flags));
    // The dump names each flag constant exactly when its bit is set, and both directions are
    // checked.
    EXPECT_EQ (Dump.Output.find ("CAPSULE_FLAGS_PERSIST_ACROSS_RESET") != std::string::npos, (Case.Flags & kPersist) != 0);
    EXPECT_EQ (Dump.Output.find ("CAPSULE_FLAGS_INITIATE_RESET") != std::string::npos, (Case.Flags & kInitiate) != 0);

    const Outcome  Json = Tool ("inspect --json --trusted-cert " + Keys.RootCert () + " " + Capsule.string ());
    ASSERT_EQ (Json.Exit, 0) << Json.Err;
    const nlohmann::json  Header = nlohmann::json::parse (Json.Out)["capsule_header"];
    EXPECT_EQ (Header["flags"], Case.Flags);
    EXPECT_EQ (Header["flag_names"], nlohmann::json (Case.Names));
    // None of the options here sets OEM flags, so that field must read 0.
    EXPECT_EQ (Header["oem_flags"], 0);

    // Names are joined with ", ". An empty list is shown as "none" in the words output.
    std::string  Joined;
    for (const std::string &Name : Case.Names) {
      Joined += (Joined.empty () ? "" : ", ") + Name;
    }

    const Outcome  Words = Tool ("inspect " + Capsule.string ());
    EXPECT_NE (Words.Out.find (fmt::format ("flags 0x{:08X} ({})", Case.Flags, Joined.empty () ? "none" : Joined)), std::string::npos)
      << Words.Out;
  }
}

TEST (CapsuleTest, AnotherImageTypeIsCarriedAndShownAsNotTheDrivers) {
  const CapsuleKeys  &Keys = TestCapsuleKeys ();
  ASSERT_TRUE (Keys.Made) << Keys.Output;
  TempDir            Dir;
  const fs::path     Capsule = Dir.Path / "other-type.cap";
  const std::string  Other   = "0123abcd-4567-89ef-0123-456789abcdef";

  // --guid replaces the image type ID of the payload item.
  const Outcome  Made = MakeCapsule (kReferencePackage, Capsule, PackageTargetVersion (), 0, "--guid " + Other);
  ASSERT_EQ (Made.Exit, 0) << Made.Err;

  const Outcome  Json = Tool ("inspect --json " + Capsule.string ());
  ASSERT_EQ (Json.Exit, 0) << Json.Err;
  const auto  Item = nlohmann::json::parse (Json.Out)["payload_items"][0];
  // The GUID comes back in the lower case it was given in.
  EXPECT_EQ (Item["image_type_id"], Other);
  // An ID that differs from DeclaredImageTypeId is flagged as not the driver's, rather than
  // refused.
  EXPECT_EQ (Item["image_type_id_is_driver"], false);

  const Outcome  Words = Tool ("inspect " + Capsule.string ());
  // The words output shows both IDs side by side.
  EXPECT_NE (Words.Out.find ("image type " + Other + " (not the driver's " + DeclaredImageTypeId () + ")"), std::string::npos)
    << Words.Out;
}

/// Paths handed to touchfw capsule hold quotes and command substitutions a
/// shell would run: the capsule is made all the same, and nothing runs.
TEST (CapsuleTest, OutsidePathsNeverReachAShell) {
  const CapsuleKeys  &Keys = TestCapsuleKeys ();
  ASSERT_TRUE (Keys.Made) << Keys.Output;
  TempDir         Dir;
  // Each would leave a file RAN... two levels above the directory a shell
  // ran it in: above the private directory (TMPDIR is Weird/tmp), or above
  // the tool's own (Weird/tmp too).
  // Command substitutions run inside double quotes too; a quote in a name
  // ends the one a command line put around it.
  const fs::path  Weird = Dir.Path / "weird $(cd ..;cd ..;touch RAN1) `cd ..;cd ..;touch RAN2`";
  // The tmp directory inside Weird serves as TMPDIR and as the working directory, so a command
  // that escapes lands two levels up, still inside Dir.
  fs::create_directories (Weird / "tmp");
  // A double quote ends a double-quoted argument, and "; ... ;" would then run as commands of its
  // own.
  const fs::path  Key     = Weird / "key\";cd ..;cd ..;touch RAN3;\".pem";
  // Single quotes end a single-quoted argument, leaving $( ) open to substitution.
  const fs::path  Cert    = Weird / "cert'$(cd ..;cd ..;touch RAN4)'.pem";
  const fs::path  Root    = Weird / "root$(cd ..;cd ..;touch RAN5).pem";
  const fs::path  Package = Weird / "pkg\"$(cd ..;cd ..;touch RAN6)\".pkg";
  const fs::path  Capsule = Weird / "out\"$(cd ..;cd ..;touch RAN7)\".cap";
  // The shared keys are copied under the odd names, so only the paths differ from a normal run.
  fs::copy_file (Keys.SignerKey (), Key);
  fs::copy_file (Keys.SignerCert (), Cert);
  fs::copy_file (Keys.RootCert (), Root);
  fs::copy_file (kReferencePackage, Package);

  // The key options are given explicitly instead of through MakeCapsule's Signing(), so every path
  // the tool receives holds shell text. The prefix moves into Weird/tmp and points TMPDIR there.
  const Outcome  Made = Tool (fmt::format ("capsule {} --fw-version 0x{:08X} --lowest-supported 0 -o {} --signer-key {} "
                                           "--signer-cert {} --root-cert {}",
                                           ShellQuote (Package.string ()), PackageTargetVersion (), ShellQuote (Capsule.string ()),
                                           ShellQuote (Key.string ()), ShellQuote (Cert.string ()), ShellQuote (Root.string ())),
                              "cd " + ShellQuote ((Weird / "tmp").string ()) + " && TMPDIR=" + ShellQuote ((Weird / "tmp").string ()));
  // The whole of Dir is scanned, so a RAN file created at either level counts. This scan runs
  // before the exit check, so a shell that ran is reported even if the tool then failed.
  for (const auto &Entry : fs::recursive_directory_iterator (Dir.Path)) {
    EXPECT_EQ (Entry.path ().filename ().string ().rfind ("RAN", 0), std::string::npos) << "a shell ran: " << Entry.path ();
  }

  // The private working directory the tool creates under TMPDIR must be gone once it finishes.
  EXPECT_TRUE (fs::is_empty (Weird / "tmp")) << "the private directory was left behind";
  ASSERT_EQ (Made.Exit, 0) << Made.Out << Made.Err;
  // The capsule made from these paths must verify against the copied root.
  EXPECT_EQ (Tool ("inspect --trusted-cert " + ShellQuote (Root.string ()) + " " + ShellQuote (Capsule.string ())).Exit, 0);
}

/// A stand-in GenerateCapsule.py that notes what it was given and fails as
/// the real one does.
const char  *kFailingGenerator = R"(import json, os, shutil, sys
names = sorted(os.listdir("."))
json.dump({"argv": sys.argv[1:], "files": names,
           "modes": {name: oct(os.stat(name).st_mode & 0o777) for name in names},
           "dir_mode": oct(os.stat(".").st_mode & 0o777),
           "pythonpath": os.environ.get("PYTHONPATH")}, open(os.environ["CAPSULE_TEST_LOG"], "w"))
shutil.copy("payload.bin", os.environ["CAPSULE_TEST_LOG"] + ".payload")
print("Traceback (most recent call last):")
print("  File \"GenerateCapsule.py\", line 600, in Encode")
print("GenerateCapsule: error: can not sign payload")
sys.exit(1)
)";

TEST (CapsuleTest, GenerateCapsuleSeesFixedNamesInAPrivateDirectoryAndItsFailureIsShownInOneLine) {
  const CapsuleKeys  &Keys = TestCapsuleKeys ();
  ASSERT_TRUE (Keys.Made) << Keys.Output;
  TempDir         Dir;
  // A fake EDK II tree holding only the failing script, at the path the tool looks for under
  // --edk2.
  const fs::path  Tree   = Dir.Path / "edk2";
  const fs::path  Script = Tree / "BaseTools/Source/Python/Capsule/GenerateCapsule.py";
  const fs::path  Log    = Dir.Path / "log.json";
  fs::create_directories (Script.parent_path ());
  // A TMPDIR of its own, so the check after the run can see whether the tool's private directory
  // was removed.
  fs::create_directories (Dir.Path / "tmp");
  WriteText (Script, kFailingGenerator);

  // CAPSULE_TEST_LOG tells the script where to write what it saw. Both prefix paths lie under
  // TempDir and go in unquoted.
  const Outcome  Made = MakeCapsule (kReferencePackage, Dir.Path / "c.cap", PackageTargetVersion (), 0, "--edk2 " + Tree.string (),
                                     "TMPDIR=" + (Dir.Path / "tmp").string () + " CAPSULE_TEST_LOG=" + Log.string ());
  // The script prints three lines and exits 1. The tool must report that in a single line carrying
  // the exit status and the script's error line.
  EXPECT_EQ (Made.Exit, 2);
  EXPECT_EQ (Lines (Made.Err), 1u) << Made.Err;
  EXPECT_NE (Made.Err.find ("GenerateCapsule.py failed (exit 1)"), std::string::npos) << Made.Err;
  EXPECT_NE (Made.Err.find ("GenerateCapsule: error: can not sign payload"), std::string::npos) << Made.Err;
  // A failed GenerateCapsule leaves no capsule behind.
  EXPECT_FALSE (fs::exists (Dir.Path / "c.cap"));
  // The private directory is removed on failure too.
  EXPECT_TRUE (fs::is_empty (Dir.Path / "tmp")) << "the private directory was left behind";

  // Without the log, the failure came from somewhere other than the script, and the remaining
  // checks would read nothing.
  ASSERT_TRUE (fs::exists (Log)) << "the stand-in never ran: " << Made.Err;
  const auto  Seen = nlohmann::json::parse (ReadText (Log.string ()));
  // No argument contains '/'. GenerateCapsule receives only bare names relative to its private
  // working directory.
  for (const auto &Argument : Seen["argv"]) {
    EXPECT_EQ (Argument.get<std::string>().find ('/'), std::string::npos) << "a path from outside: " << Argument;
  }

  // The sorted listing of that directory: the payload and three PEM files, with nothing else
  // copied in.
  EXPECT_EQ (Seen["files"], nlohmann::json ({ "other.pem", "payload.bin", "signer.pem", "trusted.pem" }));
  // The directory is readable only by its owner (0700), and the signer key only by its owner
  // (0600).
  EXPECT_EQ (Seen["dir_mode"], "0o700");
  EXPECT_EQ (Seen["modes"]["signer.pem"], "0o600");
  // PYTHONPATH points at the tree's Python sources, so GenerateCapsule's imports come from the
  // tree named by --edk2.
  EXPECT_EQ (Seen["pythonpath"], (Tree / "BaseTools/Source/Python").string ());
  // payload.bin is the package file byte for byte.
  EXPECT_TRUE (ReadText (Log.string () + ".payload") == ReadText (kReferencePackage));
}

// One row of the refusal table. Its fields are templates that Fill expands before use.
struct BadCapsuleArguments {
  const char  *Name;
  const char  *Arguments;   ///< after "touchfw capsule"; {pkg}, {ver} (its target version), {above} (one more),
                            ///< {dir}, {key}, {cert}, {root}, {okey}, {ocert}, {out}
  const char  *Says;        ///< with the same names as Arguments
};

// GoogleTest prints a parameter with this overload, so a failure shows the row's Name instead of a
// byte dump of the struct.
void
PrintTo (const BadCapsuleArguments &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

// An empty fixture that exists only to carry BadCapsuleArguments as the parameter.
class BadCapsuleArgumentsTest : public ::testing::TestWithParam<BadCapsuleArguments> {};

TEST_P (BadCapsuleArgumentsTest, AreRefusedInOneLineAndNothingIsWritten) {
  const BadCapsuleArguments  &Case = GetParam ();
  const CapsuleKeys          &Keys = TestCapsuleKeys ();
  ASSERT_TRUE (Keys.Made) << Keys.Output;
  TempDir                    Dir;
  // Created before the run so the check at the end can tell whether the tool left its private
  // directory behind.
  fs::create_directories (Dir.Path / "tmp");
  // A file that is not a certificate in any form, used as a root.
  WriteText (Dir.Path / "garbage", "\x7f" "ELF not a certificate\n");
  // The signer key re-encrypted with a passphrase, for the encrypted-key row. A failed openssl run
  // stops the test before the tool runs.
  ASSERT_EQ (RunShell (fmt::format ("openssl pkey -in {} -aes256 -passout pass:secret -out {}", Keys.SignerKey (),
                                    (Dir.Path / "encrypted.key").string ())).Exit, 0);

  // fmt::runtime is needed because the templates are not compile-time strings. Rows may use any
  // subset of the named arguments, and fmt ignores the unused ones. For a target of 0x20AD0304,
  // {ver} becomes "0x20AD0304" and {above} becomes "0x20AD0305". A literal brace in a row would
  // have to be doubled.
  const auto  Fill = [&](const char *Text) {
    return fmt::format (
      fmt::runtime (Text), fmt::arg ("pkg", kReferencePackage), fmt::arg ("ver", fmt::format ("0x{:08X}", PackageTargetVersion ())),
      fmt::arg ("above", fmt::format ("0x{:08X}", PackageTargetVersion () + 1)), fmt::arg ("dir", Dir.Path.string ()),
      fmt::arg ("key", Keys.SignerKey ()), fmt::arg ("cert", Keys.SignerCert ()), fmt::arg ("root", Keys.RootCert ()),
      fmt::arg ("okey", Keys.OtherDir + "/signer.key"), fmt::arg ("ocert", Keys.OtherDir + "/signer.crt"),
      fmt::arg ("out", (Dir.Path / "c.cap").string ()));
  };
  const std::string  Arguments = Fill (Case.Arguments);
  // Only TMPDIR is set, so the tool's private directory lands under Dir and can be checked.
  const Outcome  Result = Tool ("capsule " + Arguments, "TMPDIR=" + (Dir.Path / "tmp").string ());

  // Every row is a usage error with exit 2, whether the fault lies in a number, a GUID, a flag or
  // a key file.
  EXPECT_EQ (Result.Exit, 2) << Result.Err;
  // The expected message is expanded with the same names, so rows can name the exact paths and
  // versions.
  EXPECT_NE (Result.Err.find (Fill (Case.Says)), std::string::npos) << Result.Err;
  EXPECT_LE (Lines (Result.Err), 2u) << Result.Err;   // CLI11 adds its pointer to --help
  // An exception escaping the tool would print "terminate called"; every refusal must be a message
  // instead.
  EXPECT_EQ (Result.Err.find ("terminate called"), std::string::npos) << Result.Err;
  EXPECT_FALSE (fs::exists (Dir.Path / "c.cap"));
  EXPECT_TRUE (fs::is_empty (Dir.Path / "tmp")) << "the private directory was left behind";
  // Only the three files created in setup may remain: no capsule, no partial output, and no copies
  // of keys.
  for (const auto &Entry : fs::directory_iterator (Dir.Path)) {
    const std::string  Name = Entry.path ().filename ().string ();
    EXPECT_TRUE ((Name == "tmp") || (Name == "garbage") || (Name == "encrypted.key")) << "left behind: " << Name;
  }
}

// Each row's Name becomes the test's name, so names must be unique identifiers. Numbers given in
// decimal are echoed as eight hex digits; for example, 5 and 6 appear as 0x00000005 and
// 0x00000006. 0x100000000 and 18446744073709551616 are one past the 32-bit and 64-bit ranges.
INSTANTIATE_TEST_SUITE_P (
  Capsule,
  BadCapsuleArgumentsTest,
  ::testing::Values (
    BadCapsuleArguments { "LowestAboveVersion", "{pkg} --fw-version 5 --lowest-supported 6 -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}",
                          "--lowest-supported 0x00000006 is above --fw-version 0x00000005" },
    BadCapsuleArguments { "VersionOver32Bits", "{pkg} --fw-version 0x100000000 --lowest-supported 0 -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}",
                          "--fw-version '0x100000000': not a 32-bit number" },
    BadCapsuleArguments { "VersionNotANumber", "{pkg} --fw-version 12x --lowest-supported 0 -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}",
                          "--fw-version '12x'" },
    BadCapsuleArguments { "LowestNegative", "{pkg} --fw-version 12 --lowest-supported -1 -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}",
                          "--lowest-supported" },
    BadCapsuleArguments { "MonotonicCountOver64Bits", "{pkg} --fw-version {ver} --lowest-supported 0 --monotonic-count 18446744073709551616 -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}",
                          "--monotonic-count '18446744073709551616': not a 64-bit number" },
    BadCapsuleArguments { "GuidNotAGuid", "{pkg} --fw-version {ver} --lowest-supported 0 --guid 5D44408D-5964 -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}",
                          "--guid '5D44408D-5964': not a GUID" },
    BadCapsuleArguments { "KeyOfAnotherCertificate", "{pkg} --fw-version {ver} --lowest-supported 0 -o {out} --signer-key {okey} --signer-cert {cert} --root-cert {root}",
                          "not the private key of the certificate" },
    BadCapsuleArguments { "SignerNotIssuedByTheRoot", "{pkg} --fw-version {ver} --lowest-supported 0 -o {out} --signer-key {okey} --signer-cert {ocert} --root-cert {root}",
                          "is not issued by" },
    BadCapsuleArguments { "EncryptedKey", "{pkg} --fw-version {ver} --lowest-supported 0 -o {out} --signer-key {dir}/encrypted.key --signer-cert {cert} --root-cert {root}",
                          "encrypted.key: an encrypted private key" },
    BadCapsuleArguments { "KeyGivenAsCertificate", "{pkg} --fw-version {ver} --lowest-supported 0 -o {out} --signer-key {key} --signer-cert {key} --root-cert {root}",
                          "signer.key: not an X.509 certificate" },
    BadCapsuleArguments { "RootIsGarbage", "{pkg} --fw-version {ver} --lowest-supported 0 -o {out} --signer-key {key} --signer-cert {cert} --root-cert {dir}/garbage",
                          "garbage: not an X.509 certificate" },
    BadCapsuleArguments { "NoEdk2Tree", "{pkg} --fw-version {ver} --lowest-supported 0 -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root} --edk2 {dir}",
                          "no EDK II tree" },
    BadCapsuleArguments { "VersionAboveTheTarget", "{pkg} --fw-version {above} --lowest-supported 0 -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}",
                          "--fw-version {above} differs from the package's target version {ver}, the version the controller reports after it" },
    BadCapsuleArguments { "VersionBelowTheTarget", "{pkg} --fw-version 12 --lowest-supported 0 -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}",
                          "--force wraps it anyway" },
    BadCapsuleArguments { "CapflagUnknown", "{pkg} --fw-version {ver} --lowest-supported 0 --capflag PersistAcrossReset,Reboot -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}",
                          "--capflag 'Reboot': not a capsule flag this tool sets; the flags are PersistAcrossReset and InitiateReset" },
    BadCapsuleArguments { "CapflagPopulateSystemTable", "{pkg} --fw-version {ver} --lowest-supported 0 --capflag PopulateSystemTable -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}",
                          "--capflag 'PopulateSystemTable': not a capsule flag this tool sets" },
    BadCapsuleArguments { "CapflagCaseChanged", "{pkg} --fw-version {ver} --lowest-supported 0 --capflag persistacrossreset -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}",
                          "--capflag 'persistacrossreset'" },
    BadCapsuleArguments { "CapflagEmptyName", "{pkg} --fw-version {ver} --lowest-supported 0 --capflag PersistAcrossReset, -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}",
                          "--capflag '': not a capsule flag" },
    BadCapsuleArguments { "CapflagInitiateResetAlone", "{pkg} --fw-version {ver} --lowest-supported 0 --capflag InitiateReset -o {out} --signer-key {key} --signer-cert {cert} --root-cert {root}",
                          "--capflag InitiateReset needs PersistAcrossReset as well" },
    BadCapsuleArguments { "NoRootCertificate", "{pkg} --fw-version {ver} --lowest-supported 0 -o {out} --signer-key {key} --signer-cert {cert}",
                          "--root-cert is required" }
  ),
  [](const ::testing::TestParamInfo<BadCapsuleArguments> &Info) { return std::string (Info.param.Name); }
);

TEST (CapsuleTest, WithoutPython3TheCommandSaysSoInOneLine) {
  const CapsuleKeys  &Keys = TestCapsuleKeys ();
  ASSERT_TRUE (Keys.Made) << Keys.Output;
  TempDir            Dir;
  // PATH holds only the empty temporary directory, so no python3 can be found on it.
  const Outcome      Result = MakeCapsule (kReferencePackage, Dir.Path / "c.cap", PackageTargetVersion (), 0, "", "PATH=" + Dir.Path.string ());
  EXPECT_EQ (Result.Exit, 2);
  // The whole of standard error is compared: one line naming the missing program and the script
  // that installs it.
  EXPECT_EQ (Result.Err, "touchfw: python3 is not on PATH: touchfw capsule runs EDK II's GenerateCapsule.py with it "
                         "(scripts/setup.sh installs it)\n");
  EXPECT_FALSE (fs::exists (Dir.Path / "c.cap"));
}

/// Where a capsule of touchfw's keeps each header field, read from the
/// capsule by the layouts alone.
struct Layout {
  std::size_t  Fmp;       ///< EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER
  std::size_t  Item;      ///< the payload item's image header (version 3)
  std::size_t  Image;     ///< EFI_FIRMWARE_IMAGE_AUTHENTICATION
  std::size_t  Payload;   ///< FMP payload header
  std::size_t  Text;      ///< the package text
};

// Reads Width bytes at Offset as a little-endian number; for example, bytes 34 12 give 0x1234.
// Width may be at most 8. Data.at throws std::out_of_range for an offset past the end.
std::uint64_t
Get (const Bytes &Data, std::size_t Offset, std::size_t Width)
{
  std::uint64_t  Value = 0;
  for (std::size_t Index = 0; Index < Width; Index++) {
    Value |= (std::uint64_t)Data.at (Offset + Index) << (8 * Index);
  }

  return Value;
}

// Stores the low Width bytes of Value, least significant first. Higher bits are dropped, so
// 0x100000005 stored in 4 bytes becomes 05 00 00 00.
void
Put (Bytes &Data, std::size_t Offset, std::size_t Width, std::uint64_t Value)
{
  for (std::size_t Index = 0; Index < Width; Index++) {
    Data.at (Offset + Index) = (std::uint8_t)(Value >> (8 * Index));
  }
}

// Follows the capsule's own size and offset fields to each header, with no check. It is applied
// only to the reference capsule, whose fields are known good.
Layout
LayoutOf (const Bytes &Capsule)
{
  Layout  Out;
  // Reads the 4-byte header size at offset 16, just after the capsule GUID. The FMP capsule header
  // begins at that offset.
  Out.Fmp     = Get (Capsule, 16, 4);
  // Reads the first 8-byte entry of the item offset list. It sits at Fmp + 8, after the 4-byte
  // version and the two 2-byte counts, and is relative to the FMP header.
  Out.Item    = Out.Fmp + Get (Capsule, Out.Fmp + 8, 8);
  // The image header of the item is taken as 48 bytes. Authentication starts right after it.
  Out.Image   = Out.Item + 48;
  // Authentication is the 8-byte monotonic count followed by the certificate, whose 4-byte length
  // covers the whole certificate. For example, Image 96 with a length of 1536 puts Payload at
  // 1640.
  Out.Payload = Out.Image + 8 + Get (Capsule, Out.Image + 8, 4);
  // The payload header's size sits 4 bytes in, after its signature. The package text follows that
  // header.
  Out.Text    = Out.Payload + Get (Capsule, Out.Payload + 4, 4);
  return Out;
}

/// One reference capsule for the corruption tables of a test process.
const Bytes &
ReferenceCapsule ()
{
  // Built once per process through the static initializer. Any failure yields an empty vector,
  // which the tests check for and report using the key script's output.
  static const Bytes  Capsule = [] {
    TempDir  Dir;
    // The keys are checked before anything is signed, so a failed key setup does not also run the
    // tool.
    if (!TestCapsuleKeys ().Made || (MakeCapsule (kReferencePackage, Dir.Path / "c.cap", PackageTargetVersion (), 0).Exit != 0)) {
      return Bytes ();
    }

    return ReadBytes (Dir.Path / "c.cap");
  }();
  return Capsule;
}

struct Corruption {
  const char                                                *Name;
  // Alters a copy of the reference capsule in place, given the reference's layout.
  std::function<void (Bytes &, const Layout &)>             Change;
  int                                                       Exit;   ///< 2: the structure; 1: only the signature fails
};

/// Sets the Width-byte field at Where to Value (Value may be computed from
/// the capsule's own sizes).
Corruption
SetField (const char *Name, std::function<std::size_t (const Layout &)> Where, std::size_t Width,
          std::function<std::uint64_t (const Bytes &, const Layout &)> Value, int Exit = 2)
{
  // Value is evaluated before Put writes, so Moved reads the field's original value. Where and
  // Value both see the unchanged Layout of the reference.
  return { Name, [=](Bytes &Data, const Layout &At) { Put (Data, Where (At), Width, Value (Data, At)); }, Exit };
}

std::function<std::uint64_t (const Bytes &, const Layout &)>
Fixed (std::uint64_t Value)
{
  // Ignores the capsule and returns the same value for every copy.
  return [=](const Bytes &, const Layout &) { return Value; };
}

/// The field's own value moved by Delta.
std::function<std::uint64_t (const Bytes &, const Layout &)>
Moved (std::function<std::size_t (const Layout &)> Where, std::size_t Width, std::int64_t Delta)
{
  // Delta is converted to unsigned, so negative moves wrap; Put then keeps only Width bytes. For
  // example, a 4-byte field of 0 moved by -1 is stored as 0xFFFFFFFF.
  return [=](const Bytes &Data, const Layout &At) { return Get (Data, Where (At), Width) + (std::uint64_t)Delta; };
}

TEST (CapsuleInspectTest, EveryHeaderFieldTooLargeOrTooSmallIsOneLineNamingTheFile) {
  const Bytes  &Good = ReferenceCapsule ();
  ASSERT_FALSE (Good.empty ()) << TestCapsuleKeys ().Output;
  // Every change keeps the file's length, so one layout serves every copy.
  const Layout  At = LayoutOf (Good);
  TempDir       Dir;

  // Fixed offsets in the 28-byte capsule header: the header size sits at 16 and the capsule image
  // size at 24.
  auto  CapsuleSize   = [](const Layout &) { return std::size_t (24); };
  auto  HeaderSize    = [](const Layout &) { return std::size_t (16); };
  auto  FmpVersion    = [](const Layout &L) { return L.Fmp; };
  auto  Drivers       = [](const Layout &L) { return L.Fmp + 4; };
  auto  Items         = [](const Layout &L) { return L.Fmp + 6; };
  auto  ItemOffset    = [](const Layout &L) { return L.Fmp + 8; };
  auto  ItemVersion   = [](const Layout &L) { return L.Item; };
  // UpdateImageSize and the vendor code size sit 24 and 28 bytes into the item's image header.
  auto  ImageSize     = [](const Layout &L) { return L.Item + 24; };
  auto  VendorSize    = [](const Layout &L) { return L.Item + 28; };
  // The monotonic count begins the authentication block, and the certificate's length, revision,
  // type and GUID follow at 8, 12, 14 and 16.
  auto  Count         = [](const Layout &L) { return L.Image; };
  auto  CertLength    = [](const Layout &L) { return L.Image + 8; };
  auto  CertRevision  = [](const Layout &L) { return L.Image + 12; };
  auto  CertKind      = [](const Layout &L) { return L.Image + 14; };
  auto  CertType      = [](const Layout &L) { return L.Image + 16; };
  auto  Signature     = [](const Layout &L) { return L.Payload; };
  auto  PayloadSize   = [](const Layout &L) { return L.Payload + 4; };
  auto  PayloadVer    = [](const Layout &L) { return L.Payload + 8; };
  // Several rows are derived from the file's length; for example, Size - 1 and Size + 1 sit one on
  // either side of the true capsule image size.
  const std::size_t  Size = Good.size ();

  // Values just around each limit are used: 27 is one short of the 28-byte capsule header, and 24
  // is a certificate with only its header. PayloadHeaderSizeBelowItsFields uses 15, one short of
  // the four 4-byte fields. The whole-image row leaves no room for a payload. Only the last three
  // rows keep the structure sound and break the signature alone.
  const Corruption  Cases[] = {
    SetField ("CapsuleImageSizeZero", CapsuleSize, 4, Fixed (0)),
    SetField ("CapsuleImageSizeOneShort", CapsuleSize, 4, Fixed (Size - 1)),
    SetField ("CapsuleImageSizeOneOver", CapsuleSize, 4, Fixed (Size + 1)),
    SetField ("CapsuleImageSizeMax", CapsuleSize, 4, Fixed (0xFFFFFFFF)),
    SetField ("HeaderSizeZero", HeaderSize, 4, Fixed (0)),
    SetField ("HeaderSizeBelowTheHeader", HeaderSize, 4, Fixed (27)),
    SetField ("HeaderSizeTheWholeCapsule", HeaderSize, 4, Fixed (Size)),
    SetField ("HeaderSizeMax", HeaderSize, 4, Fixed (0xFFFFFFFF)),
    SetField ("FmpVersionZero", FmpVersion, 4, Fixed (0)),
    SetField ("FmpVersionTwo", FmpVersion, 4, Fixed (2)),
    SetField ("EmbeddedDriverCountOne", Drivers, 2, Fixed (1)),
    SetField ("EmbeddedDriverCountMax", Drivers, 2, Fixed (0xFFFF)),
    SetField ("PayloadItemCountZero", Items, 2, Fixed (0)),
    SetField ("PayloadItemCountTwo", Items, 2, Fixed (2)),
    SetField ("PayloadItemCountMax", Items, 2, Fixed (0xFFFF)),
    SetField ("ItemOffsetZero", ItemOffset, 8, Fixed (0)),
    SetField ("ItemOffsetIntoTheOffsets", ItemOffset, 8, Fixed (15)),
    SetField ("ItemOffsetOneLate", ItemOffset, 8, Moved (ItemOffset, 8, 1)),
    SetField ("ItemOffsetPastTheEnd", ItemOffset, 8, Fixed (Size)),
    SetField ("ItemOffsetMax", ItemOffset, 8, Fixed (~std::uint64_t (0))),
    SetField ("ItemVersionZero", ItemVersion, 4, Fixed (0)),
    SetField ("ItemVersionTwo", ItemVersion, 4, Fixed (2)),
    SetField ("ItemVersionFour", ItemVersion, 4, Fixed (4)),
    SetField ("UpdateImageSizeZero", ImageSize, 4, Fixed (0)),
    SetField ("UpdateImageSizeOneShort", ImageSize, 4, Moved (ImageSize, 4, -1)),
    SetField ("UpdateImageSizeOneOver", ImageSize, 4, Moved (ImageSize, 4, 1)),
    SetField ("UpdateImageSizeMax", ImageSize, 4, Fixed (0xFFFFFFFF)),
    SetField ("VendorCodeSizeOne", VendorSize, 4, Fixed (1)),
    SetField ("VendorCodeSizeMax", VendorSize, 4, Fixed (0xFFFFFFFF)),
    SetField ("CertLengthZero", CertLength, 4, Fixed (0)),
    SetField ("CertLengthHeaderOnly", CertLength, 4, Fixed (24)),
    SetField ("CertLengthOneShort", CertLength, 4, Moved (CertLength, 4, -1)),
    SetField ("CertLengthOneOver", CertLength, 4, Moved (CertLength, 4, 1)),
    SetField ("CertLengthTheWholeImage", CertLength, 4, [](const Bytes &D, const Layout &L) { return Get (D, L.Item + 24, 4) - 8; }),
    SetField ("CertLengthMax", CertLength, 4, Fixed (0xFFFFFFFF)),
    SetField ("CertRevisionOld", CertRevision, 2, Fixed (0x0100)),
    SetField ("CertificateTypePkcsSignedData", CertKind, 2, Fixed (0x0002)),
    SetField ("CertTypeNotPkcs7", CertType, 4, Moved (CertType, 4, 1)),
    { "CertDataNotPkcs7", [](Bytes &D, const Layout &L) { std::fill (D.begin () + (std::ptrdiff_t)L.Image + 32,
                                                                      D.begin () + (std::ptrdiff_t)L.Payload, 0x30); }, 2 },
    SetField ("PayloadSignatureNotMss1", Signature, 4, Moved (Signature, 4, 1)),
    SetField ("PayloadHeaderSizeZero", PayloadSize, 4, Fixed (0)),
    SetField ("PayloadHeaderSizeBelowItsFields", PayloadSize, 4, Fixed (15)),
    SetField ("PayloadHeaderSizePastTheImage", PayloadSize, 4, [](const Bytes &D, const Layout &L) { return D.size () - L.Payload + 1; }),
    SetField ("PayloadHeaderSizeMax", PayloadSize, 4, Fixed (0xFFFFFFFF)),
    // What the signature covers: the payload after the authentication, and
    // the monotonic count after it.
    SetField ("SignedVersionChanged", PayloadVer, 4, Moved (PayloadVer, 4, 1), 1),
    SetField ("MonotonicCountChanged", Count, 8, Fixed (1), 1),
    { "PackageByteChanged", [](Bytes &D, const Layout &L) { D.at (L.Text + 100) ^= 0x01; }, 1 },
  };

  // Each row starts from a fresh copy of the reference capsule and is written to a file named
  // after the row, so a failure names the corruption.
  for (const Corruption &Case : Cases) {
    SCOPED_TRACE (Case.Name);
    Bytes  Data = Good;
    Case.Change (Data, At);
    const fs::path  Path = Dir.Path / (std::string (Case.Name) + ".cap");
    WriteBytes (Path, Data);

    const Outcome  Result = Tool ("inspect --json --trusted-cert " + TestCapsuleKeys ().RootCert () + " " + Path.string ());
    EXPECT_EQ (Result.Exit, Case.Exit) << Result.Err;
    EXPECT_EQ (Lines (Result.Err), 1u) << Result.Err;
    // Starts with "touchfw: " and the path, so every failure names the file it came from.
    EXPECT_EQ (Result.Err.rfind ("touchfw: " + Path.string () + ": ", 0), 0u) << Result.Err;
    if (Case.Exit == 2) {
      // A structural error prints nothing on standard output, not even partial JSON.
      EXPECT_EQ (Result.Out, "") << "a broken capsule shows nothing of itself";
    } else {
      // A signature failure still prints the full report, with verifies set to false.
      EXPECT_NE (Result.Err.find ("signature does not verify"), std::string::npos) << Result.Err;
      EXPECT_EQ (nlohmann::json::parse (Result.Out)["signature"]["verifies"], false);
    }
  }
}

TEST (CapsuleInspectTest, ACapsuleCutShortIsOneLineWhereverItIsCut) {
  const Bytes  &Good = ReferenceCapsule ();
  ASSERT_FALSE (Good.empty ()) << TestCapsuleKeys ().Output;
  const Layout  At = LayoutOf (Good);
  TempDir       Dir;

  // Cuts fall just before or inside each header. 15 leaves less than the capsule GUID and 16
  // leaves only the GUID. 27 is one short of the capsule header, and the rest stop inside the FMP
  // header, the item header, authentication, the payload header, and one byte before the end.
  for (std::size_t Cut : { std::size_t (0), std::size_t (15), std::size_t (16), std::size_t (27), At.Fmp, At.Fmp + 7, At.Item - 1,
                           At.Item + 20, At.Image, At.Image + 31, At.Payload, At.Payload + 16, At.Text, Good.size () - 1 })
  {
    SCOPED_TRACE (Cut);
    const fs::path  Path = Dir.Path / fmt::format ("cut-{}.cap", Cut);
    // The first Cut bytes of the reference capsule, with no size fields adjusted.
    WriteBytes (Path, Bytes (Good.begin (), Good.begin () + (std::ptrdiff_t)Cut));
    // The words output is used here, which takes the same parsing path as --json.
    const Outcome  Result = Tool ("inspect " + Path.string ());
    // Under 16 bytes there is no capsule GUID to tell it by: the file's name
    // says what it was meant to be, and it is a broken capsule, not a text.
    EXPECT_EQ (Result.Exit, 2) << Result.Err;
    EXPECT_EQ (Result.Err.find ("terminate called"), std::string::npos);
    EXPECT_EQ (Lines (Result.Err), 1u) << Result.Err;
    EXPECT_EQ (Result.Err.rfind ("touchfw: " + Path.string () + ": ", 0), 0u) << Result.Err;
  }
}

/// Every cut of the headers, with the capsule's and the item's sizes made to
/// agree with the cut so that each reader down the line meets it: refused,
/// never a read past the bytes (the sanitizer build sees every read); a cut
/// inside the text leaves a shorter text.
TEST (CapsuleFormatTest, EveryCutWithSizesToMatchIsRefusedUntilTheText) {
  const Bytes  &Good = ReferenceCapsule ();
  ASSERT_FALSE (Good.empty ()) << TestCapsuleKeys ().Output;
  const Layout  At = LayoutOf (Good);

  // Every length from empty through 8 bytes into the text, one parse each.
  for (std::size_t Cut = 0; Cut <= At.Text + 8; Cut++) {
    Bytes  Data (Good.begin (), Good.begin () + (std::ptrdiff_t)Cut);
    // From 28 bytes on, the 4-byte image size at 24 is fully present. It is rewritten to the cut
    // length so the capsule-size check passes and the readers further in meet the cut.
    if (Cut >= 28) {
      Put (Data, 24, 4, Cut);
    }

    // From the start of authentication on, UpdateImageSize is set to the bytes between Image and
    // the cut, so the image-size check also agrees with the cut.
    if (Cut >= At.Image) {
      Put (Data, At.Item + 24, 4, Cut - At.Image);
    }

    try {
      // ParseCapsule is called directly, with no process in between, so any read past the bytes
      // falls inside this test under the sanitizer build.
      const touchfw::CapsuleView  View = touchfw::ParseCapsule ("cut.cap", Data);
      // Only cuts beyond At.Text, with at least one byte of text, may parse. The text taken must
      // be exactly the bytes from At.Text up to the cut.
      EXPECT_GT (Cut, At.Text) << "a capsule cut at " << Cut << " was taken";
      EXPECT_EQ (View.Text, std::string (Good.begin () + (std::ptrdiff_t)At.Text, Good.begin () + (std::ptrdiff_t)Cut));
    } catch (const touchfw::CommandError &Error) {
      // Refusals must reach through At.Text, where the text is empty. Each uses the usage code and
      // starts with the name given.
      EXPECT_LE (Cut, At.Text) << Error.Message;
      EXPECT_EQ (Error.Code, touchfw::kExitUsage);
      EXPECT_EQ (Error.Message.rfind ("cut.cap: ", 0), 0u) << Error.Message;
    }
  }
}

/// The script makes a root and a signer it issued, keeps them, and puts the
/// root into the driver's PCD as the driver reads it: a 4-byte big-endian
/// length, then the certificate's DER bytes.
TEST (CapsuleKeysTest, TheScriptMakesAChainOnceAndTheDriversCertificatePcdFromItsRoot) {
  TempDir            Dir;
  // env -u clears the three variables that name given keys, so the script makes its own chain.
  // TOUCH_SOURCE_DIR is joined to the string by literal concatenation.
  const std::string  Script = "env -u TOUCH_CAPSULE_ROOT_CERT -u TOUCH_CAPSULE_SIGNER_KEY -u TOUCH_CAPSULE_SIGNER_CERT "
                              TOUCH_SOURCE_DIR "/scripts/capsule-keys.sh";
  const std::string  Keys  = (Dir.Path / "keys").string ();
  const std::string  Other = (Dir.Path / "other").string ();

  const ShellResult  First = RunShell (Script + " " + Keys);
  ASSERT_EQ (First.Exit, 0) << First.Output;
  // The script's output must name every file it makes in the key directory.
  for (const char *Name : { "root.key", "root.crt", "root.cer", "signer.key", "signer.crt", "root.cer.inc" }) {
    EXPECT_NE (First.Output.find (Keys + "/" + Name), std::string::npos) << Name << " not named:\n" << First.Output;
  }

  // Both private keys must be readable and writable by their owner alone (0600).
  for (const char *Name : { "root.key", "signer.key" }) {
    struct stat  Info;
    ASSERT_EQ (::stat ((Keys + "/" + Name).c_str (), &Info), 0) << Name;
    EXPECT_EQ (Info.st_mode & 0777, 0600u) << Name;
  }

  // The signer verifies against the root, the two subjects differ, and the signer's issuer is the
  // root's subject.
  EXPECT_EQ (RunShell (fmt::format ("openssl verify -CAfile {0}/root.crt {0}/signer.crt", Keys)).Exit, 0);
  EXPECT_NE (OpensslName (Keys + "/root.crt", "subject"), OpensslName (Keys + "/signer.crt", "subject"));
  EXPECT_EQ (OpensslName (Keys + "/signer.crt", "issuer"), OpensslName (Keys + "/root.crt", "subject"));
  // The root must carry CA:TRUE in its Basic Constraints.
  EXPECT_EQ (RunShell (fmt::format ("openssl x509 -in {0}/root.crt -noout -text | grep -A1 'Basic Constraints' | grep -q 'CA:TRUE'", Keys)).Exit, 0);

  // The include: the PCD's name, then the bytes.
  const std::string  Include = ReadText (Keys + "/root.cer.inc");
  // The include starts with the PCD's name and an opening brace. The bytes follow as a list.
  const std::string  Prefix  = "  gFmpDevicePkgTokenSpaceGuid.PcdFmpDevicePkcs7CertBufferXdr|{";
  ASSERT_EQ (Include.rfind (Prefix, 0), 0u) << Include.substr (0, 100);
  Bytes               Pcd;
  // Only 0x followed by two upper-case hex digits is taken as a byte, so the PCD's name and the
  // separators are skipped.
  const std::regex    Hex ("0x([0-9A-F]{2})");
  for (auto Match = std::sregex_iterator (Include.begin (), Include.end (), Hex); Match != std::sregex_iterator (); ++Match) {
    Pcd.push_back ((std::uint8_t)std::stoul ((*Match)[1].str (), nullptr, 16));
  }

  const Bytes  Der = ReadBytes (Keys + "/root.cer");
  ASSERT_GE (Pcd.size (), 4u);
  // The first four bytes are the DER length, most significant first; for example, 00 00 03 1A
  // gives 794 bytes.
  EXPECT_EQ ((std::size_t)((Pcd[0] << 24) | (Pcd[1] << 16) | (Pcd[2] << 8) | Pcd[3]), Der.size ());
  // The DER bytes must follow the length exactly.
  EXPECT_TRUE (Bytes (Pcd.begin () + 4, Pcd.begin () + 4 + (std::ptrdiff_t)Der.size ()) == Der);
  // Converting the DER back to PEM must reproduce root.crt byte for byte, so root.cer is the same
  // certificate.
  EXPECT_EQ (RunShell (fmt::format ("openssl x509 -inform DER -in {0}/root.cer | cmp -s - {0}/root.crt", Keys)).Exit, 0);

  // Run again: the same keys.
  const std::string  SignerKey = ReadText (Keys + "/signer.key");
  // A second run over the same directory must keep the existing keys rather than make new ones.
  ASSERT_EQ (RunShell (Script + " " + Keys).Exit, 0);
  EXPECT_EQ (ReadText (Keys + "/signer.key"), SignerKey);

  // Another pair: unrelated to the first.
  ASSERT_EQ (RunShell (Script + " --other " + Other).Exit, 0);
  // The second chain's signer must not verify against the first chain's root.
  EXPECT_NE (RunShell (fmt::format ("openssl verify -CAfile {}/root.crt {}/signer.crt", Keys, Other)).Exit, 0);
  EXPECT_NE (OpensslName (Other + "/root.crt", "subject"), OpensslName (Keys + "/root.crt", "subject"));

  // Given keys: none made, the include from the given root.
  const std::string  Given = (Dir.Path / "given").string ();
  // The three variables name the other chain's files. The script then makes no keys and builds the
  // include from the given root.
  const ShellResult  FromGiven = RunShell (fmt::format ("TOUCH_CAPSULE_ROOT_CERT={0}/root.crt TOUCH_CAPSULE_SIGNER_KEY={0}/signer.key "
                                                        "TOUCH_CAPSULE_SIGNER_CERT={0}/signer.crt "
                                                        TOUCH_SOURCE_DIR "/scripts/capsule-keys.sh {1}", Other, Given));
  ASSERT_EQ (FromGiven.Exit, 0) << FromGiven.Output;
  EXPECT_FALSE (fs::exists (Given + "/signer.key"));
  // The same root gives a byte-identical include.
  EXPECT_EQ (ReadText (Given + "/root.cer.inc"), ReadText (Other + "/root.cer.inc"));

  // Given keys that do not belong together: said, and nothing made.
  const ShellResult  Mixed = RunShell (fmt::format ("TOUCH_CAPSULE_ROOT_CERT={0}/root.crt TOUCH_CAPSULE_SIGNER_KEY={1}/signer.key "
                                                    "TOUCH_CAPSULE_SIGNER_CERT={1}/signer.crt "
                                                    TOUCH_SOURCE_DIR "/scripts/capsule-keys.sh {2}/mixed", Keys, Other,
                                                    Dir.Path.string ()));
  EXPECT_NE (Mixed.Exit, 0);
  EXPECT_NE (Mixed.Output.find ("is not issued by"), std::string::npos) << Mixed.Output;
  // A refused set must leave no include behind.
  EXPECT_FALSE (fs::exists (Dir.Path / "mixed" / "root.cer.inc"));
}

}  // namespace

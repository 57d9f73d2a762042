// touchfw cabinet and inspect of a cabinet, checked with other readers than
// the tool's own: Debian's gcab lists and unpacks the cabinet and packs the
// tampered ones, Python's XML parser reads the metainfo, sha1sum and
// sha256sum check its checksums, and fwupd itself reads the cabinet,
// against an ESRT entry of its test hooks, in a state of its own under the
// test's temporary directory.

#include "ToolSupport.h"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using namespace tooltest;
namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

/// The version in fwupd's quad format: its four bytes, most significant first.
std::string
Quad (std::uint32_t Version)
{
  return fmt::format ("{}.{}.{}.{}", Version >> 24, (Version >> 16) & 0xFF, (Version >> 8) & 0xFF, Version & 0xFF);
}

/// The reference package's date line, as inspect reads it.
std::string
PackageDate ()
{
  static const std::string  Date = nlohmann::json::parse (Tool ("inspect --json " + kReferencePackage).Out)["date"];
  return Date;
}

/// touchfw cabinet of the reference package with the shared test keys.
Outcome
MakeCabinet (const fs::path &Out, const std::string &More = "", std::uint32_t Version = PackageTargetVersion (),
             const std::string &Package = kReferencePackage)
{
  return Tool (fmt::format ("cabinet {} --fw-version 0x{:08X} --lowest-supported 0 -o {} {} {}", ShellQuote (Package), Version,
                            ShellQuote (Out.string ()), TestCapsuleKeys ().Signing (), More));
}

/// The files of a cabinet as Debian's gcab unpacks them.
Files
Unpack (const fs::path &Cabinet)
{
  TempDir            Dir;
  const ShellResult  Result = RunShell (fmt::format ("gcab -x -C {} {}", ShellQuote (Dir.Path.string ()), ShellQuote (Cabinet.string ())));
  Files              Out;
  if (Result.Exit != 0) {
    ADD_FAILURE () << "gcab -x " << Cabinet << ": " << Result.Output;
    return Out;
  }

  for (const auto &Entry : fs::directory_iterator (Dir.Path)) {
    Out[Entry.path ().filename ().string ()] = ReadText (Entry.path ().string ());
  }

  return Out;
}

/// A cabinet packed by Debian's gcab from Contents, the files in Order.
void
Pack (const fs::path &Cabinet, const Files &Contents, const std::vector<std::string> &Order)
{
  TempDir      Dir;
  std::string  Names;
  for (const std::string &Name : Order) {
    WriteText (Dir.Path / Name, Contents.at (Name));
    Names += " " + ShellQuote (Name);
  }

  const ShellResult  Result = RunShell (fmt::format ("cd {} && gcab -c -n {}{}", ShellQuote (Dir.Path.string ()),
                                                     ShellQuote (fs::absolute (Cabinet).string ()), Names));
  ASSERT_EQ (Result.Exit, 0) << Result.Output;
}

/// The metainfo as Python's own XML parser reads it.
const char  *kMetainfoReader = R"(import json, sys, xml.etree.ElementTree as E
c = E.parse(sys.argv[1]).getroot()
releases = c.findall("releases/release")
r = releases[0]
print(json.dumps({
  "root": c.tag, "type": c.get("type"), "id": c.findtext("id"), "name": c.findtext("name"),
  "summary": c.findtext("summary"), "description": [p.text for p in c.findall("description/p")],
  "provides": [[f.get("type"), f.text] for f in c.findall("provides/firmware")],
  "metadata_license": c.findtext("metadata_license"), "project_license": c.findtext("project_license"),
  "developer_name": c.findtext("developer_name"), "releases": len(releases),
  "version": r.get("version"), "date": r.get("date"),
  "checksums": [{"filename": x.get("filename"), "target": x.get("target"), "type": x.get("type"), "value": x.text}
                for x in r.findall("checksum")],
  "custom": {v.get("key"): v.text for v in c.findall("custom/value")},
  "requires": [[i.get("compare"), i.get("version"), i.text] for i in c.findall("requires/id")]}))
)";

nlohmann::json
ReadMetainfoWithPython (const std::string &Xml)
{
  TempDir  Dir;
  WriteText (Dir.Path / "reader.py", kMetainfoReader);
  WriteText (Dir.Path / "metainfo.xml", Xml);
  const ShellResult  Result = RunShell (fmt::format ("python3 -B {} {}", (Dir.Path / "reader.py").string (),
                                                     (Dir.Path / "metainfo.xml").string ()));
  if (Result.Exit != 0) {
    ADD_FAILURE () << "Python cannot read the metainfo: " << Result.Output;
    return nlohmann::json::object ();
  }

  return nlohmann::json::parse (Result.Output);
}

/// sha1sum's or sha256sum's digest of Bytes.
std::string
DigestBy (const char *Program, const std::string &Bytes)
{
  TempDir  Dir;
  WriteText (Dir.Path / "file", Bytes);
  const ShellResult  Result = RunShell (fmt::format ("{} {}", Program, (Dir.Path / "file").string ()));
  return Result.Output.substr (0, Result.Output.find (' '));
}

/// A cabinet of the reference package made once for a test process, and
/// the files in it.
struct Reference {
  std::string  Cabinet;   ///< its bytes
  Files        Inside;
};

const Reference &
ReferenceCabinet ()
{
  static const Reference  Made = [] {
    Reference  Out;
    TempDir    Dir;
    if (TestCapsuleKeys ().Made && (MakeCabinet (Dir.Path / "reference.cab").Exit == 0)) {
      Out.Cabinet = ReadText ((Dir.Path / "reference.cab").string ());
      Out.Inside  = Unpack (Dir.Path / "reference.cab");
    }

    return Out;
  }();
  return Made;
}

struct MetainfoCase {
  const char   *Name;
  const char   *Options;   ///< of touchfw cabinet
  std::string  Id;         ///< what the metainfo then holds; empty: not compared (a default)
  std::string  Text;       ///< name, summary, description and developer name given, or empty
  std::string  License;
  std::string  Date;
};

TEST (CabinetTest, HoldsTheCapsuleAndAMetainfoNamingItsDeviceVersionChecksumsAndProtocol) {
  ASSERT_TRUE (TestCapsuleKeys ().Made) << TestCapsuleKeys ().Output;
  const std::string  Date   = PackageDate ();
  const std::string  Text   = "Touch & <panel> \"A\" \xC3\x9C";   // what XML must escape, and UTF-8
  const MetainfoCase Cases[] = {
    { "Defaults", "", "", "", "proprietary", Date.substr (0, 4) + "-" + Date.substr (4, 2) + "-" + Date.substr (6, 2) },
    { "Given",
      "--id org.test.Board7.touch_screen --name 'T' --summary 'T' --description 'T' --developer-name 'T' "
      "--project-license LicenseRef-Test --release-date 2025-02-28",
      "org.test.Board7.touch_screen", Text, "LicenseRef-Test", "2025-02-28" },
  };

  for (MetainfoCase Case : Cases) {
    SCOPED_TRACE (Case.Name);
    TempDir            Dir;
    const fs::path     Cabinet = Dir.Path / "touch.cab";
    std::string        Options = Case.Options;
    for (std::size_t At = Options.find ("'T'"); At != std::string::npos; At = Options.find ("'T'", At + 1)) {
      Options.replace (At, 3, ShellQuote (Case.Text));
    }

    const Outcome  Made = MakeCabinet (Cabinet, Options);
    ASSERT_EQ (Made.Exit, 0) << Made.Err;
    EXPECT_EQ (Made.Err, "");

    // Exactly the two files, as Debian's gcab lists them.
    const ShellResult  Listed = RunShell ("gcab -t " + ShellQuote (Cabinet.string ()));
    ASSERT_EQ (Listed.Exit, 0) << Listed.Output;
    std::istringstream       Lines (Listed.Output);
    std::string              Line;
    std::multiset<std::string>  Names;
    while (std::getline (Lines, Line)) {
      Names.insert (Line);
    }

    EXPECT_EQ (Names, (std::multiset<std::string> { "firmware.cap", "firmware.metainfo.xml" })) << Listed.Output;
    const Files  Inside = Unpack (Cabinet);
    ASSERT_EQ (Inside.size (), 2u);

    // The metainfo, read by Python.
    const nlohmann::json  Info    = ReadMetainfoWithPython (Inside.at ("firmware.metainfo.xml"));
    const std::string     Capsule = Inside.at ("firmware.cap");
    EXPECT_EQ (Info["root"], "component");
    EXPECT_EQ (Info["type"], "firmware");
    EXPECT_EQ (Info["provides"], nlohmann::json::array ({ nlohmann::json::array ({ "flashed", DeclaredImageTypeId () }) }));
    EXPECT_EQ (Info["metadata_license"], "CC0-1.0");
    EXPECT_EQ (Info["project_license"], Case.License);
    EXPECT_EQ (Info["releases"], 1);
    EXPECT_EQ (Info["version"], std::to_string (PackageTargetVersion ()));
    EXPECT_EQ (Info["date"], Case.Date);
    EXPECT_EQ (Info["custom"], nlohmann::json ({ { "LVFS::VersionFormat", "number" }, { "LVFS::UpdateProtocol", "org.uefi.capsule" } }));
    EXPECT_EQ (Info["checksums"], nlohmann::json::parse (fmt::format (
                                    R"([{{"filename": "firmware.cap", "target": "content", "type": "sha1", "value": "{}"}},
                                        {{"filename": "firmware.cap", "target": "content", "type": "sha256", "value": "{}"}}])",
                                    DigestBy ("sha1sum", Capsule), DigestBy ("sha256sum", Capsule))));
    ASSERT_EQ (Info["requires"].size (), 1u);
    EXPECT_EQ (Info["requires"][0][0], "ge");
    EXPECT_EQ (Info["requires"][0][2], "org.freedesktop.fwupd");
    if (!Case.Id.empty ()) {
      EXPECT_EQ (Info["id"], Case.Id);
    }

    if (!Case.Text.empty ()) {
      for (const char *Key : { "name", "summary", "developer_name" }) {
        EXPECT_EQ (Info[Key], Case.Text) << Key;
      }

      EXPECT_EQ (Info["description"], nlohmann::json ({ Case.Text }));
    }

    // The capsule: the package's, at its target version, signed for the root.
    TempDir  Out;
    WriteText (Out.Path / "firmware.cap", Capsule);
    const Outcome  Read = Tool ("inspect --json --trusted-cert " + TestCapsuleKeys ().RootCert () + " " + (Out.Path / "firmware.cap").string ());
    ASSERT_EQ (Read.Exit, 0) << Read.Err;
    EXPECT_EQ (nlohmann::json::parse (Read.Out)["payload_header"]["fw_version"], PackageTargetVersion ());
    const std::string  Package = ReadText (kReferencePackage);
    EXPECT_EQ (Capsule.substr (Capsule.size () - Package.size ()), Package);
  }
}

/// The bytes of a capsule outside its PKCS7 certificate data, where
/// openssl's signing time and the signature over it lie, read by the
/// layouts alone: the item's image after its 48-byte header, the
/// certificate's length 8 bytes into the image and its data 24 bytes after.
std::string
OutsideTheSignature (const std::string &Capsule)
{
  auto  Get = [&](std::size_t Offset, std::size_t Width) {
    std::uint64_t  Value = 0;
    for (std::size_t Index = 0; Index < Width; Index++) {
      Value |= (std::uint64_t)(unsigned char)Capsule.at (Offset + Index) << (8 * Index);
    }

    return (std::size_t)Value;
  };
  const std::size_t  Fmp   = Get (16, 4);
  const std::size_t  Image = Fmp + Get (Fmp + 8, 8) + 48;
  const std::size_t  Start = Image + 8 + 24;
  const std::size_t  End   = Image + 8 + Get (Image + 8, 4);
  return Capsule.substr (0, Start) + Capsule.substr (End);
}

/// GenerateCapsule signs through openssl, whose signature carries the time
/// of signing: two capsules of the same inputs differ there alone. The
/// capsule touchfw cabinet makes is compared with touchfw capsule's outside
/// its signature, both verifying; one touchfw capsule made is wrapped as it
/// is (--capsule), byte for byte, into the same cabinet every time.
TEST (CabinetTest, TheCapsuleInsideIsTouchfwCapsulesOfTheSameInputs) {
  const CapsuleKeys  &Keys = TestCapsuleKeys ();
  ASSERT_TRUE (Keys.Made) << Keys.Output;
  TempDir            Dir;
  const std::string  Inputs = fmt::format ("--fw-version 0x{:08X} --lowest-supported 0x{:08X} --monotonic-count 9 "
                                           "--capflag PersistAcrossReset,InitiateReset {}",
                                           PackageTargetVersion (), PackageTargetVersion () & 0xFFFF0000u, Keys.Signing ());
  const Outcome  Capsule = Tool ("capsule " + kReferencePackage + " " + Inputs + " -o " + (Dir.Path / "c.cap").string ());
  ASSERT_EQ (Capsule.Exit, 0) << Capsule.Err;
  const Outcome  Made = Tool ("cabinet " + kReferencePackage + " " + Inputs + " -o " + (Dir.Path / "made.cab").string ());
  ASSERT_EQ (Made.Exit, 0) << Made.Err;

  const std::string  Alone = ReadText ((Dir.Path / "c.cap").string ());
  const std::string  Inside = Unpack (Dir.Path / "made.cab")["firmware.cap"];
  ASSERT_EQ (Inside.size (), Alone.size ());
  EXPECT_TRUE (OutsideTheSignature (Inside) == OutsideTheSignature (Alone)) << "the capsules differ outside the signature";
  WriteText (Dir.Path / "inside.cap", Inside);
  for (const fs::path &Path : { Dir.Path / "c.cap", Dir.Path / "inside.cap" }) {
    EXPECT_EQ (Tool ("inspect --trusted-cert " + Keys.RootCert () + " " + Path.string ()).Exit, 0) << Path;
  }

  // The made capsule wrapped: the same bytes, and the same cabinet again.
  for (const char *Name : { "given.cab", "again.cab" }) {
    const Outcome  Wrapped = Tool (fmt::format ("cabinet --capsule {} --root-cert {} -o {}", (Dir.Path / "c.cap").string (),
                                                Keys.RootCert (), (Dir.Path / Name).string ()));
    ASSERT_EQ (Wrapped.Exit, 0) << Wrapped.Err;
  }

  EXPECT_TRUE (Unpack (Dir.Path / "given.cab")["firmware.cap"] == Alone) << "--capsule changed the capsule";
  EXPECT_TRUE (ReadText ((Dir.Path / "given.cab").string ()) == ReadText ((Dir.Path / "again.cab").string ()))
    << "the same capsule made two different cabinets";

  // Both cabinets carry the flags and the version the capsule was given.
  for (const char *Name : { "made.cab", "given.cab" }) {
    const Outcome  Read = Tool ("inspect --json " + (Dir.Path / Name).string ());
    ASSERT_EQ (Read.Exit, 0) << Read.Err;
    const nlohmann::json  Json = nlohmann::json::parse (Read.Out);
    EXPECT_EQ (Json["capsule_header"]["flag_names"], nlohmann::json ({ "PersistAcrossReset", "InitiateReset" })) << Name;
    EXPECT_EQ (Json["authentication"]["monotonic_count"], 9) << Name;
    EXPECT_EQ (Json["cabinet"]["release"]["version"], std::to_string (PackageTargetVersion ())) << Name;
  }
}

struct BadCabinet {
  const char  *Name;
  const char  *Arguments;   ///< after "touchfw cabinet"; {pkg}, {ver}, {above}, {signing}, {root}, {oroot},
                            ///< {forced} (a capsule of {above}, made with --force), {good} (one of {ver}),
                            ///< {undated} (a package whose date line is no date), {out}
  const char  *Says;        ///< with the same names
};

void
PrintTo (const BadCabinet &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class BadCabinetTest : public ::testing::TestWithParam<BadCabinet> {};

TEST_P (BadCabinetTest, IsRefusedInOneLineAndNothingIsWritten) {
  const BadCabinet   &Case = GetParam ();
  const CapsuleKeys  &Keys = TestCapsuleKeys ();
  ASSERT_TRUE (Keys.Made) << Keys.Output;
  TempDir            Dir;
  TempDir            Inputs;
  const std::string  Package = ReadText (kReferencePackage);
  // The date line (the second) of the same length, and no date.
  const std::size_t  DateLine = Package.find ('\n') + 1;
  WriteText (Inputs.Path / "undated.pkg", Package.substr (0, DateLine) + "tomorrow" + Package.substr (Package.find ('\r', DateLine)));
  const auto  Fill = [&](const char *Text) {
    return fmt::format (
      fmt::runtime (Text), fmt::arg ("pkg", kReferencePackage), fmt::arg ("ver", fmt::format ("0x{:08X}", PackageTargetVersion ())),
      fmt::arg ("above", fmt::format ("0x{:08X}", PackageTargetVersion () + 1)), fmt::arg ("signing", Keys.Signing ()),
      fmt::arg ("root", Keys.RootCert ()), fmt::arg ("oroot", Keys.OtherRootCert ()),
      fmt::arg ("forced", (Inputs.Path / "forced.cap").string ()), fmt::arg ("good", (Inputs.Path / "good.cap").string ()),
      fmt::arg ("undated", (Inputs.Path / "undated.pkg").string ()), fmt::arg ("out", (Dir.Path / "c.cab").string ()));
  };
  for (const auto &[Name, Version, More] : { std::tuple { "forced", PackageTargetVersion () + 1, "--force" },
                                             std::tuple { "good", PackageTargetVersion (), "" } })
  {
    if (std::string (Case.Arguments).find (fmt::format ("{{{}}}", Name)) == std::string::npos) {
      continue;
    }

    const Outcome  Made = Tool (fmt::format ("capsule {} --fw-version 0x{:08X} --lowest-supported 0 {} {} -o {}", kReferencePackage,
                                             Version, Keys.Signing (), More, (Inputs.Path / (std::string (Name) + ".cap")).string ()));
    ASSERT_EQ (Made.Exit, 0) << Made.Err;
  }

  const Outcome  Result = Tool ("cabinet " + Fill (Case.Arguments), "TMPDIR=" + Dir.Path.string ());
  EXPECT_EQ (Result.Exit, 2) << Result.Err;
  EXPECT_NE (Result.Err.find (Fill (Case.Says)), std::string::npos) << Result.Err;
  EXPECT_LE (Lines (Result.Err), 2u) << Result.Err;   // CLI11 adds its pointer to --help
  EXPECT_EQ (Result.Out, "");
  EXPECT_TRUE (fs::is_empty (Dir.Path)) << "left behind: " << fs::directory_iterator (Dir.Path)->path ();
}

INSTANTIATE_TEST_SUITE_P (
  Cabinet,
  BadCabinetTest,
  ::testing::Values (
    BadCabinet { "VersionNotTheTarget", "{pkg} --fw-version {above} --lowest-supported 0 {signing} -o {out}",
                 "--fw-version {above} differs from the package's target version {ver}, the version the controller reports after it: "
                 "no capsule made; --force wraps it anyway" },
    BadCabinet { "ForcedCapsuleWithoutForce", "--capsule {forced} --root-cert {root} -o {out}",
                 "the capsule's version {above} differs from the package's target version {ver}, the version the controller reports "
                 "after it: no cabinet made; --force wraps it anyway" },
    BadCabinet { "CapsuleOfAnotherRoot", "--capsule {good} --root-cert {oroot} -o {out}",
                 "{good}: the signature does not verify with {oroot}" },
    BadCabinet { "CapsuleThatIsAPackage", "--capsule {pkg} --root-cert {root} -o {out}", "--capsule {pkg}: not an FMP capsule" },
    BadCabinet { "CapsuleAndVersion", "--capsule {good} --fw-version {ver} --root-cert {root} -o {out}", "--fw-version excludes --capsule" },
    BadCabinet { "CapsuleAndPackage", "{pkg} --capsule {good} --root-cert {root} -o {out}", "PACKAGE excludes --capsule" },
    BadCabinet { "NeitherPackageNorCapsule", "--root-cert {root} -o {out}",
                 "a PACKAGE to make the capsule of, or --capsule FILE.cap, is required" },
    BadCabinet { "PackageWithoutVersion", "{pkg} --lowest-supported 0 {signing} -o {out}", "--fw-version is required to make a capsule" },
    BadCabinet { "PackageWithoutSigner", "{pkg} --fw-version {ver} --lowest-supported 0 --root-cert {root} -o {out}",
                 "--signer-key is required to make a capsule" },
    BadCabinet { "IdOfTwoParts", "--capsule {good} --root-cert {root} -o {out} --id example.touch", "--id 'example.touch': not a reverse-DNS" },
    BadCabinet { "IdWithASpace", "--capsule {good} --root-cert {root} -o {out} --id 'com.example.touch pad'", "--id 'com.example.touch pad'" },
    BadCabinet { "IdPartStartingWithADigit", "--capsule {good} --root-cert {root} -o {out} --id com.example.7touch", "--id 'com.example.7touch'" },
    BadCabinet { "IdWithAnEmptyPart", "--capsule {good} --root-cert {root} -o {out} --id com..example.touch", "--id 'com..example.touch'" },
    BadCabinet { "NameWithAControlCharacter", "--capsule {good} --root-cert {root} -o {out} --name \"$(printf 'Touch\\001')\"",
                 "--name 'Touch\\x01': a control character (0x01), which XML cannot carry" },
    BadCabinet { "SummaryNotUtf8", "--capsule {good} --root-cert {root} -o {out} --summary \"$(printf 'Touch \\377')\"",
                 "--summary 'Touch \\xFF': not UTF-8 text" },
    BadCabinet { "DeveloperNameEmpty", "--capsule {good} --root-cert {root} -o {out} --developer-name ''", "--developer-name '': empty" },
    BadCabinet { "ReleaseDateNotInTheCalendar", "--capsule {good} --root-cert {root} -o {out} --release-date 2023-02-29",
                 "--release-date '2023-02-29': not a calendar date of the form YYYY-MM-DD" },
    BadCabinet { "ReleaseDateCompact", "--capsule {good} --root-cert {root} -o {out} --release-date 20240611", "--release-date '20240611'" },
    BadCabinet { "PackageDateNotADate", "{undated} --fw-version {ver} --lowest-supported 0 {signing} -o {out}",
                 "the package's date 'tomorrow' is not a calendar date of the form YYYYMMDD" }
  ),
  [](const ::testing::TestParamInfo<BadCabinet> &Info) { return std::string (Info.param.Name); }
);

/// Inspect of a cabinet: its metainfo, then its capsule exactly as inspect
/// shows the capsule file.
TEST (CabinetInspectTest, ACabinetReadsAsItsMetainfoAndThenItsCapsule) {
  const Reference  &Good = ReferenceCabinet ();
  ASSERT_FALSE (Good.Cabinet.empty ()) << TestCapsuleKeys ().Output;
  TempDir          Dir;
  WriteText (Dir.Path / "r.cab", Good.Cabinet);
  WriteText (Dir.Path / "r.cap", Good.Inside.at ("firmware.cap"));

  const std::string  Root    = " --trusted-cert " + TestCapsuleKeys ().RootCert () + " ";
  const Outcome      Cabinet = Tool ("inspect --json" + Root + (Dir.Path / "r.cab").string ());
  const Outcome      Capsule = Tool ("inspect --json" + Root + (Dir.Path / "r.cap").string ());
  ASSERT_EQ (Cabinet.Exit, 0) << Cabinet.Err;
  ASSERT_EQ (Capsule.Exit, 0) << Capsule.Err;
  nlohmann::json        Json = nlohmann::json::parse (Cabinet.Out);
  const nlohmann::json  Alone = nlohmann::json::parse (Capsule.Out);
  for (const auto &[Key, Value] : Alone.items ()) {
    if ((Key != "file") && (Key != "kind")) {
      EXPECT_EQ (Json[Key], Value) << Key;
    }
  }

  EXPECT_EQ (Json["kind"], "cabinet");
  EXPECT_EQ (Json["file"], (Dir.Path / "r.cab").string ());
  const nlohmann::json  &Read = Json["cabinet"];
  EXPECT_EQ (Read["files"], nlohmann::json::parse (fmt::format (R"([{{"name": "firmware.cap", "size": {}}},
                                                                    {{"name": "firmware.metainfo.xml", "size": {}}}])",
                                                                Good.Inside.at ("firmware.cap").size (),
                                                                Good.Inside.at ("firmware.metainfo.xml").size ())));
  EXPECT_EQ (Read["guids"], nlohmann::json ({ DeclaredImageTypeId () }));
  EXPECT_EQ (Read["release"]["version"], std::to_string (PackageTargetVersion ()));
  EXPECT_EQ (Read["release"]["version_format"], "number");
  EXPECT_EQ (Read["release"]["version_number"], PackageTargetVersion ());
  EXPECT_EQ (Read["protocol"], "org.uefi.capsule");
  EXPECT_EQ (Read["problems"], nlohmann::json::array ());
  EXPECT_EQ (Read["checksums"].size (), 2u);
  for (const auto &Checksum : Read["checksums"]) {
    EXPECT_EQ (Checksum["matches"], true) << Checksum;
  }

  // In words: the metainfo's lines, then the capsule's as for the file, under
  // the cabinet's name.
  const Outcome  Words = Tool ("inspect" + Root + (Dir.Path / "r.cab").string ());
  const Outcome  File  = Tool ("inspect" + Root + (Dir.Path / "r.cap").string ());
  ASSERT_EQ (Words.Exit, 0) << Words.Err;
  const std::string  CapsulePart = Words.Out.substr (Words.Out.find ((Dir.Path / "r.cab").string () + ":firmware.cap: "));
  std::string        Renamed     = File.Out;
  for (std::size_t At = Renamed.find ((Dir.Path / "r.cap").string ()); At != std::string::npos;
       At = Renamed.find ((Dir.Path / "r.cap").string (), At + 1))
  {
    Renamed.replace (At, (Dir.Path / "r.cap").string ().size (), (Dir.Path / "r.cab").string () + ":firmware.cap");
  }

  EXPECT_EQ (CapsulePart, Renamed);
  EXPECT_NE (Words.Out.find ("release: version " + std::to_string (PackageTargetVersion ()) + ", number format: "
                             + fmt::format ("0x{:08X}", PackageTargetVersion ())), std::string::npos) << Words.Out;
}

/// A cabinet unpacked, changed and packed again by Debian's gcab.
struct Tampering {
  const char                                                *Name;
  std::function<void (Files &, std::vector<std::string> &)>  Change;   ///< the files and the order they are packed in
  int                                                       Exit;     ///< 0 agrees, 1 disagrees with the capsule, 2 broken
  std::string                                               Says;     ///< for 1 and 2: in the one line on stderr
};

void
Replace (std::string &Text, const std::string &From, const std::string &To)
{
  const std::size_t  At = Text.find (From);
  ASSERT_NE (At, std::string::npos) << From;
  Text.replace (At, From.size (), To);
}

/// The metainfo's release version and version format replaced.
std::function<void (Files &, std::vector<std::string> &)>
Declare (const std::string &Format, const std::string &Version)
{
  return [=](Files &Contents, std::vector<std::string> &) {
    std::string  &Xml = Contents["firmware.metainfo.xml"];
    Replace (Xml, "version=\"" + std::to_string (PackageTargetVersion ()) + "\"", "version=\"" + Version + "\"");
    if (Format.empty ()) {
      Replace (Xml, "<value key=\"LVFS::VersionFormat\">number</value>", "");
    } else {
      Replace (Xml, ">number<", ">" + Format + "<");
    }
  };
}

std::function<void (Files &, std::vector<std::string> &)>
InMetainfo (const std::string &From, const std::string &To)
{
  return [=](Files &Contents, std::vector<std::string> &) { Replace (Contents["firmware.metainfo.xml"], From, To); };
}

TEST (CabinetInspectTest, TheMetainfoIsHeldToTheCapsuleAndABrokenOneIsOneLine) {
  const Reference  &Good = ReferenceCabinet ();
  ASSERT_FALSE (Good.Cabinet.empty ()) << TestCapsuleKeys ().Output;
  const std::uint32_t  V    = PackageTargetVersion ();
  const std::string    Sha1 = DigestBy ("sha1sum", Good.Inside.at ("firmware.cap"));
  TempDir              Dir;

  const Tampering  Cases[] = {
    // The same 32-bit version in every format fwupd converts one to.
    { "AsPacked", [](Files &, std::vector<std::string> &) {}, 0, "" },
    { "Triplet", Declare ("triplet", fmt::format ("{}.{}.{}", V >> 24, (V >> 16) & 0xFF, V & 0xFFFF)), 0, "" },
    { "Pair", Declare ("pair", fmt::format ("{}.{}", V >> 16, V & 0xFFFF)), 0, "" },
    { "Quad", Declare ("quad", Quad (V)), 0, "" },
    { "Number", Declare ("number", fmt::format ("{}", V)), 0, "" },
    { "Hex", Declare ("hex", fmt::format ("0x{:08x}", V)), 0, "" },
    { "NoFormatAndANumber", Declare ("", fmt::format ("{}", V)), 0, "" },
    // Disagreeing with the capsule.
    { "VersionOneAbove", Declare ("quad", Quad (V + 1)), 1,
      fmt::format ("the release's version {} (0x{:08X}) is not the capsule's version 0x{:08X}", Quad (V + 1), V + 1, V) },
    { "QuadReadAsTriplet", Declare ("triplet", fmt::format ("{}.{}.{}", V >> 24, (V >> 16) & 0xFF, V & 0xFF)), 1,
      "is not the capsule's version" },
    { "Sha1Changed", InMetainfo (Sha1, std::string (Sha1.rbegin (), Sha1.rend ())), 1,
      "the sha1 of firmware.cap is " + Sha1 },
    { "CapsuleByteChanged", [](Files &Contents, std::vector<std::string> &) { Contents["firmware.cap"].back () ^= 1; }, 1,
      "the sha1 of firmware.cap is" },
    { "AnotherDevice", InMetainfo (DeclaredImageTypeId (), "0123abcd-4567-89ef-0123-456789abcdef"), 1,
      "the capsule's image type " + DeclaredImageTypeId () + " is not a device the metainfo provides" },
    // Broken.
    { "NoFormatAndAQuad", Declare ("", Quad (V)), 2, "is not a 32-bit version in the number format" },
    { "QuadPartOver255", Declare ("quad", fmt::format ("{}.{}.{}.256", V >> 24, (V >> 16) & 0xFF, (V >> 8) & 0xFF)), 2,
      "is not a 32-bit version in the quad format" },
    { "UnknownFormat", Declare ("bcd", Quad (V)), 2, "version format 'bcd': one of quad, triplet, pair, number, hex" },
    { "NotXml", InMetainfo ("</component>", "</componen>"), 2, "firmware.metainfo.xml: not XML: line" },
    { "EntitiesDeclared", InMetainfo ("<component ", "<!DOCTYPE component [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                                                   "<component "), 2, "a <!DOCTYPE> declaration" },
    { "NotAComponent", InMetainfo ("<component type=\"firmware\">", "<component type=\"desktop\">"), 2, "fwupd takes type=\"firmware\"" },
    { "TwoReleases", InMetainfo ("</releases>", "<release version=\"1.2.3.4\"/></releases>"), 2, "2 <release> elements" },
    { "NoDevice", InMetainfo ("type=\"flashed\"", "type=\"runtime\""), 2, "no device GUID" },
    { "ChecksumsOfAnotherFile", InMetainfo ("filename=\"firmware.cap\"", "filename=\"other.cap\""), 2,
      "the release's checksums name 'other.cap' and 'firmware.cap'" },
    { "NoMetainfo", [](Files &, std::vector<std::string> &Order) { Order = { "firmware.cap" }; }, 2, "0 metainfo files" },
    { "TwoMetainfos", [](Files &Contents, std::vector<std::string> &Order) {
        Contents["second.metainfo.xml"] = Contents["firmware.metainfo.xml"];
        Order.push_back ("second.metainfo.xml");
      }, 2, "2 metainfo files" },
    { "NoCapsule", [](Files &, std::vector<std::string> &Order) { Order = { "firmware.metainfo.xml" }; }, 2,
      "the metainfo's checksums name 'firmware.cap', which the cabinet does not hold" },
    { "PackageInPlaceOfTheCapsule", [](Files &Contents, std::vector<std::string> &) {
        Contents["firmware.cap"] = ReadText (kReferencePackage);
      }, 2, "firmware.cap: not an FMP capsule" },
  };

  for (const Tampering &Case : Cases) {
    SCOPED_TRACE (Case.Name);
    Files                     Contents = Good.Inside;
    std::vector<std::string>  Order    = { "firmware.cap", "firmware.metainfo.xml" };
    Case.Change (Contents, Order);
    const fs::path  Path = Dir.Path / (std::string (Case.Name) + ".cab");
    Pack (Path, Contents, Order);

    const Outcome  Result = Tool ("inspect --json " + Path.string ());
    EXPECT_EQ (Result.Exit, Case.Exit) << Result.Err;
    if (Case.Exit == 0) {
      EXPECT_EQ (Result.Err, "");
      EXPECT_EQ (nlohmann::json::parse (Result.Out)["cabinet"]["release"]["version_number"], V);
      continue;
    }

    EXPECT_EQ (Lines (Result.Err), 1u) << Result.Err;
    EXPECT_EQ (Result.Err.rfind ("touchfw: " + Path.string () + ":", 0), 0u) << Result.Err;
    EXPECT_NE (Result.Err.find (Case.Says), std::string::npos) << Result.Err;
    if (Case.Exit == 2) {
      EXPECT_EQ (Result.Out, "") << "a broken cabinet shows nothing of itself";
    } else {
      EXPECT_NE (nlohmann::json::parse (Result.Out)["cabinet"]["problems"].size (), 0u);
    }
  }
}

TEST (CabinetInspectTest, ACabinetCutShortOrNotACabinetIsOneLine) {
  const Reference  &Good = ReferenceCabinet ();
  ASSERT_FALSE (Good.Cabinet.empty ()) << TestCapsuleKeys ().Output;
  TempDir          Dir;

  for (std::size_t Cut : { std::size_t (4), std::size_t (36), std::size_t (100), Good.Cabinet.size () / 2, Good.Cabinet.size () - 1 }) {
    SCOPED_TRACE (Cut);
    const fs::path  Path = Dir.Path / fmt::format ("cut-{}.cab", Cut);
    WriteText (Path, Good.Cabinet.substr (0, Cut));
    const Outcome  Result = Tool ("inspect " + Path.string ());
    EXPECT_EQ (Result.Exit, 2) << Result.Err;
    EXPECT_EQ (Lines (Result.Err), 1u) << Result.Err;
    EXPECT_EQ (Result.Err.rfind ("touchfw: " + Path.string () + ": not a cabinet libgcab can read: ", 0), 0u) << Result.Err;
    EXPECT_EQ (Result.Out, "");
  }

  // A file claiming 512 MiB (cbFile, the first field of the first file
  // entry, which the header's coffFiles at byte 16 points to): refused before
  // anything is unpacked.
  std::string        Claiming = Good.Cabinet;
  const std::size_t  Entry    = (unsigned char)Claiming[16] | ((unsigned char)Claiming[17] << 8);
  Claiming.replace (Entry, 4, std::string ("\x00\x00\x00\x20", 4));
  WriteText (Dir.Path / "claiming.cab", Claiming);
  const Outcome  Large = Tool ("inspect " + (Dir.Path / "claiming.cab").string ());
  EXPECT_EQ (Large.Exit, 2);
  EXPECT_EQ (Lines (Large.Err), 1u) << Large.Err;
  EXPECT_NE (Large.Err.find ("claiming.cab: its files claim"), std::string::npos) << Large.Err;

  // Other commands name the cabinet for what it is.
  WriteText (Dir.Path / "r.cab", Good.Cabinet);
  for (const char *Command : { "check", "simulate" }) {
    const Outcome  Result = Tool (std::string (Command) + " " + (Dir.Path / "r.cab").string ());
    EXPECT_EQ (Result.Exit, 2) << Command;
    EXPECT_EQ (Result.Err, "touchfw: " + (Dir.Path / "r.cab").string () + ": a cabinet, not a package or a capsule: touchfw "
                                                                        "inspect reads a cabinet and the capsule in it\n");
  }
}

//
// fwupd reading the cabinet, through fwupdtool and its test hooks, its
// state, configuration, cache and locks in a temporary directory.
//
class Fwupd {
public:
  /// With EsrtVersion, an ESRT of one device-firmware entry of the driver's
  /// image type at that version; with Remote, a directory remote serving
  /// that cabinet.
  Fwupd (std::optional<std::uint32_t> EsrtVersion, const std::string &Remote = "")
  {
    for (const char *Name : { "var", "etc/fwupd/remotes.d", "cache", "run", "lock", "esp/EFI", "dmi", "sys/efi", "efiapp" }) {
      fs::create_directories (mDir.Path / Name);
    }

    // The EFI helper fwupd copies to the ESP when it stages a capsule for the
    // next boot: a stand-in, as nothing boots here.
    WriteText (mDir.Path / "efiapp/fwupdx64.efi", "MZ");

    // What DMI says of the machine, and an ESP: without them, fwupd lists
    // the entry but no release for it.
    WriteText (mDir.Path / "dmi/bios_vendor", "Test\n");
    WriteText (mDir.Path / "dmi/sys_vendor", "Test\n");
    WriteText (mDir.Path / "dmi/product_name", "Board\n");
    if (EsrtVersion) {
      const fs::path  Entry = mDir.Path / "sys/efi/esrt/entries/entry0";
      fs::create_directories (Entry);
      for (const auto &[Name, Value] : std::vector<std::pair<std::string, std::string>> {
             { "fw_class", DeclaredImageTypeId () }, { "fw_type", "2" }, { "fw_version", std::to_string (*EsrtVersion) },
             { "lowest_supported_fw_version", "0" }, { "capsule_flags", "0x0" }, { "last_attempt_version", "0" },
             { "last_attempt_status", "0" } })
      {
        WriteText (Entry / Name, Value + "\n");
      }

      for (const char *Name : { "fw_resource_count", "fw_resource_count_max", "fw_resource_version" }) {
        WriteText (mDir.Path / "sys/efi/esrt" / Name, "1\n");
      }

      WriteText (mDir.Path / "sys/efi/fw_platform_size", "64\n");
    }

    if (!Remote.empty ()) {
      fs::create_directories (mDir.Path / "remote");
      WriteText (mDir.Path / "remote/touch.cab", Remote);
      WriteText (mDir.Path / "etc/fwupd/remotes.d/touch.conf",
                 "[fwupd Remote]\nEnabled=true\nTitle=Touch test\nMetadataURI=file://" + (mDir.Path / "remote").string () + "\n");
    }

    mEnvironment = "env";
    for (const auto &[Name, Value] : std::vector<std::pair<std::string, std::string>> {
           { "FWUPD_LOCALSTATEDIR", "var" }, { "FWUPD_SYSCONFDIR", "etc" }, { "XDG_CACHE_HOME", "cache" }, { "FWUPD_RUNDIR", "run" },
           { "FWUPD_LOCKDIR", "lock" }, { "FWUPD_SYSFSFWDIR", "sys" }, { "FWUPD_SYSFSDMIDIR", "dmi" }, { "FWUPD_UEFI_ESP_PATH", "esp" },
           { "FWUPD_EFIAPPDIR", "efiapp" } })
    {
      mEnvironment += " " + Name + "=" + ShellQuote ((mDir.Path / Value).string ());
    }

    mEnvironment += EsrtVersion ? " FWUPD_EFIVARS=dummy FWUPD_UEFI_TEST=1" : " FWUPD_EFIVARS=dummy";
  }

  /// fwupdtool's standard output; its progress and messages (standard error)
  /// apart. A minute at most.
  ShellResult Run (const std::string &Arguments) const
  {
    return RunShell (mEnvironment + " timeout 60 fwupdtool --plugins uefi-capsule " + Arguments + " 2>" +
                     (mDir.Path / "stderr").string ());
  }

  std::string Messages () const { return ReadText ((mDir.Path / "stderr").string ()); }
  const fs::path &Path () const { return mDir.Path; }

private:
  TempDir      mDir;
  std::string  mEnvironment;
};

TEST (FwupdTest, GetDetailsShowsTheDeviceGuidAndTheVersionTheControllerReportsAfterThePackage) {
  const Reference  &Good = ReferenceCabinet ();
  ASSERT_FALSE (Good.Cabinet.empty ()) << TestCapsuleKeys ().Output;
  const Fwupd      Sandbox (std::nullopt);
  WriteText (Sandbox.Path () / "touch.cab", Good.Cabinet);

  const ShellResult  Details = Sandbox.Run ("get-details " + (Sandbox.Path () / "touch.cab").string ());
  ASSERT_EQ (Details.Exit, 0) << Details.Output << Sandbox.Messages ();
  const std::regex  Guid (R"(GUID:\s+(\S+))");
  const std::regex  Version (R"(New version:\s+(\S+))");
  std::smatch       Match;
  ASSERT_TRUE (std::regex_search (Details.Output, Match, Guid)) << Details.Output;
  EXPECT_EQ (Match[1].str (), DeclaredImageTypeId ());
  ASSERT_TRUE (std::regex_search (Details.Output, Match, Version)) << Details.Output;
  // The version fwupd shows is the package's target version, as the number
  // an ESRT entry's version is.
  EXPECT_EQ (Match[1].str (), std::to_string (PackageTargetVersion ()));
  EXPECT_EQ (Details.Output.find ("Not compatible"), std::string::npos) << "fwupd here is older than the metainfo requires:\n"
                                                                        << Details.Output;
}

/// fwupd reads the ESRT entry's version as a plain number, and gives it the
/// format the metadata it holds for the device declares: with the cabinet
/// served from a remote, the entry's 32-bit version stays a number and is
/// compared with the release's as its four bytes compare.
struct Comparison {
  const char    *Name;
  std::int64_t  FromTarget;   ///< the ESRT entry's version, from the package's target version
  const char    *Flag;        ///< the release's flag fwupd sets: "is-upgrade", "is-downgrade", or "" (neither: equal)
};

void
PrintTo (const Comparison &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

/// Whether a JSON array holds Value.
bool
Holds (const nlohmann::json &Array, const std::string &Value)
{
  return std::find (Array.begin (), Array.end (), Value) != Array.end ();
}

class FwupdComparisonTest : public ::testing::TestWithParam<Comparison> {};

TEST_P (FwupdComparisonTest, TheEsrtEntryAndTheReleaseCompareAsTheirVersionsDo) {
  const Comparison  &Case = GetParam ();
  const Reference   &Good = ReferenceCabinet ();
  ASSERT_FALSE (Good.Cabinet.empty ()) << TestCapsuleKeys ().Output;
  const std::uint32_t  Entry = (std::uint32_t)(PackageTargetVersion () + Case.FromTarget);
  const Fwupd          Sandbox (Entry, Good.Cabinet);

  const ShellResult  Devices = Sandbox.Run ("get-devices --json");
  ASSERT_EQ (Devices.Exit, 0) << Devices.Output << Sandbox.Messages ();
  const nlohmann::json  Json = nlohmann::json::parse (Devices.Output, nullptr, false);
  ASSERT_FALSE (Json.is_discarded ()) << Devices.Output;
  const nlohmann::json  *Device = nullptr;
  for (const auto &Each : Json["Devices"]) {
    if (Holds (Each.value ("Guid", nlohmann::json::array ()), DeclaredImageTypeId ())) {
      Device = &Each;
    }
  }

  ASSERT_NE (Device, nullptr) << "no device of the driver's GUID: " << Devices.Output;
  EXPECT_EQ ((*Device)["VersionRaw"], Entry);
  EXPECT_EQ ((*Device)["VersionFormat"], "number");
  EXPECT_EQ ((*Device)["Version"], std::to_string (Entry));
  EXPECT_FALSE (Device->contains ("UpdateError")) << (*Device)["UpdateError"];
  ASSERT_EQ ((*Device)["Releases"].size (), 1u) << *Device;
  const nlohmann::json  &Release = (*Device)["Releases"][0];
  EXPECT_EQ (Release["Version"], std::to_string (PackageTargetVersion ()));
  EXPECT_EQ (Release["Protocol"], "org.uefi.capsule");
  const nlohmann::json  Flags = Release.value ("Flags", nlohmann::json::array ());
  for (const char *Flag : { "is-upgrade", "is-downgrade" }) {
    EXPECT_EQ (Holds (Flags, Flag), Flag == std::string (Case.Flag)) << Flag << " in " << Flags;
  }

  if (*Case.Flag == '\0') {
    EXPECT_EQ ((*Device)["Version"], Release["Version"]);
  }
}

INSTANTIATE_TEST_SUITE_P (
  Fwupd,
  FwupdComparisonTest,
  ::testing::Values (
    Comparison { "TheTargetVersion", 0, "" },
    Comparison { "OneConfigurationStepBelow", -1, "is-upgrade" },
    // A byte of ten where the release has three: compared as numbers, not text.
    Comparison { "TheThirdByteOfTen", 0x0700, "is-downgrade" },
    Comparison { "AnOlderFirmwareBuild", -0x00010000, "is-upgrade" }
  ),
  [](const ::testing::TestParamInfo<Comparison> &Info) { return std::string (Info.param.Name); }
);

/// fwupdtool install of the cabinet from its file, as a user installs it,
/// on a device whose ESRT entry is below, at or above the release: fwupd
/// takes the release where it is newer, or where asked to, and stages the
/// capsule in the cabinet byte for byte; otherwise it says why, exit 1, and
/// stages nothing.
struct Install {
  const char    *Name;
  std::int64_t  FromTarget;   ///< the ESRT entry's version, from the package's target version
  const char    *Options;
  const char    *Refusal;     ///< null: installed
};

void
PrintTo (const Install &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class FwupdInstallTest : public ::testing::TestWithParam<Install> {};

TEST_P (FwupdInstallTest, TheCabinetInstallsFromItsFileWhereTheReleaseIsNewerOrAskedFor) {
  const Install    &Case = GetParam ();
  const Reference  &Good = ReferenceCabinet ();
  ASSERT_FALSE (Good.Cabinet.empty ()) << TestCapsuleKeys ().Output;
  const std::uint32_t  Entry = (std::uint32_t)(PackageTargetVersion () + Case.FromTarget);
  const Fwupd          Sandbox (Entry);
  WriteText (Sandbox.Path () / "touch.cab", Good.Cabinet);

  const ShellResult  Result = Sandbox.Run (std::string ("install ") + Case.Options + " " + (Sandbox.Path () / "touch.cab").string ());
  std::vector<fs::path>  Staged;
  for (const auto &Each : fs::recursive_directory_iterator (Sandbox.Path () / "esp")) {
    if (Each.path ().extension () == ".cap") {
      Staged.push_back (Each.path ());
    }
  }

  if (Case.Refusal == nullptr) {
    ASSERT_EQ (Result.Exit, 0) << Result.Output << Sandbox.Messages ();
    ASSERT_EQ (Staged.size (), 1u);
    EXPECT_EQ (Staged.front ().filename (), "fwupd-" + DeclaredImageTypeId () + ".cap");
    EXPECT_TRUE (ReadText (Staged.front ().string ()) == Good.Inside.at ("firmware.cap")) << "the staged capsule is not the cabinet's";
  } else {
    EXPECT_EQ (Result.Exit, 1) << Result.Output << Sandbox.Messages ();
    // Where fwupdtool says it depends on its output being a terminal.
    const std::string  Said = Result.Output + Sandbox.Messages ();
    EXPECT_NE (Said.find (Case.Refusal), std::string::npos) << Said;
    EXPECT_TRUE (Staged.empty ()) << Staged.front ();
  }
}

INSTANTIATE_TEST_SUITE_P (
  Fwupd,
  FwupdInstallTest,
  ::testing::Values (
    Install { "OneConfigurationStepBelow", -1, "", nullptr },
    Install { "AnOlderFirmware", -0x01000000, "", nullptr },
    Install { "AtTheTarget", 0, "", "Specified firmware is already installed" },
    Install { "AtTheTargetReinstalled", 0, "--allow-reinstall", nullptr },
    // A byte of ten where the release has three: above, compared as numbers.
    Install { "TheThirdByteOfTen", 0x0700, "", "Specified firmware is older than installed" },
    Install { "TheThirdByteOfTenAllowedOlder", 0x0700, "--allow-older", nullptr }
  ),
  [](const ::testing::TestParamInfo<Install> &Info) { return std::string (Info.param.Name); }
);

/// The README's way to try a cabinet without a machine to flash: the
/// sandbox script installs it from its file on an ESRT below the release.
TEST (FwupdSandboxTest, InstallsTheCabinetOnAMadeUpEsrtBelowTheRelease) {
  const Reference  &Good = ReferenceCabinet ();
  ASSERT_FALSE (Good.Cabinet.empty ()) << TestCapsuleKeys ().Output;
  TempDir  Dir;
  WriteText (Dir.Path / "touch.cab", Good.Cabinet);

  const ShellResult  Result = RunShell (std::string (TOUCH_SOURCE_DIR "/scripts/fwupd-sandbox.sh --esrt-version 0x20AC0301 --keep ") +
                                        ShellQuote ((Dir.Path / "box").string ()) + " install " +
                                        ShellQuote ((Dir.Path / "touch.cab").string ()) + " 2>&1");
  ASSERT_EQ (Result.Exit, 0) << Result.Output;
  const fs::path  Staged = Dir.Path / "box/esp/EFI/debian/fw" / ("fwupd-" + DeclaredImageTypeId () + ".cap");
  ASSERT_TRUE (fs::exists (Staged)) << Result.Output;
  EXPECT_TRUE (ReadText (Staged.string ()) == Good.Inside.at ("firmware.cap"));

  const ShellResult  Wrong = RunShell (std::string (TOUCH_SOURCE_DIR "/scripts/fwupd-sandbox.sh --esrt-version 0x100000000 "
                                                    "get-devices 2>&1"));
  EXPECT_EQ (Wrong.Exit, 2);
  EXPECT_EQ (Wrong.Output, "fwupd-sandbox: --esrt-version 0x100000000: not a 32-bit version\n");
}

}  // namespace

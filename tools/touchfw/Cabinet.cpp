// touchfw cabinet PACKAGE [the options of touchfw capsule] -o FILE.cab
// touchfw cabinet --capsule FILE.cap --root-cert ROOT -o FILE.cab
//   [--id ID] [--name NAME] [--summary TEXT] [--description TEXT]
//   [--developer-name NAME] [--project-license LICENSE] [--release-date DATE]
//
// The capsule, as touchfw capsule makes it (or one it made), and its
// metainfo in a Microsoft cabinet, as fwupd installs it and firmware
// distribution services take it: the device's GUID, the release's version
// as the 32-bit number the controller reports and the capsule's FMP payload
// header carries, the capsule's checksums, the UEFI capsule update protocol
// and the oldest fwupd that reads all of it.

#include "CabinetFormat.h"
#include "CapsuleMaking.h"
#include "EsrtRecord.h"
#include "Files.h"
#include "Quote.h"
#include "Registration.h"
#include "UpdaterView.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

using namespace touchfw;

namespace {

/// The names of the two files in the cabinet.
constexpr const char  *kCapsuleName  = "firmware.cap";
constexpr const char  *kMetainfoName = "firmware.metainfo.xml";

/// How fwupd is to read the release's version: the 32-bit number itself
/// (548209412 for 0x20AD0304). fwupd gives a device it finds in the ESRT the
/// number format, and installing a cabinet from a file it refuses a release
/// of another format ("Firmware version formats were different"); served
/// from a remote, the metadata's format becomes the device's. In the number
/// format both ways agree, and they compare as the controller's four bytes
/// (firmware, build, configuration high and low) compare, the most
/// significant first.
constexpr const char  *kVersionFormat = "number";
constexpr const char  *kProtocol      = "org.uefi.capsule";

/// The oldest fwupd that reads what the metainfo relies on, by the symbol
/// versions of libfwupd's own API for each: a version format named by the
/// metadata (1.2.9), the update protocol of a release (1.2.2), and a
/// device's raw 32-bit version, which an ESRT entry's version is and which
/// fwupd shows again in the metadata's format (1.3.6).
constexpr const char  *kMinimumFwupd = "1.3.6";

struct CabinetOptions {
  CapsuleOptions  Capsule;
  std::string     CapsuleFile;
  std::string     Output;
  std::string     Id            = "com.example.TouchController.firmware";
  std::string     Name          = "Touch controller";
  std::string     Summary       = "Firmware, configuration and THQA blob of the touch controller";
  std::string     Description   = "The touch controller's firmware, configuration and THQA blob, applied by the platform's "
                                  "FMP driver from a signed UEFI capsule.";
  std::string     DeveloperName = "TouchUpdate";
  std::string     ProjectLicense = "proprietary";
  std::string     ReleaseDate;
};

/// A text option the metainfo carries.
void
RequireText (const char *Option, const std::string &Value)
{
  const std::string  Problem = TextProblem (Value);
  if (!Problem.empty ()) {
    throw CommandError { kExitUsage, fmt::format ("{} {}: {}", Option, Quoted (Value, 48), Problem) };
  }
}

/// A component id as AppStream names one: reverse DNS, at least three
/// parts of letters, digits, '_' and '-', none starting with a digit.
void
RequireComponentId (const std::string &Id)
{
  std::size_t  Parts = 0;
  bool         Good  = !Id.empty ();
  std::size_t  Start = 0;
  while (Good) {
    const std::size_t       End  = Id.find ('.', Start);
    const std::string_view  Part = std::string_view (Id).substr (Start, (End == std::string::npos) ? std::string::npos : End - Start);
    Good = !Part.empty () && !std::isdigit ((unsigned char)Part.front ())
           && std::all_of (Part.begin (), Part.end (), [](char C) { return std::isalnum ((unsigned char)C) || (C == '_') || (C == '-'); });
    Parts++;
    if (End == std::string::npos) {
      break;
    }

    Start = End + 1;
  }

  if (!Good || (Parts < 3)) {
    throw CommandError { kExitUsage, fmt::format ("--id {}: not a reverse-DNS component id (at least three parts, such as "
                                                  "com.example.TouchController.firmware, of letters, digits, '_' and '-', none "
                                                  "starting with a digit)", Quoted (Id, 64)) };
  }
}

/// A calendar date: YYYY-MM-DD, or YYYYMMDD when Compact; "" when not one.
std::string
CalendarDate (const std::string &Text, bool Compact)
{
  const std::size_t  Length = Compact ? 8 : 10;
  if (Text.size () != Length) {
    return "";
  }

  std::string  Digits;
  for (std::size_t Index = 0; Index < Length; Index++) {
    const bool  Dash = !Compact && ((Index == 4) || (Index == 7));
    if (Dash ? (Text[Index] != '-') : !std::isdigit ((unsigned char)Text[Index])) {
      return "";
    }

    if (!Dash) {
      Digits += Text[Index];
    }
  }

  const int  Year  = std::stoi (Digits.substr (0, 4));
  const int  Month = std::stoi (Digits.substr (4, 2));
  const int  Day   = std::stoi (Digits.substr (6, 2));
  const bool Leap  = ((Year % 4) == 0) && (((Year % 100) != 0) || ((Year % 400) == 0));
  const int  Days[] = { 31, Leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
  if ((Year < 1970) || (Month < 1) || (Month > 12) || (Day < 1) || (Day > Days[Month - 1])) {
    return "";
  }

  return Digits.substr (0, 4) + "-" + Digits.substr (4, 2) + "-" + Digits.substr (6, 2);
}

/// The package as the updater reads it; nothing read from a text larger
/// than the block (a package only --unchecked wraps).
UpdaterView
PackageView (const std::string &Text)
{
  return (Text.size () <= TOUCH_PACKAGE_TEXT_SIZE) ? ReadAsUpdater (Text) : UpdaterView ();
}

/// The release's date: --release-date, else the package's date line.
std::string
ReleaseDate (const CabinetOptions &Options, const UpdaterView &View)
{
  if (!Options.ReleaseDate.empty ()) {
    const std::string  Date = CalendarDate (Options.ReleaseDate, false);
    if (Date.empty ()) {
      throw CommandError { kExitUsage, fmt::format ("--release-date {}: not a calendar date of the form YYYY-MM-DD", Quoted (Options.ReleaseDate)) };
    }

    return Date;
  }

  const std::string  Line = View.Header.Date;
  const std::string  Date = CalendarDate (Line, true).empty () ? CalendarDate (Line, false) : CalendarDate (Line, true);
  if (Date.empty ()) {
    throw CommandError { kExitUsage, fmt::format ("the package's date {} is not a calendar date of the form YYYYMMDD, which the release "
                                                  "takes its date from: give --release-date YYYY-MM-DD", Quoted (Line, 32)) };
  }

  return Date;
}

/// The capsule --capsule names, checked as one touchfw capsule makes: its
/// package clean, its version the package's target, its signature verifying
/// with the root.
std::vector<std::uint8_t>
ReadMadeCapsule (const CabinetOptions &Options, CapsuleView &View)
{
  const std::vector<std::uint8_t>  Root  = ReadCertificate (Options.Capsule.RootCert);
  std::vector<std::uint8_t>        Bytes = ReadFileBytes (Options.CapsuleFile);
  if (!LooksLikeFmpCapsule (Bytes)) {
    throw CommandError { kExitUsage, fmt::format ("--capsule {}: not an FMP capsule (its first bytes are not the FMP capsule GUID)",
                                                  Options.CapsuleFile) };
  }

  View = ParseCapsule (Options.CapsuleFile, Bytes);
  if (!Options.Capsule.Unchecked) {
    RequireCleanPackage (Options.CapsuleFile, View.Text, "cabinet");
  }

  RequireTargetVersion ("the capsule's version", View.PayloadHeader.FwVersion, View.Text, Options.Capsule.Force, "cabinet");
  if (!Pkcs7Verifies (View.Authentication.Pkcs7, View.Authentication.SignedData, Root)) {
    throw CommandError { kExitUsage, fmt::format ("{}: the signature does not verify with {} ({}): a driver built with it "
                                                  "refuses the capsule; nothing written",
                                                  Options.CapsuleFile, Options.Capsule.RootCert, CertificateSubject (Root)) };
  }

  return Bytes;
}

/// What the metainfo's release says of the package: its sections and the
/// version the controller reports after it.
std::string
ReleaseText (const UpdaterView &View, std::uint32_t Version)
{
  std::vector<std::string>  Parts;
  if (View.FwFlag) {
    Parts.push_back ("firmware");
  }

  if (View.CfgFlag) {
    Parts.push_back ("configuration");
  }

  if (View.ThqaFlag) {
    Parts.push_back ("THQA blob");
  }

  std::string  Carried;
  for (std::size_t Index = 0; Index < Parts.size (); Index++) {
    Carried += ((Index == 0) ? "" : (Index + 1 == Parts.size ()) ? " and " : ", ") + Parts[Index];
  }

  return fmt::format ("The touch controller's {}; the controller reports version {} (0x{:08X}, {}) after it.",
                      Carried.empty () ? "package, with no section turned on" : Carried, Version, Version,
                      *VersionToText (Version, "quad"));
}

void
RunCabinet (const CabinetOptions &Options)
{
  RequireComponentId (Options.Id);
  for (const auto &[Option, Value] : { std::pair { "--name", &Options.Name }, std::pair { "--summary", &Options.Summary },
                                       std::pair { "--description", &Options.Description },
                                       std::pair { "--developer-name", &Options.DeveloperName },
                                       std::pair { "--project-license", &Options.ProjectLicense } })
  {
    RequireText (Option, *Value);
  }

  // The capsule, made here or given, and the release's date from its
  // package; the output opened before the capsule is made, so that an
  // output that cannot be written stops the command first.
  std::vector<std::uint8_t>  Bytes;
  CapsuleView                Capsule;
  std::optional<OutputFile>  Out;
  std::string                Source;
  std::string                Date;
  if (!Options.CapsuleFile.empty ()) {
    Bytes  = ReadMadeCapsule (Options, Capsule);
    Source = Options.CapsuleFile;
    Date   = ReleaseDate (Options, PackageView (Capsule.Text));
    Out.emplace (Options.Output);
  } else {
    const CapsulePlan  Plan = PlanCapsule (Options.Capsule);
    Date = ReleaseDate (Options, PackageView (Plan.Package.Text));
    Out.emplace (Options.Output);
    MadeCapsule  Made = MakeCapsule (Options.Capsule, Plan);
    Bytes   = std::move (Made.Bytes);
    Capsule = std::move (Made.View);
    Source  = "capsule of " + Options.Capsule.Package;
  }

  const UpdaterView    View    = PackageView (Capsule.Text);
  const std::uint32_t  Version = Capsule.PayloadHeader.FwVersion;
  Metainfo             Info;
  Info.Id              = Options.Id;
  Info.Name            = Options.Name;
  Info.Summary         = Options.Summary;
  Info.Description     = Options.Description;
  Info.Guids           = { esrt::FormatGuid (Capsule.Items[Capsule.Inspected].ImageTypeId) };
  Info.MetadataLicense = "CC0-1.0";
  Info.ProjectLicense  = Options.ProjectLicense;
  Info.DeveloperName   = Options.DeveloperName;
  Info.Version         = *VersionToText (Version, kVersionFormat);
  Info.Date            = Date;
  Info.ReleaseDescription = ReleaseText (View, Version);
  for (const char *Type : { "sha1", "sha256" }) {
    Info.Checksums.push_back ({ kCapsuleName, "content", Type, Digest (Type, Bytes) });
  }

  Info.VersionFormat = kVersionFormat;
  Info.Protocol      = kProtocol;
  Info.MinimumFwupd  = kMinimumFwupd;

  const std::string                Xml     = WriteMetainfo (Info);
  const std::size_t                Size    = Bytes.size ();
  const std::vector<std::uint8_t>  Cabinet = WriteCabinet ({ { kCapsuleName, std::move (Bytes) },
                                                             { kMetainfoName, std::vector<std::uint8_t>(Xml.begin (), Xml.end ()) } });
  Out->Write (std::string_view ((const char *)Cabinet.data (), Cabinet.size ()));
  Out->Commit ();
  fmt::print ("{}: cabinet of {} bytes: {} ({} bytes, {}) and {}; id {}, device {}, release {} ({} of 0x{:08X}, {}) of {}, "
              "fwupd {} or later\n",
              Options.Output, Cabinet.size (), kCapsuleName, Size, Source, kMetainfoName, Info.Id, Info.Guids.front (),
              Info.Version, kVersionFormat, Version, *VersionToText (Version, "quad"), Info.Date, kMinimumFwupd);
}

void
RegisterCabinet (CLI::App &App)
{
  auto  Options  = std::make_shared<CabinetOptions>();
  auto  *Command = App.add_subcommand ("cabinet", "Put a package's capsule and its metainfo into a cabinet for fwupd");

  Command->description (
    "Put the capsule touchfw capsule makes of a package (or, with --capsule, one it made) and its metainfo\n"
    "into a Microsoft cabinet, as fwupd installs it and firmware distribution services take it:\n"
    "firmware.cap and firmware.metainfo.xml, which names the device's GUID (the capsule's image type), the\n"
    "release's version in the number format, as fwupd shows an ESRT entry's (the capsule's version, the\n"
    "one the controller reports after the package: 548209412 for 0x20AD0304), the release's date (the\n"
    "package's), the capsule's SHA-1 and SHA-256, the UEFI capsule update protocol and the oldest fwupd\n"
    "that reads it. fwupdtool install and fwupdmgr install take it from the file.");
  AddCapsuleOptions (*Command, Options->Capsule, CapsuleInputs::Optional);
  auto  *Capsule = Command->add_option ("--capsule", Options->CapsuleFile,
                                        "A capsule touchfw capsule made, wrapped as it is (its package checked, its version\n"
                                        "the package's target version, its signature verified with --root-cert)");
  for (const char *Making : { "PACKAGE", "--fw-version", "--lowest-supported", "--signer-key", "--signer-cert", "--guid",
                              "--monotonic-count", "--capflag", "--edk2" })
  {
    Capsule->excludes (Command->get_option (Making));
  }

  Command->add_option ("-o,--output", Options->Output, "Cabinet file to write")->required ();
  Command->add_option ("--id", Options->Id, "Component id, reverse DNS: one for the device model, your own (default "
                                            + Options->Id + ")");
  Command->add_option ("--name", Options->Name, "Component name (default \"" + Options->Name + "\")");
  Command->add_option ("--summary", Options->Summary, "One-line summary (default \"" + Options->Summary + "\")");
  Command->add_option ("--description", Options->Description, "The component's description, one paragraph");
  Command->add_option ("--developer-name", Options->DeveloperName, "Who makes the firmware (default " + Options->DeveloperName + ")");
  Command->add_option ("--project-license", Options->ProjectLicense,
                       "The firmware's license, an SPDX expression or \"proprietary\" (the default)");
  Command->add_option ("--release-date", Options->ReleaseDate,
                       "The release's date, YYYY-MM-DD (default: the package's date line, YYYYMMDD)");
  Command->footer (
    "Needs python3 and openssl on PATH to make the capsule. Exit status: 0 written; 1 the package has\n"
    "errors (nothing written); 2 bad arguments (a capsule version other than the package's target version\n"
    "without --force among them), an input that cannot be read, a signer not issued by the root, or\n"
    "GenerateCapsule.py failing.");
  Command->callback ([Options] {
    if (Options->CapsuleFile.empty () && Options->Capsule.Package.empty ()) {
      throw CommandError { kExitUsage, "a PACKAGE to make the capsule of, or --capsule FILE.cap, is required" };
    }

    RunCabinet (*Options);
  });
}

}  // namespace

TOUCHFW_COMMAND (RegisterCabinet);

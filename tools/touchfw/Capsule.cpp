// touchfw capsule PACKAGE --fw-version V --lowest-supported L -o FILE.cap
//   --signer-key KEY --signer-cert CERT --root-cert ROOT [--guid GUID]
//   [--monotonic-count N] [--unchecked] [--edk2 DIR]
//
// A signed UEFI FMP capsule for TouchFmpDxe whose payload is the package
// text, made by EDK II's GenerateCapsule.py: the FMP payload header carries
// V and L, the image authentication a PKCS7 signature by the signer over the
// payload and the monotonic count. The package passes touchfw check first;
// the capsule is read back and its signature verified with ROOT, the
// certificate the driver is built with, before it is written.

#include "CapsuleFormat.h"
#include "CapsuleSignature.h"
#include "EsrtRecord.h"
#include "GenerateCapsule.h"
#include "Hex.h"
#include "PackageCheck.h"
#include "PackageFile.h"
#include "Quote.h"
#include "Registration.h"
#include "UpdaterView.h"

#include <fmt/core.h>

#include <limits>
#include <optional>

using namespace touchfw;

namespace {

/// The findings shown when a package with errors is refused.
constexpr std::size_t  kShownFindings = 3;

struct CapsuleOptions {
  std::string  Package;
  std::string  FwVersion;
  std::string  Lowest;
  std::string  Output;
  std::string  SignerKey;
  std::string  SignerCert;
  std::string  RootCert;
  std::string  Guid;
  std::string  MonotonicCount = "0";
  std::string  Edk2;
  bool         Unchecked = false;
};

/// A number as GenerateCapsule takes it: decimal, or hexadecimal after 0x.
std::optional<std::uint64_t>
ParseNumber (std::string_view Text, std::uint64_t Max)
{
  unsigned  Base = 10;
  if ((Text.size () > 2) && (Text[0] == '0') && ((Text[1] == 'x') || (Text[1] == 'X'))) {
    Base = 16;
    Text.remove_prefix (2);
  }

  if (Text.empty ()) {
    return std::nullopt;
  }

  std::uint64_t  Value = 0;
  for (char Character : Text) {
    const int  DigitValue = HexDigitValue (Character);
    if ((DigitValue < 0) || ((unsigned)DigitValue >= Base)) {
      return std::nullopt;
    }

    const unsigned  Digit = (unsigned)DigitValue;

    if (Value > (Max - Digit) / Base) {
      return std::nullopt;
    }

    Value = Value * Base + Digit;
  }

  return Value;
}

std::uint64_t
NumberOption (const char *Name, const std::string &Text, std::uint64_t Max, const char *What)
{
  const auto  Value = ParseNumber (Text, Max);
  if (!Value) {
    throw CommandError { kExitUsage, fmt::format ("{} {}: not {} (decimal, or hexadecimal after 0x)", Name, Quoted (Text), What) };
  }

  return *Value;
}

/// Refuses a package the updater would trip on, naming the first findings.
void
RequireClean (const std::string &Path, const std::string &Text)
{
  const std::vector<Finding>  Findings = CheckPackage (Text);
  if (!HasErrors (Findings)) {
    return;
  }

  std::size_t  Errors = 0;
  for (const Finding &Item : Findings) {
    if (Item.Level == Severity::Error) {
      if (Errors < kShownFindings) {
        fmt::print (stderr, "{}\n", FormatFinding (Path, Text, Item));
      }

      Errors++;
    }
  }

  throw CommandError { kExitFailure, fmt::format ("{}: {} error{} (touchfw check): no capsule made; --unchecked wraps it "
                                                  "all the same, for a test of the driver's refusal",
                                                  Path, Errors, (Errors == 1) ? "" : "s") };
}

void
RunCapsule (const CapsuleOptions &Options)
{
  constexpr std::uint64_t  kMax32 = std::numeric_limits<std::uint32_t>::max ();
  CapsuleRequest           Request;
  Request.FwVersion              = (std::uint32_t)NumberOption ("--fw-version", Options.FwVersion, kMax32, "a 32-bit number");
  Request.LowestSupportedVersion = (std::uint32_t)NumberOption ("--lowest-supported", Options.Lowest, kMax32, "a 32-bit number");
  Request.MonotonicCount         = NumberOption ("--monotonic-count", Options.MonotonicCount,
                                                 std::numeric_limits<std::uint64_t>::max (), "a 64-bit number");
  if (Request.LowestSupportedVersion > Request.FwVersion) {
    throw CommandError { kExitUsage, fmt::format ("--lowest-supported 0x{:08X} is above --fw-version 0x{:08X}: a device "
                                                  "updated by this capsule would refuse its own version",
                                                  Request.LowestSupportedVersion, Request.FwVersion) };
  }

  Request.ImageTypeId = DriverImageTypeId ();
  if (!Options.Guid.empty ()) {
    const auto  Guid = esrt::ParseGuid (Options.Guid);
    if (!Guid) {
      throw CommandError { kExitUsage, fmt::format ("--guid {}: not a GUID (8-4-4-4-12 hexadecimal digits)", Quoted (Options.Guid, 48)) };
    }

    Request.ImageTypeId = *Guid;
  }

  // The inputs, each read and checked before anything is run or written.
  const LoadedPackage  Package = LoadPackage (Options.Package);
  if (!Options.Unchecked) {
    RequireClean (Options.Package, Package.Text);
  }

  if (Package.Text.size () <= TOUCH_PACKAGE_TEXT_SIZE) {
    const UpdaterView  View = ReadAsUpdater (Package.Text);
    if (View.Accepted && (View.Header.TargetVersion != Request.FwVersion)) {
      fmt::print (stderr, "touchfw: warning: --fw-version 0x{:08X} differs from the package's target version 0x{:08X}: "
                          "the capsule claims a version the controller will not report\n",
                  Request.FwVersion, View.Header.TargetVersion);
    }
  }

  Request.Payload = Package.Text;
  Request.Signer  = ReadSigningPair (Options.SignerKey, Options.SignerCert);
  const std::vector<std::uint8_t>  Root = ReadCertificate (Options.RootCert);
  Request.RootPem = CertificatePem (Root);
  const std::filesystem::path  Edk2 = FindEdk2Tree (Options.Edk2);
  OutputFile                   Out (Options.Output);

  // What the driver will read back: the same text, versions and type, and
  // a signature that verifies with the root it is built with.
  const std::vector<std::uint8_t>  Bytes   = RunGenerateCapsule (Edk2, Request);
  const CapsuleView                Capsule = ParseCapsule ("GenerateCapsule.py's capsule", Bytes);
  if ((Capsule.Text != Request.Payload) || (Capsule.PayloadHeader.FwVersion != Request.FwVersion)
      || (Capsule.PayloadHeader.LowestSupportedVersion != Request.LowestSupportedVersion)
      || !SameGuid (Capsule.Items[Capsule.Inspected].ImageTypeId, Request.ImageTypeId)
      || (Capsule.Authentication.MonotonicCount != Request.MonotonicCount))
  {
    throw CommandError { kExitUsage, "GenerateCapsule.py made a capsule that does not carry what it was given; nothing written" };
  }

  if (!Pkcs7Verifies (Capsule.Authentication.Pkcs7, Capsule.Authentication.SignedData, Root)) {
    throw CommandError { kExitUsage, fmt::format ("{}: the signer's certificate is not issued by {} ({}): a driver built with "
                                                  "it refuses the capsule; nothing written",
                                                  Options.SignerCert, Options.RootCert, CertificateSubject (Root)) };
  }

  const SignerName  Signer = Pkcs7Signers (Options.Output, Capsule.Authentication.Pkcs7).front ();
  Out.Write (std::string_view ((const char *)Bytes.data (), Bytes.size ()));
  Out.Commit ();
  fmt::print ("{}: capsule of {} ({} bytes of package text), {} bytes; image type {}, version 0x{:08X}, lowest supported "
              "0x{:08X}, monotonic count {}; signed by {}, verifies with {}\n",
              Options.Output, Options.Package, Capsule.Text.size (), Bytes.size (), esrt::FormatGuid (Request.ImageTypeId),
              Request.FwVersion, Request.LowestSupportedVersion, Request.MonotonicCount, Signer.Subject, Options.RootCert);
}

void
RegisterCapsule (CLI::App &App)
{
  auto  Options  = std::make_shared<CapsuleOptions>();
  auto  *Command = App.add_subcommand ("capsule", "Wrap a package into a signed UEFI FMP capsule for TouchFmpDxe");

  Command->description (
    "Wrap a package into a signed UEFI FMP capsule for TouchFmpDxe, through EDK II's GenerateCapsule.py:\n"
    "the FMP payload header carries --fw-version and --lowest-supported, the image authentication a PKCS7\n"
    "signature by the signer. The package must pass touchfw check; the capsule is read back and its\n"
    "signature verified with --root-cert, the certificate the driver is built with\n"
    "(PcdFmpDevicePkcs7CertBufferXdr, scripts/capsule-keys.sh), before it is written.");
  Command->add_option ("PACKAGE", Options->Package, "Package text (or a block or image holding one)")->required ();
  Command->add_option ("--fw-version", Options->FwVersion,
                       "Version in the FMP payload header (32 bits, decimal or 0x hex); normally the package's\n"
                       "target version, and a warning says when it is not")->required ();
  Command->add_option ("--lowest-supported", Options->Lowest,
                       "Lowest supported version in the FMP payload header (32 bits); not above --fw-version")->required ();
  Command->add_option ("-o,--output", Options->Output, "Capsule file to write")->required ();
  Command->add_option ("--signer-key", Options->SignerKey, "Signer's private key (PEM or DER, unencrypted)")->required ();
  Command->add_option ("--signer-cert", Options->SignerCert, "Signer's certificate (PEM or DER)")->required ();
  Command->add_option ("--root-cert", Options->RootCert,
                       "Root certificate the driver is built with (PEM or DER): the signature must verify with it")
    ->required ();
  Command->add_option ("--guid", Options->Guid,
                       "Image type GUID (default " + esrt::FormatGuid (DriverImageTypeId ())
                         + ", PcdTouchFmpImageTypeIdGuid, the one the driver is built with)");
  Command->add_option ("--monotonic-count", Options->MonotonicCount, "Monotonic count in the authentication (64 bits; default 0)");
  Command->add_flag ("--unchecked", Options->Unchecked,
                     "Wrap a package touchfw check finds errors in (to test that the driver refuses it)");
  Command->add_option ("--edk2", Options->Edk2,
                       "EDK II tree holding BaseTools/Source/Python/Capsule/GenerateCapsule.py (default: TOUCH_EDK2_DIR,\n"
                       "else the tree the tool was built with)");
  Command->footer (
    "Needs python3 and openssl on PATH. Exit status: 0 written; 1 the package has errors (nothing written);\n"
    "2 bad arguments, an input that cannot be read, a signer not issued by the root, or GenerateCapsule.py failing.");
  Command->callback ([Options] { RunCapsule (*Options); });
}

}  // namespace

TOUCHFW_COMMAND (RegisterCapsule);

// Making a signed capsule of a package (CapsuleMaking.h).

#include "CapsuleMaking.h"

#include "EsrtRecord.h"
#include "Hex.h"
#include "PackageCheck.h"
#include "Quote.h"
#include "UpdaterView.h"

#include <fmt/core.h>

#include <limits>
#include <optional>

namespace touchfw {
namespace {

/// The findings shown when a package with errors is refused.
constexpr std::size_t  kShownFindings = 3;

/// The flags GenerateCapsule.py's --capflag sets.
constexpr const char  *kSettableFlags[] = { "PersistAcrossReset", "InitiateReset" };

/// A number as GenerateCapsule takes it: decimal, or hexadecimal after 0x.
std::optional<std::uint64_t>
ParseNumber (std::string_view Text, std::uint64_t Max)
{
  // Decimal unless the text starts with 0x or 0X and has at least one character after it. A bare
  // "0x" stays decimal and is then refused at its 'x'.
  unsigned  Base = 10;
  if ((Text.size () > 2) && (Text[0] == '0') && ((Text[1] == 'x') || (Text[1] == 'X'))) {
    Base = 16;
    Text.remove_prefix (2);
  }

  // An empty option, or "0x" followed by nothing, is not a number.
  if (Text.empty ()) {
    return std::nullopt;
  }

  std::uint64_t  Value = 0;
  // Each character must be a digit of the chosen base. HexDigitValue also gives values for a to f,
  // so a decimal number with a letter in it fails the `>= Base` test.
  for (char Character : Text) {
    const int  DigitValue = HexDigitValue (Character);
    if ((DigitValue < 0) || ((unsigned)DigitValue >= Base)) {
      return std::nullopt;
    }

    const unsigned  Digit = (unsigned)DigitValue;

    // This refuses a digit that would carry Value past Max, before any multiplication is done.
    // Decimal example with Max 4294967295 and Value 429496729: the digit 5 passes because
    // (4294967295 - 5) / 10 = 429496729 and the result is exactly Max. The digit 6 fails because
    // (4294967295 - 6) / 10 = 429496728.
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
  // Any parse failure, whether a bad digit, an empty value or an overflow, becomes one usage error
  // that quotes the option's text.
  const auto  Value = ParseNumber (Text, Max);
  if (!Value) {
    throw CommandError { kExitUsage, fmt::format ("{} {}: not {} (decimal, or hexadecimal after 0x)", Name, Quoted (Text), What) };
  }

  return *Value;
}

/// The header bit of a flag --capflag sets, or 0.
std::uint32_t
SettableFlagBit (const std::string &Name)
{
  // A name gives a bit only if it is both one --capflag may set and one kCapsuleFlags lists.
  // PopulateSystemTable is listed but not settable, so it gives 0.
  for (const char *Settable : kSettableFlags) {
    for (const CapsuleFlag &Flag : kCapsuleFlags) {
      if ((Name == Settable) && (Name == Flag.Name)) {
        return Flag.Bit;
      }
    }
  }

  // A value of 0 means refused. No flag here has bit 0, so callers can test against it.
  return 0;
}

/// An option a capsule cannot be made without.
const std::string &
Needed (const std::string &Value, const char *Name)
{
  // Options left optional by CapsuleInputs::Optional are checked here instead, when a capsule is
  // actually made.
  if (Value.empty ()) {
    throw CommandError { kExitUsage, fmt::format ("{} is required to make a capsule", Name) };
  }

  return Value;
}

}  // namespace

void
AddCapsuleOptions (
  CLI::App        &Command,
  CapsuleOptions  &Options,
  CapsuleInputs   Inputs
  )
{
  // Required here, or checked by the command when it makes a capsule.
  auto  Need = [Inputs](CLI::Option *Option) {
    // With CapsuleInputs::Optional, the command checks these options later through Needed.
    if (Inputs == CapsuleInputs::Required) {
      Option->required ();
    }
  };

  Need (Command.add_option ("PACKAGE", Options.Package, "Package text (or a block or image holding one)"));
  Need (Command.add_option ("--fw-version", Options.FwVersion,
                            "Version in the FMP payload header (32 bits, decimal or 0x hex): the package's target\n"
                            "version, the version the controller reports after the package (--force for another)"));
  Need (Command.add_option ("--lowest-supported", Options.Lowest,
                            "Lowest supported version in the FMP payload header (32 bits); not above --fw-version"));
  Need (Command.add_option ("--signer-key", Options.SignerKey, "Signer's private key (PEM or DER, unencrypted)"));
  Need (Command.add_option ("--signer-cert", Options.SignerCert, "Signer's certificate (PEM or DER)"));
  // The root certificate is required in both modes, because a made capsule is always verified
  // against it.
  Command.add_option ("--root-cert", Options.RootCert,
                      "Root certificate the driver is built with (PEM or DER): the signature must verify with it")
    ->required ();
  Command.add_option ("--guid", Options.Guid,
                      "Image type GUID (default " + esrt::FormatGuid (DriverImageTypeId ())
                        + ", PcdTouchFmpImageTypeIdGuid, the one the driver is built with)");
  Command.add_option ("--monotonic-count", Options.MonotonicCount, "Monotonic count in the authentication (64 bits; default 0)");
  // Each use of --capflag takes a single value; several lists come from repeating the option.
  // ParseCapsuleFlags splits each value at commas.
  Command.add_option ("--capflag", Options.CapFlags,
                      "Capsule header flags, a comma-separated list, the option repeatable: PersistAcrossReset\n"
                      "(0x10000), InitiateReset (0x40000, with PersistAcrossReset); default none")
    ->allow_extra_args (false);
  Command.add_flag ("--unchecked", Options.Unchecked,
                    "Wrap a package touchfw check finds errors in (to test that the driver refuses it)");
  Command.add_flag ("--force", Options.Force,
                    "Wrap with a --fw-version other than the package's target version (a warning says so)");
  Command.add_option ("--edk2", Options.Edk2,
                      "EDK II tree holding BaseTools/Source/Python/Capsule/GenerateCapsule.py (default: TOUCH_EDK2_DIR,\n"
                      "else the tree the tool was built with)");
}

void
RequireCleanPackage (
  const std::string  &Path,
  const std::string  &Text,
  const char         *Made
  )
{
  const std::vector<Finding>  Findings = CheckPackage (Text);
  if (!HasErrors (Findings)) {
    return;
  }

  // Every error is counted for the message, but at most kShownFindings of them are printed.
  std::size_t  Errors = 0;
  for (const Finding &Item : Findings) {
    if (Item.Level == Severity::Error) {
      if (Errors < kShownFindings) {
        fmt::print (stderr, "{}\n", FormatFinding (Path, Text, Item));
      }

      Errors++;
    }
  }

  // kExitFailure, not kExitUsage: the options were usable but the package fails touchfw check.
  throw CommandError { kExitFailure, fmt::format ("{}: {} error{} (touchfw check): no {} made; --unchecked wraps it "
                                                  "all the same, for a test of the driver's refusal",
                                                  Path, Errors, (Errors == 1) ? "" : "s", Made) };
}

void
RequireTargetVersion (
  const std::string    &Option,
  std::uint32_t        FwVersion,
  const std::string    &Text,
  bool                 Force,
  const char           *Made
  )
{
  // Text too long for the package buffer is not read the way the updater reads it, so no target
  // version is compared.
  if (Text.size () > TOUCH_PACKAGE_TEXT_SIZE) {
    return;
  }

  const UpdaterView  View = ReadAsUpdater (Text);
  // A package the updater refuses has no target version to compare, and a matching version needs
  // nothing further.
  if (!View.Accepted || (View.Header.TargetVersion == FwVersion)) {
    return;
  }

  if (!Force) {
    throw CommandError { kExitUsage, fmt::format ("{} 0x{:08X} differs from the package's target version 0x{:08X}, the version "
                                                  "the controller reports after it: no {} made; --force wraps it anyway",
                                                  Option, FwVersion, View.Header.TargetVersion, Made) };
  }

  // With --force this only warns. The capsule is still made with the version the caller gave.
  fmt::print (stderr, "touchfw: warning: {} 0x{:08X} differs from the package's target version 0x{:08X} (--force): "
                      "the capsule claims a version the controller will not report\n",
              Option, FwVersion, View.Header.TargetVersion);
}

std::uint32_t
ParseCapsuleFlags (
  const std::vector<std::string>  &Lists
  )
{
  // With no --capflag at all, Lists is empty and the flags are 0.
  std::uint32_t  Flags = 0;
  for (const std::string &List : Lists) {
    std::size_t  Start = 0;
    for (;;) {
      const std::size_t    End  = List.find (',', Start);
      // Each comma ends a name. An empty name, from ",," or a trailing comma, reaches
      // SettableFlagBit as "" and is refused.
      const std::string    Name = List.substr (Start, (End == std::string::npos) ? std::string::npos : End - Start);
      const std::uint32_t  Bit  = SettableFlagBit (Name);
      if (Bit == 0) {
        throw CommandError { kExitUsage, fmt::format ("--capflag {}: not a capsule flag this tool sets; the flags are {} and {}",
                                                      Quoted (Name), kSettableFlags[0], kSettableFlags[1]) };
      }

      // Bits are OR'd together, so naming the same flag twice changes nothing. For example,
      // "PersistAcrossReset,InitiateReset" gives 0x10000 | 0x40000 = 0x50000.
      Flags |= Bit;
      if (End == std::string::npos) {
        break;
      }

      Start = End + 1;
    }
  }

  // This check runs after all lists are read, so the two flags may come from separate --capflag
  // options.
  if (((Flags & CAPSULE_FLAGS_INITIATE_RESET) != 0) && ((Flags & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) == 0)) {
    throw CommandError { kExitUsage, "--capflag InitiateReset needs PersistAcrossReset as well: the capsule must outlive the "
                                     "reset it asks for" };
  }

  return Flags;
}

CapsulePlan
PlanCapsule (
  const CapsuleOptions  &Options
  )
{
  constexpr std::uint64_t  kMax32 = std::numeric_limits<std::uint32_t>::max ();
  CapsulePlan              Plan;
  CapsuleRequest           &Request = Plan.Request;
  // The casts cannot truncate, because NumberOption refuses anything above kMax32. Needed runs
  // first, so a missing option is reported as required rather than as not a number.
  Request.FwVersion              = (std::uint32_t)NumberOption ("--fw-version", Needed (Options.FwVersion, "--fw-version"), kMax32,
                                                                "a 32-bit number");
  Request.LowestSupportedVersion = (std::uint32_t)NumberOption ("--lowest-supported", Needed (Options.Lowest, "--lowest-supported"),
                                                                kMax32, "a 32-bit number");
  // MonotonicCount defaults to "0" in CapsuleOptions, so it needs no Needed check.
  Request.MonotonicCount         = NumberOption ("--monotonic-count", Options.MonotonicCount,
                                                 std::numeric_limits<std::uint64_t>::max (), "a 64-bit number");
  // Equal versions are allowed; only a lowest version above the new one is refused.
  if (Request.LowestSupportedVersion > Request.FwVersion) {
    throw CommandError { kExitUsage, fmt::format ("--lowest-supported 0x{:08X} is above --fw-version 0x{:08X}: a device "
                                                  "updated by this capsule would refuse its own version",
                                                  Request.LowestSupportedVersion, Request.FwVersion) };
  }

  Request.Flags       = ParseCapsuleFlags (Options.CapFlags);
  // The driver's image type is the default, and --guid replaces it only when given.
  Request.ImageTypeId = DriverImageTypeId ();
  if (!Options.Guid.empty ()) {
    const auto  Guid = esrt::ParseGuid (Options.Guid);
    if (!Guid) {
      throw CommandError { kExitUsage, fmt::format ("--guid {}: not a GUID (8-4-4-4-12 hexadecimal digits)", Quoted (Options.Guid, 48)) };
    }

    Request.ImageTypeId = *Guid;
  }

  // The inputs, each read and checked before anything is run or written.
  Plan.Package = LoadPackage (Needed (Options.Package, "PACKAGE"));
  // The package is loaded and checked before any key is read, so a bad package is reported first.
  if (!Options.Unchecked) {
    RequireCleanPackage (Options.Package, Plan.Package.Text);
  }

  RequireTargetVersion ("--fw-version", Request.FwVersion, Plan.Package.Text, Options.Force);
  Request.Payload = Plan.Package.Text;
  const std::string  &SignerKey = Needed (Options.SignerKey, "--signer-key");
  // Needed runs on the key before the certificate, so a missing --signer-key is named before a
  // missing --signer-cert.
  Request.Signer  = ReadSigningPair (SignerKey, Needed (Options.SignerCert, "--signer-cert"));
  // The root is kept as DER for Pkcs7Verifies in MakeCapsule, and as PEM for the request
  // GenerateCapsule.py is run with.
  Plan.Root       = ReadCertificate (Options.RootCert);
  Request.RootPem = CertificatePem (Plan.Root);
  // The EDK II tree is looked up last, after every other input has been accepted.
  Plan.Edk2       = FindEdk2Tree (Options.Edk2);
  return Plan;
}

MadeCapsule
MakeCapsule (
  const CapsuleOptions  &Options,
  const CapsulePlan     &Plan
  )
{
  // What the driver will read back: the same text, versions, type and
  // flags, and a signature that verifies with the root it is built with.
  const CapsuleRequest  &Request = Plan.Request;
  MadeCapsule           Made;
  // The capsule is parsed back with the same ParseCapsule used on capsules from elsewhere, so its
  // layout is checked just as strictly.
  Made.Bytes = RunGenerateCapsule (Plan.Edk2, Request);
  Made.View  = ParseCapsule ("GenerateCapsule.py's capsule", Made.Bytes);
  const CapsuleView  &Capsule = Made.View;
  // Each value the request set is compared with what the parsed capsule carries. The image type is
  // read from the item ParseCapsule chose to inspect.
  if ((Capsule.Text != Request.Payload) || (Capsule.PayloadHeader.FwVersion != Request.FwVersion)
      || (Capsule.PayloadHeader.LowestSupportedVersion != Request.LowestSupportedVersion)
      || !SameGuid (Capsule.Items[Capsule.Inspected].ImageTypeId, Request.ImageTypeId)
      || (Capsule.Authentication.MonotonicCount != Request.MonotonicCount) || (Capsule.Flags != Request.Flags))
  {
    throw CommandError { kExitUsage, "GenerateCapsule.py made a capsule that does not carry what it was given; nothing written" };
  }

  // SignedData is rebuilt by ParseCapsule from the image and the monotonic count, so this verifies
  // what the driver would verify, against the root alone.
  if (!Pkcs7Verifies (Capsule.Authentication.Pkcs7, Capsule.Authentication.SignedData, Plan.Root)) {
    throw CommandError { kExitUsage, fmt::format ("{}: the signer's certificate is not issued by {} ({}): a driver built with "
                                                  "it refuses the capsule; nothing written",
                                                  Options.SignerCert, Options.RootCert, CertificateSubject (Plan.Root)) };
  }

  // Pkcs7Signers throws instead of returning an empty list, so front () always has an element.
  // Only the first signer is kept.
  Made.Signer = Pkcs7Signers ("GenerateCapsule.py's capsule", Capsule.Authentication.Pkcs7).front ();
  return Made;
}

}  // namespace touchfw

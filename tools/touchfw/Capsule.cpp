// touchfw capsule PACKAGE --fw-version V --lowest-supported L -o FILE.cap
//   --signer-key KEY --signer-cert CERT --root-cert ROOT [--guid GUID]
//   [--monotonic-count N] [--capflag FLAGS] [--unchecked] [--force]
//   [--edk2 DIR]
//
// A signed UEFI FMP capsule for TouchFmpDxe whose payload is the package
// text, made by EDK II's GenerateCapsule.py: the FMP payload header carries
// V and L, the image authentication a PKCS7 signature by the signer over the
// payload and the monotonic count. The package passes touchfw check first,
// and V is its target version; the capsule is read back and its signature
// verified with ROOT, the certificate the driver is built with, before it
// is written (CapsuleMaking.h).

#include "CapsuleMaking.h"
#include "EsrtRecord.h"
#include "Files.h"
#include "Registration.h"

#include <fmt/core.h>

using namespace touchfw;

namespace {

struct CapsuleCommand {
  CapsuleOptions  Capsule;
  std::string     Output;
};

void
RunCapsule (const CapsuleCommand &Options)
{
  const CapsulePlan  Plan = PlanCapsule (Options.Capsule);
  OutputFile         Out (Options.Output);
  const MadeCapsule  Made = MakeCapsule (Options.Capsule, Plan);

  Out.Write (std::string_view ((const char *)Made.Bytes.data (), Made.Bytes.size ()));
  Out.Commit ();
  const CapsuleRequest  &Request = Plan.Request;
  fmt::print ("{}: capsule of {} ({} bytes of package text), {} bytes; image type {}, version 0x{:08X}, lowest supported "
              "0x{:08X}, monotonic count {}{}; signed by {}, verifies with {}\n",
              Options.Output, Options.Capsule.Package, Made.View.Text.size (), Made.Bytes.size (),
              esrt::FormatGuid (Request.ImageTypeId), Request.FwVersion, Request.LowestSupportedVersion, Request.MonotonicCount,
              (Request.Flags != 0) ? ", flags " + CapsuleFlagNames (Request.Flags) : std::string (), Made.Signer.Subject,
              Options.Capsule.RootCert);
}

void
RegisterCapsule (CLI::App &App)
{
  auto  Options  = std::make_shared<CapsuleCommand>();
  auto  *Command = App.add_subcommand ("capsule", "Wrap a package into a signed UEFI FMP capsule for TouchFmpDxe");

  Command->description (
    "Wrap a package into a signed UEFI FMP capsule for TouchFmpDxe, through EDK II's GenerateCapsule.py:\n"
    "the FMP payload header carries --fw-version and --lowest-supported, the image authentication a PKCS7\n"
    "signature by the signer. The package must pass touchfw check, and --fw-version must be its target\n"
    "version; the capsule is read back and its signature verified with --root-cert, the certificate the\n"
    "driver is built with (PcdFmpDevicePkcs7CertBufferXdr, scripts/capsule-keys.sh), before it is written.");
  AddCapsuleOptions (*Command, Options->Capsule, CapsuleInputs::Required);
  Command->add_option ("-o,--output", Options->Output, "Capsule file to write")->required ();
  Command->footer (
    "Needs python3 and openssl on PATH. Exit status: 0 written; 1 the package has errors (nothing written);\n"
    "2 bad arguments (a --fw-version other than the package's target version without --force among them),\n"
    "an input that cannot be read, a signer not issued by the root, or GenerateCapsule.py failing.");
  Command->callback ([Options] { RunCapsule (*Options); });
}

}  // namespace

TOUCHFW_COMMAND (RegisterCapsule);

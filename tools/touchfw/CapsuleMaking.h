// Making a signed capsule of a package, for touchfw capsule and touchfw
// cabinet: the options that say what goes into it, the checks of the
// package and the versions, GenerateCapsule.py's run and the read-back of
// what it made.
#pragma once

#include "CapsuleFormat.h"
#include "CapsuleSignature.h"
#include "Commands.h"
#include "GenerateCapsule.h"
#include "PackageFile.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace touchfw {

/// What goes into a capsule, as the command line gives it.
struct CapsuleOptions {
  std::string               Package;
  std::string               FwVersion;
  std::string               Lowest;
  std::string               SignerKey;
  std::string               SignerCert;
  std::string               RootCert;
  std::string               Guid;
  std::string               MonotonicCount = "0";
  std::string               Edk2;
  std::vector<std::string>  CapFlags;   ///< each a comma-separated list of flag names
  bool                      Unchecked = false;
  bool                      Force     = false;
};

/// Which options AddCapsuleOptions makes required: a command that may take
/// a made capsule instead (touchfw cabinet --capsule) checks them itself.
enum class CapsuleInputs { Required, Optional };

/// Adds the options of a capsule (all but the output) to Command.
void
AddCapsuleOptions (
  CLI::App        &Command,
  CapsuleOptions  &Options,
  CapsuleInputs   Inputs
  );

/// Every input read and checked, before anything is run or written.
struct CapsulePlan {
  CapsuleRequest             Request;
  LoadedPackage              Package;
  std::vector<std::uint8_t>  Root;     ///< the root certificate, DER
  std::filesystem::path      Edk2;
};

/// Reads and checks the options and the inputs they name. Throws
/// CommandError: kExitUsage for an option or input that cannot be used
/// (a --fw-version other than the package's target version among them,
/// unless --force), kExitFailure for a package touchfw check finds errors in
/// (unless --unchecked).
CapsulePlan
PlanCapsule (
  const CapsuleOptions  &Options
  );

struct MadeCapsule {
  std::vector<std::uint8_t>  Bytes;
  CapsuleView                View;
  SignerName                 Signer;
};

/// Runs GenerateCapsule.py and reads its capsule back: it must carry what it
/// was given and verify with the root. Throws CommandError (kExitUsage)
/// otherwise.
MadeCapsule
MakeCapsule (
  const CapsuleOptions  &Options,
  const CapsulePlan     &Plan
  );

/// Refuses (kExitFailure) a package touchfw check finds errors in, naming
/// the first of them and, for --unchecked, what wraps it all the same; the
/// message says no Made ("capsule", "cabinet") was made.
void
RequireCleanPackage (
  const std::string  &Path,
  const std::string  &Text,
  const char         *Made = "capsule"
  );

/// Refuses (kExitUsage) a capsule version other than the package's target
/// version, the version the controller reports after the package, unless
/// Force; with Force, a warning. A package the updater refuses has no target
/// version and is not compared.
void
RequireTargetVersion (
  const std::string    &Option,
  std::uint32_t        FwVersion,
  const std::string    &Text,
  bool                 Force,
  const char           *Made = "capsule"
  );

/// The capsule header flags of --capflag's lists. Throws CommandError
/// (kExitUsage) for a name GenerateCapsule.py cannot set, and for
/// InitiateReset without PersistAcrossReset.
std::uint32_t
ParseCapsuleFlags (
  const std::vector<std::string>  &Lists
  );

}  // namespace touchfw

// EDK II's BaseTools/Source/Python/Capsule/GenerateCapsule.py, run for
// touchfw capsule.
//
// GenerateCapsule signs through openssl started by a shell, with the
// certificate paths it was given pasted into the command line. So it is
// never given a path that came from outside: the payload, the signer (its
// certificate and key in one PEM) and the certificates are written under
// fixed names into a private directory (mkdtemp, mode 0700) that python runs
// in, and the directory is removed afterwards, whatever happened. Python
// itself is started from an argument vector, never through a shell.
#pragma once

#include "CapsuleSignature.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <Uefi.h>
}

namespace touchfw {

/// The EDK II tree: Option when given, else the environment's
/// TOUCH_EDK2_DIR, else the tree the tool was built against. Throws
/// CommandError (kExitUsage) in one line when it holds no GenerateCapsule.py.
std::filesystem::path
FindEdk2Tree (
  const std::string  &Option
  );

struct CapsuleRequest {
  std::string    Payload;            ///< the package text
  EFI_GUID       ImageTypeId {};
  std::uint32_t  FwVersion = 0;
  std::uint32_t  LowestSupportedVersion = 0;
  std::uint64_t  MonotonicCount = 0;
  /// Capsule header flags: PersistAcrossReset and InitiateReset (the ones
  /// GenerateCapsule.py's --capflag sets), nothing else.
  std::uint32_t  Flags = 0;
  SigningPem     Signer;
  std::string    RootPem;            ///< carried in the signature beside the signer's certificate
};

/// The capsule's bytes. Throws CommandError (kExitUsage) when python3 or
/// openssl cannot be found, or with GenerateCapsule's own words when it fails.
std::vector<std::uint8_t>
RunGenerateCapsule (
  const std::filesystem::path  &Edk2,
  const CapsuleRequest         &Request
  );

}  // namespace touchfw

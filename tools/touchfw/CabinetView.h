// A cabinet as touchfw inspect reads it: its files, its metainfo, the
// capsule the metainfo's checksums name, and what of the metainfo disagrees
// with that capsule.
#pragma once

#include "CabinetFormat.h"
#include "CapsuleFormat.h"

#include <cstdint>
#include <string>
#include <vector>

namespace touchfw {

struct CabinetChecksum {
  MetainfoChecksum  Claimed;
  std::string       Computed;   ///< of the file, in the same type
};

struct CabinetView {
  std::vector<CabinetFile>      Files;
  std::string                   MetainfoName;
  std::string                   CapsuleName;
  Metainfo                      Info;
  std::string                   Format;           ///< the release version's format (declared, or fwupd's default)
  bool                          FormatDeclared = false;
  std::uint32_t                 Version = 0;      ///< the release's version, converted from Format
  std::vector<CabinetChecksum>  Checksums;

  const CabinetFile &Capsule () const;
};

/// Reads a cabinet and its metainfo. Throws CommandError (kExitUsage) in one
/// line naming Path when either is broken: not a cabinet, no metainfo or
/// more than one, a metainfo ReadMetainfo refuses, checksums naming no file
/// of the cabinet or more than one, a checksum type or version format this
/// tool cannot compute, a release version that is not one of its format.
CabinetView
ReadCabinetView (
  const std::string                &Path,
  const std::vector<std::uint8_t>  &Bytes
  );

/// What of the metainfo the capsule belies, one sentence each: a checksum
/// that does not match, a release version other than the capsule's FMP
/// payload version, a capsule for a device the metainfo does not provide.
std::vector<std::string>
CabinetProblems (
  const CabinetView  &Cabinet,
  const CapsuleView  &Capsule
  );

}  // namespace touchfw

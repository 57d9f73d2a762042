// Reading what touchfw is given: a package text, a 300,000-byte package
// block, an image with the block inside it, or an FMP capsule carrying a
// package text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CapsuleFormat.h"
#include "Files.h"

namespace touchfw {

enum class InputKind { Text, Block, Image, Capsule };

struct LoadedPackage {
  InputKind      Kind = InputKind::Text;
  std::string    Text;                 ///< the text as the updater sees it
  std::size_t    BlockOffset = 0;      ///< where the block starts in the file
  std::uint32_t  LengthField = 0;      ///< the block's text length field
  std::string    Tag;                  ///< the block's tag
  std::optional<CapsuleView>  Capsule; ///< the capsule the text came in
};

/// True when the 300,000 bytes at Offset are a package block: a length field
/// within the text area, that many non-NUL text bytes, zeros up to the tag,
/// and a tag of printable ASCII padded with zeros.
bool
LooksLikeBlock (
  const std::vector<std::uint8_t>  &Bytes,
  std::size_t                      Offset
  );

/// The first block inside Bytes, if any.
std::optional<std::size_t>
FindBlock (
  const std::vector<std::uint8_t>  &Bytes
  );

/// Loads a package text, a block, an image (which must hold a block) or an
/// FMP capsule (see CapsuleFormat.h). Throws CommandError (kExitUsage) when
/// the file cannot be read, an image holds no block, a capsule's structure
/// is broken, or it is a cabinet (which inspect reads, CabinetView.h).
LoadedPackage
LoadPackage (
  const std::string  &Path
  );

/// LoadPackage of bytes already read, Path naming them in messages.
LoadedPackage
LoadPackageBytes (
  const std::string                &Path,
  const std::vector<std::uint8_t>  &Bytes
  );

const char *
KindName (
  InputKind  Kind
  );

}  // namespace touchfw

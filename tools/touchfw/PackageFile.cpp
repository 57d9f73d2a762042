// Package texts, blocks and images as touchfw reads them.

#include "PackageFile.h"

#include "CabinetFormat.h"
#include "Commands.h"

#include <PackageBlock.h>

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>

namespace touchfw {
namespace {

/// The block's text length field is little-endian whatever the host.
std::uint32_t
ReadLittleEndian32 (
  const std::uint8_t  *Bytes
  )
{
  // The value is built with the low byte first: the bytes 10 00 00 00 give 16.
  return (std::uint32_t)Bytes[0] | ((std::uint32_t)Bytes[1] << 8) | ((std::uint32_t)Bytes[2] << 16)
         | ((std::uint32_t)Bytes[3] << 24);
}

}  // namespace

bool
LooksLikeBlock (
  const std::vector<std::uint8_t>  &Bytes,
  std::size_t                      Offset
  )
{
  constexpr std::size_t  kTextOffset = OFFSET_OF (TOUCH_PACKAGE_BLOCK, Text);
  constexpr std::size_t  kTagOffset  = OFFSET_OF (TOUCH_PACKAGE_BLOCK, Tag);

  // Offset is compared with the size first, so that Bytes.size() - Offset cannot wrap around.
  if ((Offset > Bytes.size ()) || (Bytes.size () - Offset < TOUCH_PACKAGE_BLOCK_SIZE)) {
    return false;
  }

  const std::uint8_t  *Block  = Bytes.data () + Offset;
  std::uint32_t       Length  = ReadLittleEndian32 (Block);

  // Cheap tests first: the scan over an image tries every offset.
  if ((Length == 0) || (Length > TOUCH_PACKAGE_TEXT_SIZE) || (Block[kTextOffset + Length - 1] == 0)
      || ((Length < TOUCH_PACKAGE_TEXT_SIZE) && (Block[kTextOffset + Length] != 0)) || (Block[kTextOffset] == 0))
  {
    // The block is accepted only if the length is 1 to TOUCH_PACKAGE_TEXT_SIZE, the text's first
    // and last bytes are non-NUL, and a NUL follows the text when there is room for one.
    return false;
  }

  // The text itself must hold no NUL anywhere.
  if (std::memchr (Block + kTextOffset, 0, Length) != nullptr) {
    return false;
  }

  // Everything between the text's end and the tag must be zero.
  for (std::size_t Index = kTextOffset + Length; Index < kTagOffset; Index++) {
    if (Block[Index] != 0) {
      return false;
    }
  }

  // The tag must be printable ASCII followed only by NULs. Once a zero is seen, any nonzero byte
  // rejects the block, so "AB\0\0" passes and "A\0B" fails.
  bool  Padding = false;
  for (std::size_t Index = kTagOffset; Index < TOUCH_PACKAGE_BLOCK_SIZE; Index++) {
    std::uint8_t  Byte = Block[Index];
    if (Byte == 0) {
      Padding = true;
    } else if (Padding || (Byte < 0x20) || (Byte > 0x7E)) {
      return false;
    }
  }

  return true;
}

std::optional<std::size_t>
FindBlock (
  const std::vector<std::uint8_t>  &Bytes
  )
{
  if (Bytes.size () < TOUCH_PACKAGE_BLOCK_SIZE) {
    return std::nullopt;
  }

  // Every byte offset is tried in turn, and the first that passes is taken.
  for (std::size_t Offset = 0; Offset + TOUCH_PACKAGE_BLOCK_SIZE <= Bytes.size (); Offset++) {
    if (LooksLikeBlock (Bytes, Offset)) {
      return Offset;
    }
  }

  return std::nullopt;
}

LoadedPackage
LoadPackage (
  const std::string  &Path
  )
{
  return LoadPackageBytes (Path, ReadFileBytes (Path));
}

LoadedPackage
LoadPackageBytes (
  const std::string                &Path,
  const std::vector<std::uint8_t>  &Bytes
  )
{
  LoadedPackage  Loaded;

  // Cabinets are rejected and capsules parsed before the file's extension or content is looked at.
  if (LooksLikeCabinet (Bytes)) {
    throw CommandError { kExitUsage, fmt::format ("{}: a cabinet, not a package or a capsule: touchfw inspect reads a cabinet "
                                                  "and the capsule in it", Path) };
  }

  if (LooksLikeFmpCapsule (Bytes)) {
    Loaded.Kind    = InputKind::Capsule;
    Loaded.Capsule = ParseCapsule (Path, Bytes);
    Loaded.Text    = Loaded.Capsule->Text;
    return Loaded;
  }

  // A file named as a cabinet or a capsule that is none is a broken one (cut
  // at its start, or something else under that name), not a package text
  // whose reader would find fault with its lines.
  std::string  Extension = std::filesystem::path (Path).extension ().string ();
  // The extension is lowered so that ".CAB" and ".Cap" match too.
  std::transform (Extension.begin (), Extension.end (), Extension.begin (), [](unsigned char C) { return (char)std::tolower (C); });
  if (Extension == ".cab") {
    throw CommandError { kExitUsage, fmt::format ("{}: not a cabinet: it does not start as one (MSCF)", Path) };
  }

  if (Extension == ".cap") {
    throw CommandError { kExitUsage, fmt::format ("{}: not an FMP capsule: it does not start with the FMP capsule GUID", Path) };
  }

  bool  IsImage = (Bytes.size () >= 2) && (Bytes[0] == 'M') && (Bytes[1] == 'Z');
  // A file counts as a block only when it is exactly one block's size. Otherwise, a start with
  // "MZ" marks an image to be scanned.
  bool  IsBlock = (Bytes.size () == TOUCH_PACKAGE_BLOCK_SIZE) && LooksLikeBlock (Bytes, 0);
  if (!IsImage && !IsBlock) {
    // Anything else is taken as package text, byte for byte.
    Loaded.Kind = InputKind::Text;
    Loaded.Text.assign (Bytes.begin (), Bytes.end ());
    return Loaded;
  }

  std::optional<std::size_t>  Offset = IsBlock ? std::optional<std::size_t>(0) : FindBlock (Bytes);
  if (!Offset) {
    throw CommandError { kExitUsage, fmt::format ("{}: an image with no package block in it", Path) };
  }

  const auto  *Block = reinterpret_cast<const TOUCH_PACKAGE_BLOCK *>(Bytes.data () + *Offset);
  Loaded.Kind        = IsBlock ? InputKind::Block : InputKind::Image;
  Loaded.BlockOffset = *Offset;
  // The raw length field is kept as it stands. It can disagree with the text read below, which
  // stops at the first NUL.
  Loaded.LengthField = ReadLittleEndian32 (Bytes.data () + *Offset);
  // The updater reads the text area up to its first NUL.
  Loaded.Text.assign (Block->Text, strnlen (Block->Text, sizeof (Block->Text)));
  // The tag is cut at its first NUL, or taken whole if it has none.
  Loaded.Tag.assign (Block->Tag, strnlen (Block->Tag, sizeof (Block->Tag)));
  return Loaded;
}

const char *
KindName (
  InputKind  Kind
  )
{
  switch (Kind) {
    case InputKind::Block: return "block";
    case InputKind::Image: return "image";
    case InputKind::Capsule: return "capsule";
    // Every other kind, which is the text case, is named a package.
    default:               return "package";
  }
}

}  // namespace touchfw

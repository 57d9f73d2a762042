// The cabinet an OS updater (fwupd) installs a capsule from: a Microsoft
// cabinet (written and read with libgcab) holding the capsule and its
// metainfo, an AppStream component of type "firmware" (written and read
// with libxml2) that names the device's GUID, the release and its version,
// the capsule's checksums and the update protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace touchfw {

/// One file of a cabinet.
struct CabinetFile {
  std::string                Name;
  std::vector<std::uint8_t>  Bytes;
};

/// A cabinet holding Files in one uncompressed folder, in that order, as
/// libgcab writes it (no dates: the same files make the same bytes).
std::vector<std::uint8_t>
WriteCabinet (
  const std::vector<CabinetFile>  &Files
  );

/// True when Bytes begin with a cabinet's signature ("MSCF").
bool
LooksLikeCabinet (
  const std::vector<std::uint8_t>  &Bytes
  );

/// The files of a cabinet, as libgcab reads them. Throws CommandError
/// (kExitUsage) in one line naming Path when libgcab cannot read it, or two
/// files have one name.
std::vector<CabinetFile>
ReadCabinet (
  const std::string                &Path,
  const std::vector<std::uint8_t>  &Bytes
  );

/// A <checksum> of the release.
struct MetainfoChecksum {
  std::string  Filename;
  std::string  Target;   ///< "content": of the file in the cabinet
  std::string  Type;     ///< "sha1", "sha256"; guessed from the length when the element has none
  std::string  Value;    ///< lower-case hexadecimal
};

/// What a firmware metainfo says, as far as the capsule and the device go.
struct Metainfo {
  std::string                    Id;
  std::string                    Name;
  std::string                    Summary;
  std::string                    Description;         ///< one paragraph
  std::vector<std::string>       Guids;               ///< <provides><firmware type="flashed">, lower case
  std::string                    MetadataLicense;
  std::string                    ProjectLicense;
  std::string                    DeveloperName;
  std::string                    Version;             ///< the release's
  std::string                    Date;                ///< YYYY-MM-DD
  std::string                    ReleaseDescription;  ///< one paragraph
  std::vector<MetainfoChecksum>  Checksums;
  std::string                    VersionFormat;       ///< LVFS::VersionFormat; empty when not declared
  std::string                    Protocol;            ///< LVFS::UpdateProtocol; empty when not declared
  std::string                    MinimumFwupd;        ///< <requires> org.freedesktop.fwupd, compare "ge"; empty when none
};

/// The metainfo as XML (libxml2's writer: every text escaped as XML needs).
/// Every text must be UTF-8 without control characters (TextProblem).
std::string
WriteMetainfo (
  const Metainfo  &Info
  );

/// Reads a metainfo. Throws CommandError (kExitUsage) in one line naming Path
/// when it is not XML, not one firmware component, or lacks what the checks
/// of a cabinet need: an id, a flashed firmware GUID, exactly one release
/// with a version, and a content checksum.
Metainfo
ReadMetainfo (
  const std::string  &Path,
  std::string_view   Xml
  );

/// Why Text cannot go into the metainfo (not UTF-8, a control character,
/// empty), or an empty string when it can.
std::string
TextProblem (
  std::string_view  Text
  );

/// The version formats a 32-bit version converts to and from, as fwupd
/// writes them: quad (four bytes, "32.173.3.4"), triplet (byte, byte,
/// 16 bits), pair (16 bits, 16 bits), number (decimal), hex ("0x20ad0304").
inline constexpr const char  *kVersionFormats[] = { "quad", "triplet", "pair", "number", "hex" };

/// Version in Format, or nullopt for a format not in kVersionFormats.
std::optional<std::string>
VersionToText (
  std::uint32_t      Version,
  const std::string  &Format
  );

/// The 32-bit version Text stands for in Format, or nullopt when Text is not
/// a version of that format or the format is not in kVersionFormats.
std::optional<std::uint32_t>
VersionFromText (
  const std::string  &Text,
  const std::string  &Format
  );

/// SHA-1 or SHA-256 ("sha1", "sha256") of Bytes, lower-case hexadecimal;
/// empty for another type.
std::string
Digest (
  const std::string                &Type,
  const std::vector<std::uint8_t>  &Bytes
  );

}  // namespace touchfw

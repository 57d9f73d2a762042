// A UEFI FMP capsule as the firmware and TouchFmpDxe take it apart:
//
//   EFI_CAPSULE_HEADER (CapsuleGuid: the FMP capsule GUID)
//   EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER, then one 64-bit offset per
//     embedded driver and payload item, from the FMP capsule header
//   per payload item: EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, the image
//     (UpdateImageSize bytes), vendor code bytes
//   the image: EFI_FIRMWARE_IMAGE_AUTHENTICATION (monotonic count, then a
//     WIN_CERTIFICATE_UEFI_GUID holding a PKCS7 signature), the FMP payload
//     header ("MSS1": version, lowest supported version), the package text
//
// Every length and offset is checked against what holds it before it is
// used, in the order DxeCapsuleLibFmp, FmpAuthenticationLibPkcs7 and
// FmpPayloadHeaderLibV1 check them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <Uefi.h>
}

namespace touchfw {

/// FMP_PAYLOAD_HEADER of FmpPayloadHeaderLibV1 (FmpDevicePkg keeps it private).
struct CapsulePayloadHeader {
  std::uint32_t  Signature              = 0;   ///< "MSS1"
  std::uint32_t  HeaderSize             = 0;
  std::uint32_t  FwVersion              = 0;
  std::uint32_t  LowestSupportedVersion = 0;
};

/// "MSS1", as SIGNATURE_32 ('M', 'S', 'S', '1') reads from memory.
inline constexpr std::uint32_t  kFmpPayloadHeaderSignature = 0x3153534Du;
inline constexpr std::size_t    kFmpPayloadHeaderSize      = 16;

/// One EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER and where its parts lie.
struct CapsuleItem {
  std::size_t                   Offset = 0;        ///< of the image header, in the file
  std::uint32_t                 Version = 0;       ///< 1 to 3: the fields the header has
  EFI_GUID                      ImageTypeId {};
  std::uint8_t                  ImageIndex = 0;
  std::uint32_t                 ImageSize = 0;
  std::uint32_t                 VendorCodeSize = 0;
  std::optional<std::uint64_t>  HardwareInstance;  ///< version 2 and later
  std::optional<std::uint64_t>  CapsuleSupport;    ///< version 3
  std::size_t                   ImageOffset = 0;   ///< of the image, in the file
};

/// EFI_FIRMWARE_IMAGE_AUTHENTICATION at the start of the image.
struct CapsuleAuthentication {
  std::uint64_t              MonotonicCount  = 0;
  std::uint32_t              Length          = 0;   ///< AuthInfo.Hdr.dwLength
  std::uint16_t              Revision        = 0;
  std::uint16_t              CertificateType = 0;
  EFI_GUID                   CertType {};
  std::vector<std::uint8_t>  Pkcs7;        ///< AuthInfo.CertData
  /// What the signature covers, as FmpAuthenticationLibPkcs7 puts it
  /// together: the image after the authentication, then the monotonic count
  /// (8 bytes, little-endian).
  std::vector<std::uint8_t>  SignedData;
};

struct CapsuleView {
  EFI_GUID                    CapsuleGuid {};
  std::uint32_t               HeaderSize       = 0;
  std::uint32_t               Flags            = 0;
  std::uint32_t               CapsuleImageSize = 0;
  std::uint32_t               FmpVersion       = 0;
  std::uint16_t               EmbeddedDriverCount = 0;
  std::uint16_t               PayloadItemCount    = 0;
  std::vector<CapsuleItem>    Items;          ///< the payload items (embedded drivers are not read)
  std::size_t                 Inspected = 0;  ///< the item read below: the first of the driver's image type, else the first
  CapsuleAuthentication       Authentication;
  CapsulePayloadHeader        PayloadHeader;
  std::size_t                 TextOffset = 0; ///< of the package text, in the file
  std::string                 Text;           ///< the package text the driver hands to its library
};

/// True when Bytes begin with an EFI_CAPSULE_HEADER whose CapsuleGuid is the
/// FMP capsule GUID.
bool
LooksLikeFmpCapsule (
  const std::vector<std::uint8_t>  &Bytes
  );

/// Takes a capsule apart. Throws CommandError (kExitUsage) naming Path, the
/// structure and the field, at the first length, offset or value the
/// firmware or the driver would refuse.
CapsuleView
ParseCapsule (
  const std::string                &Path,
  const std::vector<std::uint8_t>  &Bytes
  );

/// The image type GUID the driver is built with (PcdTouchFmpImageTypeIdGuid).
EFI_GUID
DriverImageTypeId ();

/// The FMP capsule GUID and the PKCS7 certificate type GUID.
EFI_GUID
FmpCapsuleGuid ();

EFI_GUID
Pkcs7CertTypeGuid ();

bool
SameGuid (
  const EFI_GUID  &A,
  const EFI_GUID  &B
  );

/// The capsule header flags UEFI names, as GenerateCapsule.py's --capflag
/// and inspect name them.
struct CapsuleFlag {
  const char     *Name;
  std::uint32_t  Bit;
};

inline constexpr CapsuleFlag  kCapsuleFlags[] = {
  { "PersistAcrossReset",  0x00010000u },   // CAPSULE_FLAGS_PERSIST_ACROSS_RESET
  { "PopulateSystemTable", 0x00020000u },   // CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE
  { "InitiateReset",       0x00040000u },   // CAPSULE_FLAGS_INITIATE_RESET
};

/// The low 16 bits of the flags: the platform's own.
inline constexpr std::uint32_t  kCapsuleOemFlagsMask = 0x0000FFFFu;

/// The names of the flags UEFI defines that Flags sets, in bit order.
std::vector<std::string>
CapsuleFlagList (
  std::uint32_t  Flags
  );

/// "PersistAcrossReset, InitiateReset, OEM 0x0001", or "none".
std::string
CapsuleFlagNames (
  std::uint32_t  Flags
  );

}  // namespace touchfw

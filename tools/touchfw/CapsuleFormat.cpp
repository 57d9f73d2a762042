// Taking an FMP capsule apart, every length checked before it is used.

#include "CapsuleFormat.h"

#include "Commands.h"

#include <fmt/core.h>

#include <cstring>
#include <utility>

extern "C" {
#include <Guid/FmpCapsule.h>
#include <Guid/ImageAuthentication.h>
#include <Guid/WinCertificate.h>
#include <Library/PcdLib.h>
#include <Protocol/FirmwareManagement.h>
}

namespace touchfw {
namespace {

// The wire layouts, as MdePkg declares them.
static_assert (sizeof (EFI_GUID) == 16);
static_assert (sizeof (EFI_CAPSULE_HEADER) == 28);
static_assert (OFFSET_OF (EFI_CAPSULE_HEADER, HeaderSize) == 16);
static_assert (OFFSET_OF (EFI_CAPSULE_HEADER, Flags) == 20);
static_assert (OFFSET_OF (EFI_CAPSULE_HEADER, CapsuleImageSize) == 24);
static_assert (sizeof (EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER) == 8);
static_assert (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER, EmbeddedDriverCount) == 4);
static_assert (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER, PayloadItemCount) == 6);
static_assert (sizeof (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER) == 48);
static_assert (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageTypeId) == 4);
static_assert (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageIndex) == 20);
static_assert (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageSize) == 24);
static_assert (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateVendorCodeSize) == 28);
static_assert (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateHardwareInstance) == 32);
static_assert (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, ImageCapsuleSupport) == 40);
static_assert (OFFSET_OF (EFI_FIRMWARE_IMAGE_AUTHENTICATION, AuthInfo) == 8);
static_assert (OFFSET_OF (WIN_CERTIFICATE, wRevision) == 4);
static_assert (OFFSET_OF (WIN_CERTIFICATE, wCertificateType) == 6);
static_assert (OFFSET_OF (WIN_CERTIFICATE_UEFI_GUID, CertType) == 8);
static_assert (OFFSET_OF (WIN_CERTIFICATE_UEFI_GUID, CertData) == 24);

static_assert (kCapsuleFlags[0].Bit == CAPSULE_FLAGS_PERSIST_ACROSS_RESET);
static_assert (kCapsuleFlags[1].Bit == CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE);
static_assert (kCapsuleFlags[2].Bit == CAPSULE_FLAGS_INITIATE_RESET);

constexpr std::size_t  kCapsuleHeaderSize  = sizeof (EFI_CAPSULE_HEADER);
constexpr std::size_t  kFmpHeaderSize      = sizeof (EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER);
constexpr std::size_t  kItemOffsetSize     = sizeof (UINT64);
constexpr std::size_t  kMonotonicCountSize = sizeof (UINT64);
/// The certificate's own header in front of its data: dwLength counts it.
constexpr std::size_t  kCertHeaderSize     = OFFSET_OF (WIN_CERTIFICATE_UEFI_GUID, CertData);
constexpr std::size_t  kAuthHeaderSize     = kMonotonicCountSize + kCertHeaderSize;
constexpr std::uint16_t  kWinCertRevision  = 0x0200;

/// Little-endian fields of one structure, read only inside the bytes that
/// hold it; a read past them names the structure (the checks before every
/// read make that a fault of this reader, never of the input).
class Fields {
public:
  // Start and Length are absolute within the file, and every later offset is relative to Start.
  // The object keeps references to Path and Bytes, so both must outlive it; every caller here
  // passes locals that stay in scope. Start is tested before the subtraction, so Bytes.size () -
  // Start cannot wrap.
  Fields (const std::string &Path, const std::vector<std::uint8_t> &Bytes, std::size_t Start, std::size_t Length,
          std::string Where)
    : mPath (Path), mBytes (Bytes), mStart (Start), mLength (Length), mWhere (std::move (Where))
  {
    if ((Start > Bytes.size ()) || (Length > Bytes.size () - Start)) {
      Fail (fmt::format ("{} bytes at offset {} run past the end of the file ({} bytes)", Length, Start, Bytes.size ()));
    }
  }

  // Assembles Size bytes least significant first, so the bytes 0x34 0x12 at Offset give 0x1234.
  // The wrappers below call it with sizes 1, 2, 4 and 8.
  std::uint64_t Number (std::size_t Offset, std::size_t Size) const
  {
    Need (Offset, Size);
    std::uint64_t  Value = 0;
    for (std::size_t Index = 0; Index < Size; Index++) {
      Value |= (std::uint64_t)mBytes[mStart + Offset + Index] << (8 * Index);
    }

    return Value;
  }

  std::uint8_t  U8 (std::size_t Offset) const { return (std::uint8_t)Number (Offset, 1); }
  std::uint16_t U16 (std::size_t Offset) const { return (std::uint16_t)Number (Offset, 2); }
  std::uint32_t U32 (std::size_t Offset) const { return (std::uint32_t)Number (Offset, 4); }
  std::uint64_t U64 (std::size_t Offset) const { return Number (Offset, 8); }

  // A GUID's first three fields are little-endian numbers on the wire, while Data4 is eight bytes
  // copied in stored order. Need covers all 16 bytes before the partial reads begin.
  EFI_GUID Guid (std::size_t Offset) const
  {
    Need (Offset, sizeof (EFI_GUID));
    EFI_GUID  Value;
    Value.Data1 = U32 (Offset);
    Value.Data2 = U16 (Offset + 4);
    Value.Data3 = U16 (Offset + 6);
    std::memcpy (Value.Data4, mBytes.data () + mStart + Offset + 8, sizeof (Value.Data4));
    return Value;
  }

  // Copies Size bytes, so the result stays valid after the file buffer goes away.
  std::vector<std::uint8_t> Slice (std::size_t Offset, std::size_t Size) const
  {
    Need (Offset, Size);
    auto  First = mBytes.begin () + (std::ptrdiff_t)(mStart + Offset);
    return std::vector<std::uint8_t>(First, First + (std::ptrdiff_t)Size);
  }

  // Every failure becomes a usage-class CommandError reading "path: where: what", so the message
  // names the structure that was being read.
  [[noreturn]] void Fail (const std::string &What) const
  {
    throw CommandError { kExitUsage, fmt::format ("{}: {}: {}", mPath, mWhere, What) };
  }

private:
  void Need (std::size_t Offset, std::size_t Size) const
  {
    // Offset is compared with mLength before it is subtracted, so mLength - Offset never wraps.
    // For a 28-byte view, an 8-byte read at offset 24 fails, because only 4 bytes remain.
    if ((Offset > mLength) || (Size > mLength - Offset)) {
      Fail (fmt::format ("{} bytes at offset {} lie outside its {} bytes", Size, Offset, mLength));
    }
  }

  const std::string                &mPath;
  const std::vector<std::uint8_t>  &mBytes;
  std::size_t                      mStart;
  std::size_t                      mLength;
  std::string                      mWhere;
};

// Prints the registry form with lowercase hex digits. It is used only in error messages.
std::string
GuidText (
  const EFI_GUID  &Guid
  )
{
  return fmt::format ("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                      Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2],
                      Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
}

/// The capsule header; CapsuleImageSize must be the file's size, as the
/// firmware holds exactly that many bytes of it.
void
ReadCapsuleHeader (
  const std::string                &Path,
  const std::vector<std::uint8_t>  &Bytes,
  CapsuleView                      &View
  )
{
  // Checked here rather than left to Fields so the message gives the file's size against the
  // header's 28 bytes.
  if (Bytes.size () < kCapsuleHeaderSize) {
    throw CommandError { kExitUsage, fmt::format ("{}: capsule header: the file has {} bytes, fewer than the header's {}",
                                                  Path, Bytes.size (), kCapsuleHeaderSize) };
  }

  const Fields  Header (Path, Bytes, 0, kCapsuleHeaderSize, "capsule header");
  View.CapsuleGuid      = Header.Guid (OFFSET_OF (EFI_CAPSULE_HEADER, CapsuleGuid));
  View.HeaderSize       = Header.U32 (OFFSET_OF (EFI_CAPSULE_HEADER, HeaderSize));
  View.Flags            = Header.U32 (OFFSET_OF (EFI_CAPSULE_HEADER, Flags));
  View.CapsuleImageSize = Header.U32 (OFFSET_OF (EFI_CAPSULE_HEADER, CapsuleImageSize));
  // After this check the header's size fields agree with Bytes.size (), and all later bounds
  // depend on it.
  if (View.CapsuleImageSize != Bytes.size ()) {
    Header.Fail (fmt::format ("CapsuleImageSize is {} but the file holds {} bytes", View.CapsuleImageSize, Bytes.size ()));
  }

  // A HeaderSize larger than 28 is accepted, and the FMP header is then looked for at HeaderSize,
  // past any extra bytes.
  if (View.HeaderSize < kCapsuleHeaderSize) {
    Header.Fail (fmt::format ("HeaderSize {} is smaller than the header itself ({} bytes)", View.HeaderSize, kCapsuleHeaderSize));
  }

  // This guarantees at least one byte after the capsule header, so Size in ReadFmpHeader is
  // positive.
  if (View.HeaderSize >= View.CapsuleImageSize) {
    Header.Fail (fmt::format ("HeaderSize {} leaves nothing of CapsuleImageSize {} for the FMP capsule", View.HeaderSize,
                              View.CapsuleImageSize));
  }
}

/// The FMP capsule header and its item offsets, as ValidateFmpCapsule
/// checks them; returns the offsets, from the FMP capsule header.
std::vector<std::uint64_t>
ReadFmpHeader (
  const std::string                &Path,
  const std::vector<std::uint8_t>  &Bytes,
  CapsuleView                      &View
  )
{
  const std::size_t  Start = View.HeaderSize;
  // Cannot wrap, because ReadCapsuleHeader proved HeaderSize < CapsuleImageSize == Bytes.size ().
  const std::size_t  Size  = Bytes.size () - Start;
  if (Size < kFmpHeaderSize) {
    throw CommandError { kExitUsage, fmt::format ("{}: FMP capsule header: {} bytes after the capsule header, fewer than its {}",
                                                  Path, Size, kFmpHeaderSize) };
  }

  const Fields  Fmp (Path, Bytes, Start, Size, "FMP capsule header");
  View.FmpVersion          = Fmp.U32 (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER, Version));
  View.EmbeddedDriverCount = Fmp.U16 (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER, EmbeddedDriverCount));
  View.PayloadItemCount    = Fmp.U16 (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER, PayloadItemCount));
  if (View.FmpVersion != EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER_INIT_VERSION) {
    Fmp.Fail (fmt::format ("version {}, where the firmware takes {}", View.FmpVersion,
                           EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER_INIT_VERSION));
  }

  // Both counts are 16-bit and are summed in size_t, so the total is at most 131070 and cannot
  // overflow.
  const std::size_t  Items = (std::size_t)View.EmbeddedDriverCount + View.PayloadItemCount;
  // Dividing the space instead of multiplying the count keeps the comparison free of overflow.
  // With Size 100, 92 bytes follow the 8-byte header, which holds 11 offsets, so 12 items fail.
  if ((Size - kFmpHeaderSize) / kItemOffsetSize < Items) {
    Fmp.Fail (fmt::format ("{} embedded drivers and {} payload items need {} bytes of offsets; {} bytes follow the header",
                           View.EmbeddedDriverCount, View.PayloadItemCount, Items * kItemOffsetSize, Size - kFmpHeaderSize));
  }

  if (View.PayloadItemCount == 0) {
    Fmp.Fail ("no payload item");
  }

  // Item offsets are measured from the FMP header. With 1 item, the offset table ends at 8 + 8 =
  // 16, and no item may start before that.
  const std::size_t           OffsetsEnd = kFmpHeaderSize + Items * kItemOffsetSize;
  std::vector<std::uint64_t>  Offsets;
  for (std::size_t Index = 0; Index < Items; Index++) {
    const std::uint64_t  Offset = Fmp.U64 (kFmpHeaderSize + Index * kItemOffsetSize);
    // Each offset must point past the table and inside the capsule, so every item holds at least
    // one byte.
    if ((Offset >= Size) || (Offset < OffsetsEnd)) {
      Fmp.Fail (fmt::format ("item {} lies at offset {}, outside the {} bytes from the end of the offsets ({}) to the capsule's end",
                             Index + 1, Offset, Size - OffsetsEnd, OffsetsEnd));
    }

    // Strictly rising offsets make each item's End greater than its Start in ParseCapsule. Items
    // given out of order are therefore refused rather than sorted.
    if ((Index > 0) && (Offset <= Offsets.back ())) {
      Fmp.Fail (fmt::format ("item {} at offset {} does not come after item {} at offset {}", Index + 1, Offset, Index,
                             Offsets.back ()));
    }

    Offsets.push_back (Offset);
  }

  return Offsets;
}

/// One payload item's image header; its image, vendor code and header fill
/// exactly the bytes up to the next item (or the capsule's end).
CapsuleItem
ReadItem (
  const std::string                &Path,
  const std::vector<std::uint8_t>  &Bytes,
  std::size_t                      Start,
  std::size_t                      End,
  std::size_t                      Number
  )
{
  // End - Start is positive because of the rising-offset check. Fields checks the span against the
  // file once more.
  const Fields  Item (Path, Bytes, Start, End - Start, fmt::format ("payload item {}", Number));
  CapsuleItem   Out;

  Out.Offset  = Start;
  Out.Version = Item.U32 (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, Version));
  // Version 0, or one newer than the headers this build knows, is refused before the layout is
  // chosen from it.
  if ((Out.Version < 1) || (Out.Version > EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_INIT_VERSION)) {
    Item.Fail (fmt::format ("image header version {}; the firmware knows 1 to {}", Out.Version,
                            EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER_INIT_VERSION));
  }

  // Versions 1 and 2 end before the fields added later.
  const std::size_t  HeaderSize = (Out.Version == 1) ? OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateHardwareInstance)
                                  : (Out.Version == 2) ? OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, ImageCapsuleSupport)
                                                       : sizeof (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER);
  // A version 1 header is 32 bytes, version 2 is 40, and version 3 is the full 48. This check must
  // come before any field read beyond the first four bytes.
  if (End - Start < HeaderSize) {
    Item.Fail (fmt::format ("{} bytes, fewer than its version {} image header ({} bytes)", End - Start, Out.Version, HeaderSize));
  }

  Out.ImageTypeId    = Item.Guid (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageTypeId));
  Out.ImageIndex     = Item.U8 (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageIndex));
  Out.ImageSize      = Item.U32 (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageSize));
  Out.VendorCodeSize = Item.U32 (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateVendorCodeSize));
  // The fields a version lacks keep whatever CapsuleItem defaults them to.
  if (Out.Version >= 2) {
    Out.HardwareInstance = Item.U64 (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateHardwareInstance));
  }

  if (Out.Version >= 3) {
    Out.CapsuleSupport = Item.U64 (OFFSET_OF (EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, ImageCapsuleSupport));
  }

  // The sum is done in 64 bits, since two 32-bit sizes could overflow 32. For example, a 48-byte
  // header, UpdateImageSize 1000 and vendor code size 0 require an item of exactly 1048 bytes.
  const std::uint64_t  Claimed = (std::uint64_t)HeaderSize + Out.ImageSize + Out.VendorCodeSize;
  if (Claimed != End - Start) {
    Item.Fail (fmt::format ("its header ({} bytes), UpdateImageSize {} and UpdateVendorCodeSize {} make {} bytes, "
                            "where the item holds {}", HeaderSize, Out.ImageSize, Out.VendorCodeSize, Claimed, End - Start));
  }

  // The vendor code follows the image and is not read here.
  Out.ImageOffset = Start + HeaderSize;
  return Out;
}

/// The image's authentication, as AuthenticateFmpImage checks it before the
/// signature, and what the signature covers.
std::size_t
ReadAuthentication (
  const std::string                &Path,
  const std::vector<std::uint8_t>  &Bytes,
  const CapsuleItem                &Item,
  CapsuleAuthentication            &Auth
  )
{
  // ReadItem proved the image lies inside the item, so this view cannot reach past it.
  const Fields  Image (Path, Bytes, Item.ImageOffset, Item.ImageSize, "authentication");
  // The monotonic count (8 bytes) plus the certificate's header (24 bytes) must all be present
  // before any of the reads below.
  if (Item.ImageSize < kAuthHeaderSize) {
    Image.Fail (fmt::format ("the image has {} bytes, fewer than EFI_FIRMWARE_IMAGE_AUTHENTICATION's {}", Item.ImageSize,
                             kAuthHeaderSize));
  }

  constexpr std::size_t  kCert = OFFSET_OF (EFI_FIRMWARE_IMAGE_AUTHENTICATION, AuthInfo);
  Auth.MonotonicCount  = Image.U64 (OFFSET_OF (EFI_FIRMWARE_IMAGE_AUTHENTICATION, MonotonicCount));
  Auth.Length          = Image.U32 (kCert + OFFSET_OF (WIN_CERTIFICATE, dwLength));
  Auth.Revision        = Image.U16 (kCert + OFFSET_OF (WIN_CERTIFICATE, wRevision));
  Auth.CertificateType = Image.U16 (kCert + OFFSET_OF (WIN_CERTIFICATE, wCertificateType));
  Auth.CertType        = Image.Guid (kCert + OFFSET_OF (WIN_CERTIFICATE_UEFI_GUID, CertType));
  // dwLength counts the certificate's own 24-byte header, so a value of 24 or less leaves no PKCS7
  // data.
  if (Auth.Length <= kCertHeaderSize) {
    Image.Fail (fmt::format ("dwLength {} leaves no certificate data after the certificate's {}-byte header", Auth.Length,
                             kCertHeaderSize));
  }

  // At least one byte must remain after the count and the certificate, which is the payload that
  // the signature covers. With ImageSize 1000, dwLength may be at most 991.
  if ((std::uint64_t)kMonotonicCountSize + Auth.Length >= Item.ImageSize) {
    Image.Fail (fmt::format ("dwLength {} reaches the end of the {}-byte image: nothing is left after the signature",
                             Auth.Length, Item.ImageSize));
  }

  if (Auth.Revision != kWinCertRevision) {
    Image.Fail (fmt::format ("wRevision 0x{:04X}, where the driver takes 0x{:04X}", Auth.Revision, kWinCertRevision));
  }

  if (Auth.CertificateType != WIN_CERT_TYPE_EFI_GUID) {
    Image.Fail (fmt::format ("wCertificateType 0x{:04X}, where the driver takes WIN_CERT_TYPE_EFI_GUID (0x{:04X})",
                             Auth.CertificateType, WIN_CERT_TYPE_EFI_GUID));
  }

  if (!SameGuid (Auth.CertType, Pkcs7CertTypeGuid ())) {
    Image.Fail (fmt::format ("CertType {}, where the driver takes PKCS7 ({})", GuidText (Auth.CertType),
                             GuidText (Pkcs7CertTypeGuid ())));
  }

  // SignedStart is measured from the image start. With dwLength 900, the signed bytes begin at
  // 908.
  const std::size_t  SignedStart = kMonotonicCountSize + Auth.Length;
  // The PKCS7 blob starts right after the 32 fixed bytes, and its size is dwLength minus the
  // certificate header.
  Auth.Pkcs7      = Image.Slice (kAuthHeaderSize, Auth.Length - kCertHeaderSize);
  Auth.SignedData = Image.Slice (SignedStart, Item.ImageSize - SignedStart);
  // The signed message is the payload followed by the monotonic count as 8 little-endian bytes.
  // With ImageSize 1000 and dwLength 900, that is 92 bytes of payload plus 8, giving 100 bytes.
  for (std::size_t Index = 0; Index < kMonotonicCountSize; Index++) {
    Auth.SignedData.push_back ((std::uint8_t)(Auth.MonotonicCount >> (8 * Index)));
  }

  return SignedStart;
}

}  // namespace

bool
SameGuid (
  const EFI_GUID  &A,
  const EFI_GUID  &B
  )
{
  // Compares the GUIDs field by field, with Data4 compared as raw bytes.
  return (A.Data1 == B.Data1) && (A.Data2 == B.Data2) && (A.Data3 == B.Data3)
         && (std::memcmp (A.Data4, B.Data4, sizeof (A.Data4)) == 0);
}

EFI_GUID
FmpCapsuleGuid ()
{
  return EFI_GUID EFI_FIRMWARE_MANAGEMENT_CAPSULE_ID_GUID;
}

EFI_GUID
Pkcs7CertTypeGuid ()
{
  return EFI_GUID EFI_CERT_TYPE_PKCS7_GUID;
}

EFI_GUID
DriverImageTypeId ()
{
  // Reads the image type GUID from the fixed PCD, the same value the driver is built with.
  return *(const EFI_GUID *)FixedPcdGetPtr (PcdTouchFmpImageTypeIdGuid);
}

bool
LooksLikeFmpCapsule (
  const std::vector<std::uint8_t>  &Bytes
  )
{
  // Only the capsule GUID at the file's start is compared, so a file that matches may still fail
  // ParseCapsule.
  if (Bytes.size () < sizeof (EFI_GUID)) {
    return false;
  }

  // The copy holds exactly 16 bytes, so the Fields view over it covers the GUID and its read
  // cannot fail.
  std::vector<std::uint8_t>  Start (Bytes.begin (), Bytes.begin () + sizeof (EFI_GUID));
  const std::string          Path;
  return SameGuid (Fields (Path, Start, 0, Start.size (), "").Guid (0), FmpCapsuleGuid ());
}

CapsuleView
ParseCapsule (
  const std::string                &Path,
  const std::vector<std::uint8_t>  &Bytes
  )
{
  CapsuleView  View;

  // The order matters, because each step relies on the bounds the one before it proved. The header
  // fixes where the FMP header sits, and the offsets fix each item's span.
  ReadCapsuleHeader (Path, Bytes, View);
  const std::vector<std::uint64_t>  Offsets = ReadFmpHeader (Path, Bytes, View);
  const std::size_t                 FmpStart = View.HeaderSize;

  // Embedded drivers take the first offsets and are skipped. Payload items are numbered from 1 in
  // messages, so with 1 driver, offset index 1 becomes item 1.
  for (std::size_t Index = View.EmbeddedDriverCount; Index < Offsets.size (); Index++) {
    const std::size_t  Start = FmpStart + (std::size_t)Offsets[Index];
    // The last item runs to the end of the file, which by then equals CapsuleImageSize.
    const std::size_t  End   = (Index + 1 < Offsets.size ()) ? FmpStart + (std::size_t)Offsets[Index + 1] : Bytes.size ();
    View.Items.push_back (ReadItem (Path, Bytes, Start, End, Index - View.EmbeddedDriverCount + 1));
  }

  // The driver takes the item of its own image type; another item's
  // package is still what an inspection shows.
  View.Inspected = 0;
  // The first item with the driver's image type wins. If none matches, the first item is kept,
  // which always exists because PayloadItemCount is not 0.
  for (std::size_t Index = 0; Index < View.Items.size (); Index++) {
    if (SameGuid (View.Items[Index].ImageTypeId, DriverImageTypeId ())) {
      View.Inspected = Index;
      break;
    }
  }

  const CapsuleItem  &Item     = View.Items[View.Inspected];
  const std::size_t  AfterAuth = ReadAuthentication (Path, Bytes, Item, View.Authentication);

  // The FMP payload header, as FmpPayloadHeaderLibV1 reads it: at least one
  // byte must follow its 16.
  const std::size_t  Left = Item.ImageSize - AfterAuth;
  const Fields       Payload (Path, Bytes, Item.ImageOffset + AfterAuth, Left, "payload header");
  // The header must fit and leave at least one byte for the package. With 16-byte headers, Left
  // must be 17 or more.
  if (Left <= kFmpPayloadHeaderSize) {
    Payload.Fail (fmt::format ("{} bytes follow the signature; the header takes {} and the package at least 1", Left,
                               kFmpPayloadHeaderSize));
  }

  CapsulePayloadHeader  &Header = View.PayloadHeader;
  // The signature, header size and the two versions are four little-endian words at offsets 0, 4,
  // 8 and 12.
  Header.Signature              = Payload.U32 (0);
  Header.HeaderSize             = Payload.U32 (4);
  Header.FwVersion              = Payload.U32 (8);
  Header.LowestSupportedVersion = Payload.U32 (12);
  if (Header.Signature != kFmpPayloadHeaderSignature) {
    Payload.Fail (fmt::format ("signature 0x{:08X}, where \"MSS1\" (0x{:08X}) is awaited right after the signature",
                               Header.Signature, kFmpPayloadHeaderSignature));
  }

  // HeaderSize may exceed 16, and the package text then starts after the extra bytes. It may not
  // run past the image.
  if ((Header.HeaderSize < kFmpPayloadHeaderSize) || (Header.HeaderSize > Left)) {
    Payload.Fail (fmt::format ("HeaderSize {}, where {} to {} (the bytes left in the image) are possible", Header.HeaderSize,
                               kFmpPayloadHeaderSize, Left));
  }

  // The text runs from the payload header's end to the image's end, so the vendor code is not part
  // of it.
  View.TextOffset = Item.ImageOffset + AfterAuth + Header.HeaderSize;
  View.Text.assign (Bytes.begin () + (std::ptrdiff_t)View.TextOffset,
                    Bytes.begin () + (std::ptrdiff_t)(Item.ImageOffset + Item.ImageSize));
  return View;
}

std::vector<std::string>
CapsuleFlagList (
  std::uint32_t  Flags
  )
{
  std::vector<std::string>  Names;
  // Names come out in kCapsuleFlags order, whatever bit order Flags uses.
  for (const CapsuleFlag &Flag : kCapsuleFlags) {
    if ((Flags & Flag.Bit) != 0) {
      Names.emplace_back (Flag.Name);
    }
  }

  return Names;
}

std::string
CapsuleFlagNames (
  std::uint32_t  Flags
  )
{
  std::string  Names;
  auto         Add = [&](const std::string &Name) { Names += (Names.empty () ? "" : ", ") + Name; };

  // Other begins as every bit outside the OEM mask, and then the known flags are cleared from it.
  // Whatever remains is reported as reserved.
  std::uint32_t  Other = Flags & ~kCapsuleOemFlagsMask;
  for (const CapsuleFlag &Flag : kCapsuleFlags) {
    Other &= ~Flag.Bit;
  }

  // Known names come first, then the OEM bits as one hex value, then the reserved bits. All parts
  // are joined with ", ".
  for (const std::string &Name : CapsuleFlagList (Flags)) {
    Add (Name);
  }

  if ((Flags & kCapsuleOemFlagsMask) != 0) {
    Add (fmt::format ("OEM 0x{:04X}", Flags & kCapsuleOemFlagsMask));
  }

  if (Other != 0) {
    Add (fmt::format ("reserved 0x{:08X}", Other));
  }

  // A Flags value of 0 yields "none" rather than an empty string.
  return Names.empty () ? "none" : Names;
}

}  // namespace touchfw

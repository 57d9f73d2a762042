// The firmware's non-volatile variable store, read from a file.

#include "EsrtVarstore.h"

#include <fmt/core.h>

#include <cstring>

extern "C" {
#include <Pi/PiFirmwareVolume.h>
#include <Guid/SystemNvDataGuid.h>
#include <Guid/VariableFormat.h>
}

namespace touchfw::varstore {

namespace {

// The layouts as EDK II writes them, on every architecture.
static_assert (sizeof (EFI_FIRMWARE_VOLUME_HEADER) == 64);
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert (sizeof (VARIABLE_STORE_HEADER) == 28);
static_assert (sizeof (VARIABLE_HEADER) == 32);
static_assert (sizeof (AUTHENTICATED_VARIABLE_HEADER) == 60);
static_assert (OFFSET_OF (AUTHENTICATED_VARIABLE_HEADER, NameSize) == 36);
static_assert (OFFSET_OF (AUTHENTICATED_VARIABLE_HEADER, VendorGuid) == 44);

constexpr EFI_GUID  kNvDataFvGuid       = EFI_SYSTEM_NV_DATA_FV_GUID;
constexpr EFI_GUID  kPlainStoreGuid     = EFI_VARIABLE_GUID;
constexpr EFI_GUID  kAuthenticatedGuid  = EFI_AUTHENTICATED_VARIABLE_GUID;

/// A variable whose update into a new copy is under way: still the live one
/// until that copy is complete.
constexpr uint8_t  kInDeletedTransition = VAR_IN_DELETED_TRANSITION & VAR_ADDED;

bool
SameGuid (const EFI_GUID &A, const EFI_GUID &B)
{
  return std::memcmp (&A, &B, sizeof (EFI_GUID)) == 0;
}

std::string
GuidText (const EFI_GUID &Guid)
{
  return fmt::format ("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                      Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2],
                      Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
}

/// Copies a T out of Image at Offset; the caller has checked the bounds.
template <typename T>
T
ReadAt (std::span<const uint8_t> Image, size_t Offset)
{
  T  Value;
  std::memcpy (&Value, Image.data () + Offset, sizeof (T));
  return Value;
}

constexpr uint64_t
AlignHeader (uint64_t Offset)
{
  return (Offset + HEADER_ALIGNMENT - 1) & ~(uint64_t)(HEADER_ALIGNMENT - 1);
}

/// Checks the firmware volume header; returns where the volume's data starts
/// and the volume's length.
void
CheckVolume (std::span<const uint8_t> Image, size_t &DataStart, size_t &VolumeLength)
{
  if (Image.size () < sizeof (EFI_FIRMWARE_VOLUME_HEADER)) {
    throw VarstoreError (fmt::format ("{} bytes are too few for a firmware volume header", Image.size ()));
  }

  const auto  Fv = ReadAt<EFI_FIRMWARE_VOLUME_HEADER>(Image, 0);
  if (Fv.Signature != EFI_FVH_SIGNATURE) {
    throw VarstoreError ("no firmware volume signature \"_FVH\" at byte 40");
  }

  if (!SameGuid (Fv.FileSystemGuid, kNvDataFvGuid)) {
    throw VarstoreError (fmt::format ("the firmware volume holds file system {}, not non-volatile variables",
                                      GuidText (Fv.FileSystemGuid)));
  }

  if ((Fv.HeaderLength < sizeof (EFI_FIRMWARE_VOLUME_HEADER)) || (Fv.HeaderLength % 2 != 0) ||
      (Fv.HeaderLength > Fv.FvLength))
  {
    throw VarstoreError (fmt::format ("the firmware volume header length {} is impossible", Fv.HeaderLength));
  }

  if (Fv.FvLength > Image.size ()) {
    throw VarstoreError (fmt::format ("the firmware volume is {} bytes but the file only {}: truncated",
                                      Fv.FvLength, Image.size ()));
  }

  uint16_t  Sum = 0;
  for (size_t Offset = 0; Offset < Fv.HeaderLength; Offset += 2) {
    Sum = (uint16_t)(Sum + ReadAt<uint16_t>(Image, Offset));
  }

  if (Sum != 0) {
    throw VarstoreError ("the firmware volume header checksum is wrong");
  }

  DataStart    = Fv.HeaderLength;
  VolumeLength = (size_t)Fv.FvLength;
}

/// The common fields of both header forms.
struct HeaderFields {
  uint16_t    StartId;
  uint8_t     State;
  uint32_t    Attributes;
  uint32_t    NameSize;
  uint32_t    DataSize;
  EFI_GUID    Guid;
};

HeaderFields
ReadHeader (std::span<const uint8_t> Image, size_t Offset, StoreFormat Format)
{
  if (Format == StoreFormat::Authenticated) {
    const auto  H = ReadAt<AUTHENTICATED_VARIABLE_HEADER>(Image, Offset);
    return { H.StartId, H.State, H.Attributes, H.NameSize, H.DataSize, H.VendorGuid };
  }

  const auto  H = ReadAt<VARIABLE_HEADER>(Image, Offset);
  return { H.StartId, H.State, H.Attributes, H.NameSize, H.DataSize, H.VendorGuid };
}

/// The name of a copy, or nothing when it is not a NUL-terminated UTF-16
/// string filling its size.
std::optional<std::u16string>
ReadName (std::span<const uint8_t> Image, size_t Offset, uint32_t Size)
{
  if ((Size < 2) || (Size % 2 != 0)) {
    return std::nullopt;
  }

  std::u16string  Name (Size / 2, u'\0');
  std::memcpy (Name.data (), Image.data () + Offset, Size);
  if (Name.back () != u'\0') {
    return std::nullopt;
  }

  Name.pop_back ();
  if (Name.find (u'\0') != std::u16string::npos) {
    return std::nullopt;
  }

  return Name;
}

}  // namespace

Store
ParseStore (std::span<const uint8_t> Image)
{
  size_t  DataStart;
  size_t  VolumeLength;
  CheckVolume (Image, DataStart, VolumeLength);

  if (VolumeLength - DataStart < sizeof (VARIABLE_STORE_HEADER)) {
    throw VarstoreError ("the firmware volume has no room for a variable store header");
  }

  const auto  Header = ReadAt<VARIABLE_STORE_HEADER>(Image, DataStart);
  Store       Result { StoreFormat::Plain, DataStart, Header.Size, {} };
  if (SameGuid (Header.Signature, kAuthenticatedGuid)) {
    Result.Format = StoreFormat::Authenticated;
  } else if (!SameGuid (Header.Signature, kPlainStoreGuid)) {
    throw VarstoreError (fmt::format ("no variable store header after the firmware volume header (signature {})",
                                      GuidText (Header.Signature)));
  }

  if ((Header.Format != VARIABLE_STORE_FORMATTED) || (Header.State != VARIABLE_STORE_HEALTHY)) {
    throw VarstoreError (fmt::format ("the variable store is not formatted and healthy (format 0x{:02x}, state 0x{:02x})",
                                      Header.Format, Header.State));
  }

  if ((Header.Size < sizeof (VARIABLE_STORE_HEADER)) || (Header.Size > VolumeLength - DataStart)) {
    throw VarstoreError (fmt::format ("the variable store claims {} bytes, more than its volume holds", Header.Size));
  }

  const size_t  HeaderSize = (Result.Format == StoreFormat::Authenticated) ? sizeof (AUTHENTICATED_VARIABLE_HEADER)
                                                                           : sizeof (VARIABLE_HEADER);
  const uint64_t  End = (uint64_t)DataStart + Header.Size;
  uint64_t        Offset = AlignHeader (DataStart + sizeof (VARIABLE_STORE_HEADER));

  // Every size is 32 bits wide and the store lies within the image, so the
  // sums below cannot overflow 64 bits.
  while (Offset + HeaderSize <= End) {
    const HeaderFields  H = ReadHeader (Image, (size_t)Offset, Result.Format);
    if (H.StartId != VARIABLE_DATA) {
      break;   // the erased space after the last variable
    }

    // A header whose write was cut short still has erased fields: the
    // firmware takes its name and data as empty and steps over the header.
    uint32_t  NameSize = H.NameSize;
    uint32_t  DataSize = H.DataSize;
    if ((H.State == 0xFF) || (NameSize == 0xFFFFFFFF) || (DataSize == 0xFFFFFFFF) || (H.Attributes == 0xFFFFFFFF)) {
      NameSize = 0;
      DataSize = 0;
    }

    const uint64_t  NameOffset = Offset + HeaderSize;
    const uint64_t  DataOffset = NameOffset + NameSize + GET_PAD_SIZE (NameSize);
    const uint64_t  DataEnd    = DataOffset + DataSize;
    if (DataEnd > End) {
      break;   // sizes that run past the store: nothing after this can be trusted
    }

    if ((H.State == VAR_ADDED) || (H.State == kInDeletedTransition) ||
        (H.State == (VAR_ADDED & VAR_IN_DELETED_TRANSITION & VAR_DELETED)) || (H.State == (VAR_ADDED & VAR_DELETED)))
    {
      if (auto Name = ReadName (Image, (size_t)NameOffset, NameSize)) {
        Result.Copies.push_back ({ std::move (*Name), H.Guid, H.Attributes, H.State, (size_t)Offset,
                                   std::vector<uint8_t>(Image.begin () + (ptrdiff_t)DataOffset,
                                                        Image.begin () + (ptrdiff_t)DataEnd) });
      }
    }

    Offset = AlignHeader (DataEnd + GET_PAD_SIZE (DataSize));
  }

  return Result;
}

std::optional<VariableCopy>
FindVariable (const Store &Store, std::u16string_view Name, const EFI_GUID &Guid)
{
  const VariableCopy  *Added      = nullptr;
  const VariableCopy  *Transition = nullptr;

  // Copies are appended as they are written: the last one is the newest.
  for (const VariableCopy &Copy : Store.Copies) {
    if ((Copy.Name != Name) || !SameGuid (Copy.Guid, Guid)) {
      continue;
    }

    if (Copy.State == VAR_ADDED) {
      Added = &Copy;
    } else if (Copy.State == kInDeletedTransition) {
      Transition = &Copy;
    }
  }

  if (Added != nullptr) {
    return *Added;
  }

  if (Transition != nullptr) {
    return *Transition;
  }

  return std::nullopt;
}

std::string_view
FormatName (StoreFormat Format)
{
  return (Format == StoreFormat::Authenticated) ? "authenticated" : "plain";
}

std::string
StateName (uint8_t State)
{
  switch (State) {
    case VAR_ADDED: return "added";
    case kInDeletedTransition: return "in deleted transition";
    case VAR_ADDED & VAR_DELETED: return "deleted";
    case VAR_ADDED & VAR_IN_DELETED_TRANSITION & VAR_DELETED: return "deleted";
    case VAR_HEADER_VALID_ONLY: return "header only";
    default: return fmt::format ("state 0x{:02x}", State);
  }
}

}  // namespace touchfw::varstore

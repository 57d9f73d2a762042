// The firmware record: sources and decoding.

#include "EsrtRecord.h"

#include "Hex.h"
#include "EsrtVarstore.h"
#include "Files.h"

#include <Wire/FirmwareRecord.h>
#include <Wire/FmpLastAttempt.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fstream>

extern "C" {
#include <Library/PcdLib.h>
#include <LastAttemptStatus.h>
#include <FmpLastAttemptStatus.h>
}

namespace touchfw::esrt {

namespace {

/// More than any variable or variable store file holds; guards against
/// reading a device or a pipe without end.
constexpr size_t  kMaxInputBytes = 64u << 20;

/// Bytes of the attributes in front of an efivarfs file's data.
constexpr size_t  kEfivarfsAttributeBytes = 4;

// Reads the whole file in 64 KiB chunks. A file that cannot be opened or read is a usage error
// (exit 2); one beyond kMaxInputBytes is exit 1. RequireReadableFile runs first, so a missing path
// or a directory is reported by it.
std::vector<uint8_t>
ReadBytes (const std::filesystem::path &Path)
{
  RequireReadableFile (Path.string ());
  std::ifstream  In (Path, std::ios::binary);
  if (!In) {
    throw CommandError { kExitUsage, fmt::format ("cannot read {}: {}", Path.string (), std::strerror (errno)) };
  }

  std::vector<uint8_t>  Bytes;
  char                  Chunk[65536];
  // The second test keeps the last, short chunk. For a 70,000-byte file, the first read gives
  // 65,536 bytes; the second fails but gcount is 4,464, which is appended; the third has gcount 0,
  // which ends the loop.
  while (In.read (Chunk, sizeof (Chunk)) || (In.gcount () > 0)) {
    Bytes.insert (Bytes.end (), Chunk, Chunk + In.gcount ());
    // Checked after each chunk, so at most one chunk past the limit is held before the refusal.
    if (Bytes.size () > kMaxInputBytes) {
      throw CommandError { kExitFailure, fmt::format ("{} is larger than {} MiB: neither a variable nor a variable store",
                                                      Path.string (), kMaxInputBytes >> 20) };
    }
  }

  // Every loop ends with eof and fail set, so only bad marks a real read error.
  if (In.bad ()) {
    throw CommandError { kExitUsage, fmt::format ("cannot read {}", Path.string ()) };
  }

  return Bytes;
}

// The record's variable name as UTF-16 code units: the first FIRMWARE_RECORD_NAME_LENGTH units of
// FIRMWARE_RECORD_NAME, in the form varstore::FindVariable is given.
std::u16string
RecordName ()
{
  return std::u16string (FIRMWARE_RECORD_NAME, FIRMWARE_RECORD_NAME + FIRMWARE_RECORD_NAME_LENGTH);
}

// Little-endian whatever the host: bytes 07 00 00 00 give 7. The caller must supply at least four
// bytes.
uint32_t
ReadU32 (const uint8_t *Bytes)
{
  return (uint32_t)Bytes[0] | ((uint32_t)Bytes[1] << 8) | ((uint32_t)Bytes[2] << 16) | ((uint32_t)Bytes[3] << 24);
}

/// What FmpDxe's own last attempt codes say (FmpDevicePkg's
/// FmpLastAttemptStatus.h); nothing for a code it does not define.
const char *
FmpDxeStatusText (uint32_t Status)
{
  struct Code {
    uint32_t      Value;
    const char    *Text;
  };
  static constexpr Code  kCodes[] = {
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_GET_FMP_HEADER, "the FMP payload header could not be read" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_PROGRESS_CALLBACK_ERROR, "the progress callback failed" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_CHECK_POWER_API, "the power check failed" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_CHECK_SYS_THERMAL_API, "the thermal check failed" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_THERMAL, "the system is too hot" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_CHECK_SYS_ENV_API, "the environment check failed" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_SYSTEM_ENV, "the system environment does not allow it" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_GET_FMP_HEADER_SIZE, "the FMP payload header's size could not be read" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_GET_ALL_HEADER_SIZE, "the headers' size could not be read" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_GET_FMP_HEADER_VERSION, "the FMP payload header's version could not be read" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_IMAGE_NOT_PROVIDED, "no image given" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_IMAGE_NOT_UPDATABLE, "the image is not updatable" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_INVALID_CERTIFICATE, "the driver's certificate is not valid" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_INVALID_IMAGE_INDEX, "wrong image index" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_INVALID_KEY_LENGTH, "a key's length is not valid" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_INVALID_KEY_LENGTH_VALUE, "a key's length value is not valid" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_VERSION_TOO_LOW, "version below the lowest supported" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_DEVICE_LOCKED, "the device is locked" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_IMAGE_AUTH_FAILURE, "signature not verified" },
    { LAST_ATTEMPT_STATUS_DRIVER_ERROR_PROTOCOL_ARG_MISSING, "an argument is missing" },
  };
  // Linear search over the table. A null result lets LastAttemptStatusName fall back to a plainer
  // name.
  for (const Code &Entry : kCodes) {
    if (Entry.Value == Status) {
      return Entry.Text;
    }
  }

  return nullptr;
}

}  // namespace

// Data1 to Data3 are printed as zero-padded numbers and Data4 as eight bytes in order, all
// lower-case. The result is the 36-character form that ParseGuid reads back and that efivarfs file
// names use.
std::string
FormatGuid (const EFI_GUID &Guid)
{
  return fmt::format ("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                      Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2],
                      Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
}

std::optional<EFI_GUID>
ParseGuid (std::string_view Text)
{
  // 8-4-4-4-12 hexadecimal digits; the first three groups are numbers, the
  // last two bytes in order.
  constexpr size_t  kDashes[] = { 8, 13, 18, 23 };
  // Fixing the length first means the dashes at fixed places leave exactly 32 digits, so the loop
  // below always yields the 16 bytes read further down.
  if (Text.size () != 36) {
    return std::nullopt;
  }

  std::vector<uint8_t>  Bytes;
  for (size_t Index = 0; Index < Text.size (); Index++) {
    const bool  Dash = (Index == kDashes[0]) || (Index == kDashes[1]) || (Index == kDashes[2]) || (Index == kDashes[3]);
    // A dash must stand at each of 8, 13, 18 and 23 and nowhere else. "-" in a digit position or a
    // digit at a dash position both fail.
    if (Dash != (Text[Index] == '-')) {
      return std::nullopt;
    }

    if (Dash) {
      continue;
    }

    // Two digits are taken at a time, and the Index++ below skips the second. Every group has an
    // even length, so a pair never straddles a dash.
    const int  High = HexDigitValue (Text[Index]);
    const int  Low  = (Index + 1 < Text.size ()) ? HexDigitValue (Text[Index + 1]) : -1;
    if ((High < 0) || (Low < 0)) {
      return std::nullopt;
    }

    Bytes.push_back ((uint8_t)(High * 16 + Low));
    Index++;
  }

  EFI_GUID  Guid;
  // Data1 to Data3 are built most significant byte first, as written: "01234567-89ab-cdef-..."
  // gives Data1 0x01234567, Data2 0x89ab and Data3 0xcdef. Data4 keeps the text's byte order.
  Guid.Data1 = ((uint32_t)Bytes[0] << 24) | ((uint32_t)Bytes[1] << 16) | ((uint32_t)Bytes[2] << 8) | Bytes[3];
  Guid.Data2 = (uint16_t)((Bytes[4] << 8) | Bytes[5]);
  Guid.Data3 = (uint16_t)((Bytes[6] << 8) | Bytes[7]);
  std::memcpy (Guid.Data4, &Bytes[8], 8);
  return Guid;
}

EFI_GUID
DefaultRecordGuid ()
{
  // The fixed PCD's bytes, taken as a GUID, are the vendor GUID the image is built with.
  return *(const EFI_GUID *)FixedPcdGetPtr (PcdFirmwareRecordGuid);
}

std::string
EfivarfsName (const EFI_GUID &Guid)
{
  // efivarfs names each variable's file as NAME-GUID, with the GUID in lower case.
  return "VR_ESRT-" + FormatGuid (Guid);
}

std::string
LastAttemptStatusName (uint32_t Status)
{
  // The codes UEFI defines are named outright. Any other code falls through to the vendor range
  // test or to "not a UEFI value".
  switch (Status) {
    case LAST_ATTEMPT_STATUS_SUCCESS: return "success";
    case LAST_ATTEMPT_STATUS_ERROR_UNSUCCESSFUL: return "unsuccessful";
    case LAST_ATTEMPT_STATUS_ERROR_INSUFFICIENT_RESOURCES: return "insufficient resources";
    case LAST_ATTEMPT_STATUS_ERROR_INCORRECT_VERSION: return "incorrect version";
    case LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT: return "invalid format";
    case LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR: return "authentication error";
    case LAST_ATTEMPT_STATUS_ERROR_PWR_EVT_AC: return "power event, AC";
    case LAST_ATTEMPT_STATUS_ERROR_PWR_EVT_BATT: return "power event, battery";
    case LAST_ATTEMPT_STATUS_ERROR_UNSATISFIED_DEPENDENCIES: return "unsatisfied dependencies";
    default: break;
  }

  // Inside UEFI's vendor range, the controller's texts are tried before FmpDxe's. A code that
  // neither table knows is still called vendor-defined.
  if ((Status >= LAST_ATTEMPT_STATUS_ERROR_UNSUCCESSFUL_VENDOR_RANGE_MIN) &&
      (Status <= LAST_ATTEMPT_STATUS_ERROR_UNSUCCESSFUL_VENDOR_RANGE_MAX))
  {
    // The controller's FMP device leaves codes of its own there, each naming
    // the step of the update that failed.
    if (const CHAR8 *Step = TouchFmpLasText (Status); Step != nullptr) {
      return std::string ("unsuccessful, vendor-defined: ") + Step;
    }

    // EDK II's FmpDxe leaves its own below them, for the checks it makes
    // before the device sees the image.
    if (const char *Check = FmpDxeStatusText (Status); Check != nullptr) {
      return std::string ("unsuccessful, FmpDxe: ") + Check;
    }

    return "unsuccessful, vendor-defined";
  }

  // Any other value, such as one between UEFI's defined codes and the vendor range, or one above
  // that range.
  return "not a UEFI value";
}

std::string
FwTypeName (uint32_t Type)
{
  switch (Type) {
    case ESRT_FW_TYPE_UNKNOWN: return "unknown";
    case ESRT_FW_TYPE_SYSTEMFIRMWARE: return "system firmware";
    case ESRT_FW_TYPE_DEVICEFIRMWARE: return "device firmware";
    case ESRT_FW_TYPE_UEFIDRIVER: return "UEFI driver";
    default: return "not a UEFI value";
  }
}

// Names each known bit in table order, joined by commas, and shows the bits left over together in
// hex. 0x00000007 gives "non-volatile, boot service access, runtime access"; 0x80000001 gives
// "non-volatile, unknown bits 0x80000000"; 0 gives "none".
std::string
AttributeNames (uint32_t Attributes)
{
  struct Bit {
    uint32_t       Mask;
    const char    *Name;
  };
  constexpr Bit  kBits[] = {
    { EFI_VARIABLE_NON_VOLATILE, "non-volatile" },
    { EFI_VARIABLE_BOOTSERVICE_ACCESS, "boot service access" },
    { EFI_VARIABLE_RUNTIME_ACCESS, "runtime access" },
    { EFI_VARIABLE_HARDWARE_ERROR_RECORD, "hardware error record" },
    { EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "authenticated write access" },
    { EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "time-based authenticated write access" },
    { EFI_VARIABLE_APPEND_WRITE, "append write" },
  };
  std::string  Names;
  uint32_t     Rest = Attributes;
  for (const Bit &B : kBits) {
    if ((Attributes & B.Mask) != 0) {
      Names += (Names.empty () ? "" : ", ") + std::string (B.Name);
      Rest  &= ~B.Mask;
    }
  }

  if (Rest != 0) {
    Names += (Names.empty () ? "" : ", ") + fmt::format ("unknown bits 0x{:08x}", Rest);
  }

  return Names.empty () ? "none" : Names;
}

// An efivarfs file holds the variable's 4 attribute bytes, then its data. A file that is absent
// means no record (exit 1), not an unreadable input.
VariableContent
ReadEfivarfs (const std::filesystem::path &Directory, const EFI_GUID &Guid)
{
  const std::filesystem::path  Path = Directory / EfivarfsName (Guid);
  std::error_code              Error;
  // An exists check that fails is treated as absent, through the error_code form, rather than
  // throwing.
  if (!std::filesystem::exists (Path, Error)) {
    throw CommandError { kExitFailure, fmt::format ("no variable {} in {}: the firmware record does not exist",
                                                    EfivarfsName (Guid), Directory.string ()) };
  }

  std::vector<uint8_t>  Bytes = ReadBytes (Path);
  // A file of exactly 4 bytes gives empty data. DecodeRecord then refuses it for being shorter
  // than a record.
  if (Bytes.size () < kEfivarfsAttributeBytes) {
    throw CommandError { kExitFailure, fmt::format ("{} is not an efivarfs variable: {} bytes, fewer than its 4 attribute bytes",
                                                    Path.string (), Bytes.size ()) };
  }

  VariableContent  Content;
  Content.Attributes = ReadU32 (Bytes.data ());
  Content.Data.assign (Bytes.begin () + kEfivarfsAttributeBytes, Bytes.end ());
  Content.Origin = Path.string ();
  return Content;
}

// Attributes stay empty because a bare file carries none, and RecordText then prints no
// attributes. Origin is the path as given.
VariableContent
ReadRecordFile (const std::filesystem::path &File)
{
  VariableContent  Content;
  Content.Data   = ReadBytes (File);
  Content.Origin = File.string ();
  // A whole variable store handed over by mistake would decode as garbage.
  bool  IsStore = true;
  // Only whether ParseStore accepts the bytes matters; its result is discarded. An accepted store
  // is refused with exit 1 and a pointer to --varstore.
  try {
    (void)varstore::ParseStore (Content.Data);
  } catch (const varstore::VarstoreError &) {
    IsStore = false;
  }

  if (IsStore) {
    throw CommandError { kExitFailure, fmt::format ("{} is a firmware variable store, not a record's bytes: use --varstore",
                                                    File.string ()) };
  }

  return Content;
}

VariableContent
ReadVarstore (const std::filesystem::path &File, const EFI_GUID &Guid)
{
  // A store the parser refuses is exit 1, with the parser's reason appended.
  const std::vector<uint8_t>  Bytes = ReadBytes (File);
  varstore::Store             Store;
  try {
    Store = varstore::ParseStore (Bytes);
  } catch (const varstore::VarstoreError &Error) {
    throw CommandError { kExitFailure, fmt::format ("{} is not a firmware variable store: {}", File.string (), Error.what ()) };
  }

  // The record is looked up by its UTF-16 name and the vendor GUID. Origin then records the
  // store's format and the found copy's byte offset and state, so the printout shows which copy
  // was decoded.
  const auto  Copy = varstore::FindVariable (Store, RecordName (), Guid);
  if (!Copy) {
    throw CommandError { kExitFailure, fmt::format ("no variable {} in {} ({} variable store): the firmware record does not exist",
                                                    EfivarfsName (Guid), File.string (), varstore::FormatName (Store.Format)) };
  }

  VariableContent  Content;
  Content.Data       = Copy->Data;
  Content.Attributes = Copy->Attributes;
  Content.Origin     = fmt::format ("{}, {} variable store, copy at byte 0x{:x} ({})", File.string (),
                                    varstore::FormatName (Store.Format), Copy->Offset, varstore::StateName (Copy->State));
  return Content;
}

EFI_SYSTEM_RESOURCE_ENTRY
DecodeRecord (const VariableContent &Content)
{
  // Shorter data is no record (exit 1). Longer data is accepted and only its leading bytes are
  // decoded; RecordText reports the surplus.
  if (Content.Data.size () < FIRMWARE_RECORD_SIZE) {
    throw CommandError { kExitFailure, fmt::format ("{}: the variable holds {} bytes, a firmware record needs {}",
                                                    Content.Origin, Content.Data.size (), FIRMWARE_RECORD_SIZE) };
  }

  EFI_SYSTEM_RESOURCE_ENTRY  Entry;
  // Copied rather than cast, so the alignment of the vector's bytes does not matter.
  std::memcpy (&Entry, Content.Data.data (), sizeof (Entry));
  return Entry;
}

nlohmann::ordered_json
RecordJson (const EFI_SYSTEM_RESOURCE_ENTRY &Entry)
{
  // ordered_json keeps the keys in the order set here, which matches the text form. FwClass is a
  // string and all the other fields stay plain numbers.
  nlohmann::ordered_json  Json;
  Json["FwClass"]                  = FormatGuid (Entry.FwClass);
  Json["FwType"]                   = Entry.FwType;
  Json["FwVersion"]                = Entry.FwVersion;
  Json["LowestSupportedFwVersion"] = Entry.LowestSupportedFwVersion;
  Json["CapsuleFlags"]             = Entry.CapsuleFlags;
  Json["LastAttemptVersion"]       = Entry.LastAttemptVersion;
  Json["LastAttemptStatus"]        = Entry.LastAttemptStatus;
  return Json;
}

std::string
RecordText (const VariableContent &Content, const EFI_SYSTEM_RESOURCE_ENTRY &Entry)
{
  // Origin is whatever the reader set: the file path, the efivarfs path, or the variable store's
  // description.
  std::string  Text = fmt::format ("{}\n  {} bytes", Content.Origin, Content.Data.size ());
  if (Content.Data.size () > FIRMWARE_RECORD_SIZE) {
    Text += fmt::format (" (the record and {} more)", Content.Data.size () - FIRMWARE_RECORD_SIZE);
  }

  // Only efivarfs and the variable store supply attributes; a --file record shows none.
  if (Content.Attributes) {
    Text += fmt::format (", attributes 0x{:08x} ({})", *Content.Attributes, AttributeNames (*Content.Attributes));
  }

  Text += "\n";
  // The updater writes the version and the last attempt alone; the other
  // fields keep what the record was made with, or what the platform put
  // there. A field still as the updater made it says so, so that a zero GUID
  // or type reads as what it is, not as a fault.
  static const EFI_GUID  kZeroGuid {};
  const bool  ClassAsMade  = (std::memcmp (&Entry.FwClass, &kZeroGuid, sizeof (kZeroGuid)) == 0);
  const bool  LowestAsMade = (Entry.LowestSupportedFwVersion == FIRMWARE_RECORD_LOWEST_SUPPORTED_VERSION);
  constexpr const char  *kAsMade = "as the updater made the record; it never writes this field";
  Text += fmt::format ("FwClass                   {}{}\n", FormatGuid (Entry.FwClass), ClassAsMade ? fmt::format (" (all zero, {})", kAsMade) : "");
  // ESRT_FW_TYPE_UNKNOWN is 0, so a zero type reads as "unknown" and is also flagged as the value
  // the record was made with.
  Text += fmt::format ("FwType                    {} ({}{})\n", Entry.FwType, FwTypeName (Entry.FwType),
                       (Entry.FwType == 0) ? fmt::format (", {}", kAsMade) : "");
  Text += fmt::format ("FwVersion                 0x{:08X}\n", Entry.FwVersion);
  Text += fmt::format ("LowestSupportedFwVersion  0x{:08X}{}\n", Entry.LowestSupportedFwVersion,
                       LowestAsMade ? fmt::format (" ({})", kAsMade) : "");
  // Zero CapsuleFlags are flagged as made in the same way. FwVersion and the last attempt fields
  // never are, because the updater writes them.
  Text += fmt::format ("CapsuleFlags              0x{:08X}{}\n", Entry.CapsuleFlags,
                       (Entry.CapsuleFlags == 0) ? fmt::format (" ({})", kAsMade) : "");
  Text += fmt::format ("LastAttemptVersion        0x{:08X}\n", Entry.LastAttemptVersion);
  // The status is shown both as a number and by name; for example 0 prints as "0 (success)".
  Text += fmt::format ("LastAttemptStatus         {} ({})\n", Entry.LastAttemptStatus, LastAttemptStatusName (Entry.LastAttemptStatus));
  return Text;
}

}  // namespace touchfw::esrt

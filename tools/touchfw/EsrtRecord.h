// The firmware record variable "VR_ESRT" as touchfw reads it: from Linux
// efivarfs, from a file holding the variable's bytes, or from a firmware's
// own variable store; decoded into its EFI_SYSTEM_RESOURCE_ENTRY fields.
#pragma once

#include "Commands.h"

#include <Wire/FirmwareRecord.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace touchfw::esrt {

/// The variable's content as one source gave it.
struct VariableContent {
  std::vector<uint8_t>       Data;
  std::optional<uint32_t>    Attributes;   ///< efivarfs and variable stores carry them; a raw file does not
  std::string                Origin;       ///< where it was read, for people
};

/// "7fc22be2-82be-4b26-8403-e8ac538cee9b": the registry form, lower case.
std::string
FormatGuid (const EFI_GUID &Guid);

/// The registry form back into a GUID; nothing when Text is not one.
std::optional<EFI_GUID>
ParseGuid (std::string_view Text);

/// The GUID the image is built with (PcdFirmwareRecordGuid).
EFI_GUID
DefaultRecordGuid ();

/// "VR_ESRT-<guid>", the variable's file name in efivarfs.
std::string
EfivarfsName (const EFI_GUID &Guid);

/// UEFI's name of a LastAttemptStatus value: "success", "unsuccessful", ...;
/// a code of the controller's FMP device (Wire/FmpLastAttempt.h) also says
/// which step failed.
std::string
LastAttemptStatusName (uint32_t Status);

/// UEFI's name of an ESRT firmware type: "unknown", "system firmware", ...
std::string
FwTypeName (uint32_t Type);

/// "non-volatile, boot service access, runtime access".
std::string
AttributeNames (uint32_t Attributes);

// Sources. Each throws CommandError: kExitUsage when the path cannot be read
// at all, kExitFailure when it holds no record (missing, or not what the
// option says).

/// The VR_ESRT-<guid> file of an efivarfs directory: 4 attribute bytes, then the data.
VariableContent
ReadEfivarfs (const std::filesystem::path &Directory, const EFI_GUID &Guid);

/// A file that holds the variable's data alone.
VariableContent
ReadRecordFile (const std::filesystem::path &File);

/// A firmware's own variable store (an OVMF VARS file): the live copy of VR_ESRT.
VariableContent
ReadVarstore (const std::filesystem::path &File, const EFI_GUID &Guid);

/// The record at the start of the data; kExitFailure when it is shorter
/// than 40 bytes.
EFI_SYSTEM_RESOURCE_ENTRY
DecodeRecord (const VariableContent &Content);

/// FwClass (GUID string) and the six numbers, in the record's order.
nlohmann::ordered_json
RecordJson (const EFI_SYSTEM_RESOURCE_ENTRY &Entry);

/// Every field by name, with the numbers UEFI names decoded.
std::string
RecordText (const VariableContent &Content, const EFI_SYSTEM_RESOURCE_ENTRY &Entry);

}  // namespace touchfw::esrt

// The ESRT as Linux shows it: /sys/firmware/efi/esrt, with the table's
// counts at its top and one directory a resource under entries/.
#pragma once

#include "Commands.h"

#include <Wire/FirmwareRecord.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace touchfw::esrt {

/// Where a running Linux system shows the ESRT.
constexpr const char  *kDefaultEsrtSysfs = "/sys/firmware/efi/esrt";

/// One entries/entryN directory, its files decoded.
struct SysfsEntry {
  std::string                  Name;     ///< "entry0"
  EFI_SYSTEM_RESOURCE_ENTRY    Fields;
};

/// The whole tree: the table's header files and every entry, in the order
/// of their numbers.
struct SysfsTable {
  std::filesystem::path      Directory;
  uint32_t                   Count    = 0;
  uint32_t                   CountMax = 0;
  uint64_t                   Version  = 0;
  std::vector<SysfsEntry>    Entries;
};

/// Reads the tree under Directory. An unreadable or malformed tree (a file
/// missing, a value that is not what Linux writes there, entries that do not
/// match the count) throws CommandError with kExitUsage, naming the file.
SysfsTable
ReadSysfs (const std::filesystem::path &Directory);

/// "32.173.3.4": the controller's version as its four bytes (firmware
/// version, firmware build, configuration high, configuration low), the
/// declared format a cabinet's release uses too.
std::string
QuadVersion (uint32_t Version);

/// The tree as JSON; entries of class Controller are marked "controller" and
/// their versions given in the controller's format.
nlohmann::ordered_json
SysfsJson (const SysfsTable &Table, const EFI_GUID &Controller);

/// The tree for people, the same fields by their sysfs names.
std::string
SysfsText (const SysfsTable &Table, const EFI_GUID &Controller);

}  // namespace touchfw::esrt

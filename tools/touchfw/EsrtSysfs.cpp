// The ESRT as Linux shows it: read from its sysfs tree and printed.

#include "EsrtSysfs.h"

#include "EsrtRecord.h"
#include "Quote.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

namespace touchfw::esrt {

namespace {

namespace fs = std::filesystem;

/// Longer than any value Linux writes in the tree (a GUID and a line end);
/// guards against reading a device or a pipe without end.
constexpr size_t  kMaxValueBytes = 256;

// Every error found in the tree ends here as kExitUsage, with the path leading the message so the
// user sees which file to look at; it never returns.
[[noreturn]] void
Malformed (const fs::path &Path, const std::string &Why)
{
  throw CommandError { kExitUsage, fmt::format ("{}: {}", Path.string (), Why) };
}

/// The file's value, its one line end taken off.
std::string
ReadValue (const fs::path &Path)
{
  std::error_code  Error;
  // The error_code forms do not throw. A directory, a device and a missing path all fail this
  // test, and exists then tells "missing" apart from "not a file" for the message.
  if (!fs::is_regular_file (Path, Error)) {
    Malformed (Path, fs::exists (Path, Error) ? "not a file" : "missing");
  }

  std::ifstream  In (Path, std::ios::binary);
  if (!In) {
    Malformed (Path, fmt::format ("cannot read: {}", std::strerror (errno)));
  }

  // The buffer is one byte longer than the limit, so a single read can tell a value of exactly 256
  // bytes from a longer one. A short file sets eof and fail but not bad, so only a real read error
  // throws below.
  std::string  Value (kMaxValueBytes + 1, '\0');
  In.read (Value.data (), (std::streamsize)Value.size ());
  if (In.bad ()) {
    Malformed (Path, "cannot read");
  }

  // gcount is the number of bytes actually read, for example 37 for a GUID and its line end.
  Value.resize ((size_t)In.gcount ());
  if (Value.size () > kMaxValueBytes) {
    Malformed (Path, fmt::format ("longer than {} bytes: not an ESRT value", kMaxValueBytes));
  }

  // Only one line end is taken off. "5\n\n" keeps a '\n', which the parse in ReadNumber then
  // rejects because it stops short of the end.
  if (!Value.empty () && (Value.back () == '\n')) {
    Value.pop_back ();
  }

  return Value;
}

/// How Linux's ESRT driver prints a field: capsule_flags as 0x and
/// hexadecimal digits, every other number in decimal.
enum class Written { Decimal, Hex };

/// A number as Linux prints that field, and only so: a value written in the
/// other form is no sysfs tree's (a copy edited by hand, or another tool's),
/// and reading 0x20AD0304 as a decimal field would be a guess.
uint64_t
ReadNumber (const fs::path &Path, uint64_t Max, Written Form)
{
  const std::string  Value = ReadValue (Path);
  // rfind from position 0 only tests for a prefix. The prefix decides the form, and that form must
  // match the one the caller expects for this field.
  const bool         Hex   = (Value.rfind ("0x", 0) == 0) || (Value.rfind ("0X", 0) == 0);
  if (Hex != (Form == Written::Hex)) {
    Malformed (Path, fmt::format ("{} is not {}, as Linux writes this field", Quoted (Value, 40),
                                  (Form == Written::Hex) ? "0x and hexadecimal digits" : "a decimal number"));
  }

  // The parse skips the "0x". For example, "0x20AD0304" is parsed from "20AD0304" in base 16,
  // while a bare "0x" leaves First equal to Last and is rejected.
  const char  *First = Value.data () + (Hex ? 2 : 0);
  const char  *Last  = Value.data () + Value.size ();
  uint64_t    Number = 0;
  const auto  Parsed = std::from_chars (First, Last, Number, Hex ? 16 : 10);
  // from_chars accepts no sign or spaces and reports out of range past 64 bits; Max narrows that
  // further. For example, "4294967296" fails every 32-bit field.
  if ((First == Last) || (Parsed.ec != std::errc ()) || (Parsed.ptr != Last) || (Number > Max)) {
    Malformed (Path, fmt::format ("{} is not a number of at most {} bits", Quoted (Value, 40), Max == UINT32_MAX ? 32 : 64));
  }

  return Number;
}

uint32_t
ReadNumber32 (const fs::path &Path, Written Form = Written::Decimal)
{
  // The cast cannot lose bits because Max already bounded the value. Decimal is the default since
  // only capsule_flags is written in hex.
  return (uint32_t)ReadNumber (Path, UINT32_MAX, Form);
}

/// The number of an "entryN" directory; nothing for any other name.
std::optional<uint32_t>
EntryNumber (const std::string &Name)
{
  constexpr std::string_view  Prefix = "entry";
  // The name must be longer than the prefix, so a bare "entry" is refused.
  if ((Name.size () <= Prefix.size ()) || (Name.compare (0, Prefix.size (), Prefix) != 0)) {
    return std::nullopt;
  }

  uint32_t    Number = 0;
  const char  *First = Name.data () + Prefix.size ();
  const char  *Last  = Name.data () + Name.size ();
  const auto  Parsed = std::from_chars (First, Last, Number);
  // from_chars refuses "entry-1", "entry+1" and numbers past 32 bits. The leading-zero test
  // refuses "entry01", so each number has one spelling and two directories can never share a
  // number.
  if ((Parsed.ec != std::errc ()) || (Parsed.ptr != Last) || ((*First == '0') && (Last - First > 1))) {
    return std::nullopt;
  }

  return Number;
}

SysfsEntry
ReadEntry (const fs::path &Directory, const std::string &Name)
{
  // The empty braces zero every field until the files fill them. Any unreadable file throws, so a
  // half-filled entry is never returned.
  SysfsEntry  Entry { Name, {} };
  const auto  ClassPath = Directory / "fw_class";
  const auto  Class     = ParseGuid (ReadValue (ClassPath));
  if (!Class) {
    Malformed (ClassPath, "not a GUID (8-4-4-4-12 hexadecimal digits)");
  }

  Entry.Fields.FwClass                  = *Class;
  Entry.Fields.FwType                   = ReadNumber32 (Directory / "fw_type");
  Entry.Fields.FwVersion                = ReadNumber32 (Directory / "fw_version");
  Entry.Fields.LowestSupportedFwVersion = ReadNumber32 (Directory / "lowest_supported_fw_version");
  Entry.Fields.CapsuleFlags             = ReadNumber32 (Directory / "capsule_flags", Written::Hex);
  Entry.Fields.LastAttemptVersion       = ReadNumber32 (Directory / "last_attempt_version");
  Entry.Fields.LastAttemptStatus        = ReadNumber32 (Directory / "last_attempt_status");
  return Entry;
}

bool
SameGuid (const EFI_GUID &Left, const EFI_GUID &Right)
{
  // GUIDs are compared byte for byte, the same way they are stored in the record.
  return std::memcmp (&Left, &Right, sizeof (EFI_GUID)) == 0;
}

/// A version as the entry's owner writes it: the controller's as its four
/// bytes, any other resource's as the decimal number UEFI gives.
std::string
VersionText (const SysfsEntry &Entry, uint32_t Version, const EFI_GUID &Controller)
{
  return SameGuid (Entry.Fields.FwClass, Controller) ? QuadVersion (Version) : std::to_string (Version);
}

}  // namespace

SysfsTable
ReadSysfs (const fs::path &Directory)
{
  std::error_code  Error;
  // The directory is checked before any file in it, so an absent tree gets the no-ESRT hint
  // instead of a complaint about fw_resource_count.
  if (!fs::is_directory (Directory, Error)) {
    Malformed (Directory, fs::exists (Directory, Error) ? "not a directory" : "missing (no ESRT: not booted through UEFI, "
                                                                              "or the firmware publishes none)");
  }

  SysfsTable  Table;
  Table.Directory = Directory;
  Table.Count     = ReadNumber32 (Directory / "fw_resource_count");
  Table.CountMax  = ReadNumber32 (Directory / "fw_resource_count_max");
  Table.Version   = ReadNumber (Directory / "fw_resource_version", UINT64_MAX, Written::Decimal);

  const fs::path  Entries = Directory / "entries";
  if (!fs::is_directory (Entries, Error)) {
    Malformed (Entries, "missing: the tree has no entries directory");
  }

  std::vector<std::pair<uint32_t, std::string>>  Names;
  // If the listing cannot start, Error is set and the loop runs zero times; the test after it
  // reports that. Any name in entries/ that is not an entryN directory stops the whole read and is
  // not skipped.
  for (const fs::directory_entry &Item : fs::directory_iterator (Entries, Error)) {
    const std::string  Name   = Item.path ().filename ().string ();
    const auto         Number = EntryNumber (Name);
    if (!Number || !Item.is_directory (Error)) {
      Malformed (Item.path (), "not an entry directory (entryN)");
    }

    Names.emplace_back (*Number, Name);
  }

  if (Error) {
    Malformed (Entries, fmt::format ("cannot list: {}", Error.message ()));
  }

  // Linux makes entry0 to entryN-1 for the table's N resources: anything
  // else is a tree that was cut or made by hand wrongly.
  std::sort (Names.begin (), Names.end ());
  // Pairs sort by number first. After sorting, position i must hold entry i: with entry0, entry1
  // and entry3, index 2 finds 3 and reports "entry2 is missing".
  for (uint32_t Index = 0; Index < Names.size (); Index++) {
    if (Names[Index].first != Index) {
      Malformed (Entries, fmt::format ("entry{} is missing", Index));
    }
  }

  // This runs after the gap test, so entries 0 to 2 against a count of 4 are reported as a count
  // mismatch, not as a missing entry.
  if (Names.size () != Table.Count) {
    Malformed (Entries, fmt::format ("holds {} entries, but fw_resource_count is {}", Names.size (), Table.Count));
  }

  // Entries are read in number order, so entry10 follows entry9, not entry1 as a sort by name
  // would give.
  for (const auto &[Number, Name] : Names) {
    Table.Entries.push_back (ReadEntry (Entries / Name, Name));
  }

  return Table;
}

std::string
QuadVersion (uint32_t Version)
{
  // The top byte needs no mask, since shifting a 32-bit value right by 24 leaves only 8 bits. For
  // example, 0x20AD0304 gives 32, 173, 3 and 4.
  return fmt::format ("{}.{}.{}.{}", Version >> 24, (Version >> 16) & 0xFF, (Version >> 8) & 0xFF, Version & 0xFF);
}

nlohmann::ordered_json
SysfsJson (const SysfsTable &Table, const EFI_GUID &Controller)
{
  // ordered_json keeps keys in insertion order, so the output follows the sysfs field order. Each
  // number appears raw, followed by its decoded text where one exists.
  nlohmann::ordered_json  Json;
  Json["sysfs"]                 = Table.Directory.string ();
  Json["fw_resource_count"]     = Table.Count;
  Json["fw_resource_count_max"] = Table.CountMax;
  Json["fw_resource_version"]   = Table.Version;
  Json["entries"]               = nlohmann::ordered_json::array ();
  for (const SysfsEntry &Entry : Table.Entries) {
    const EFI_SYSTEM_RESOURCE_ENTRY  &Fields = Entry.Fields;
    Json["entries"].push_back ({
      { "entry", Entry.Name },
      { "fw_class", FormatGuid (Fields.FwClass) },
      { "controller", SameGuid (Fields.FwClass, Controller) },
      { "fw_type", Fields.FwType },
      { "fw_type_name", FwTypeName (Fields.FwType) },
      { "fw_version", Fields.FwVersion },
      { "fw_version_text", VersionText (Entry, Fields.FwVersion, Controller) },
      { "lowest_supported_fw_version", Fields.LowestSupportedFwVersion },
      { "lowest_supported_fw_version_text", VersionText (Entry, Fields.LowestSupportedFwVersion, Controller) },
      { "capsule_flags", Fields.CapsuleFlags },
      { "last_attempt_version", Fields.LastAttemptVersion },
      { "last_attempt_version_text", VersionText (Entry, Fields.LastAttemptVersion, Controller) },
      { "last_attempt_status", Fields.LastAttemptStatus },
      { "last_attempt_status_name", LastAttemptStatusName (Fields.LastAttemptStatus) },
    });
  }

  return Json;
}

std::string
SysfsText (const SysfsTable &Table, const EFI_GUID &Controller)
{
  // For example, a count of 1 prints "1 entry", while 0 or 2 print "entries".
  std::string  Text = fmt::format ("ESRT at {}: {} entr{} (room for {}), table version {}\n", Table.Directory.string (),
                                   Table.Count, Table.Count == 1 ? "y" : "ies", Table.CountMax, Table.Version);
  for (const SysfsEntry &Entry : Table.Entries) {
    const EFI_SYSTEM_RESOURCE_ENTRY  &Fields = Entry.Fields;
    const bool                       Ours    = SameGuid (Fields.FwClass, Controller);
    Text += fmt::format ("{}: {}{}\n", Entry.Name, FormatGuid (Fields.FwClass), Ours ? " (the touch controller)" : "");
    Text += fmt::format ("  fw_type                      {} ({})\n", Fields.FwType, FwTypeName (Fields.FwType));
    // Versions print both as eight hex digits and in their owner's form. capsule_flags has no name
    // or version form, so it is printed as hex only.
    Text += fmt::format ("  fw_version                   0x{:08X} ({})\n", Fields.FwVersion,
                         VersionText (Entry, Fields.FwVersion, Controller));
    Text += fmt::format ("  lowest_supported_fw_version  0x{:08X} ({})\n", Fields.LowestSupportedFwVersion,
                         VersionText (Entry, Fields.LowestSupportedFwVersion, Controller));
    Text += fmt::format ("  capsule_flags                0x{:08X}\n", Fields.CapsuleFlags);
    Text += fmt::format ("  last_attempt_version         0x{:08X} ({})\n", Fields.LastAttemptVersion,
                         VersionText (Entry, Fields.LastAttemptVersion, Controller));
    Text += fmt::format ("  last_attempt_status          0x{:08X} ({})\n", Fields.LastAttemptStatus,
                         LastAttemptStatusName (Fields.LastAttemptStatus));
  }

  return Text;
}

}  // namespace touchfw::esrt

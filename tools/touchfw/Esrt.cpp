// touchfw esrt: decodes the firmware record variable "VR_ESRT" the updater
// keeps, from Linux efivarfs, a file of the variable's bytes, or a firmware's
// own variable store; or the ESRT itself as Linux shows it in sysfs.

#include "CapsuleFormat.h"
#include "EsrtRecord.h"
#include "EsrtSysfs.h"
#include "Files.h"
#include "Quote.h"
#include "Registration.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

/// Where a running Linux system shows the UEFI variables.
constexpr const char  *kDefaultEfivarfs = "/sys/firmware/efi/efivars";

// Filled in by CLI11. The excludes in RegisterEsrt let at most one source be given: efivarfs,
// file, variable store or sysfs.
struct EsrtOptions {
  std::string    Efivarfs;
  std::string    File;
  std::string    Varstore;
  std::string    Guid;
  bool           Json = false;
  bool           Sysfs = false;     ///< --sysfs given, with or without its directory
  // Empty when --sysfs is given without a directory; esrt::kDefaultEsrtSysfs is then used.
  std::string    SysfsDirectory;
  // Read only with --sysfs. Empty means the driver's own image type GUID.
  std::string    FwClass;
};

// Parses the text of a GUID option. Text that is not a GUID ends the command as a usage error that
// names the option and shows the text through Quoted.
EFI_GUID
GuidOption (const char *Name, const std::string &Text)
{
  const auto  Parsed = touchfw::esrt::ParseGuid (Text);
  if (!Parsed) {
    throw touchfw::CommandError { touchfw::kExitUsage, fmt::format ("{} {}: not a GUID (8-4-4-4-12 hexadecimal digits)",
                                                                    Name, touchfw::Quoted (Text, 48)) };
  }

  return *Parsed;
}

/// The ESRT from its sysfs tree; exit 1 when no entry is the controller's.
void
RunEsrtSysfs (const EsrtOptions &Options)
{
  using namespace touchfw;

  // --fw-class is parsed only here, so a malformed one is reported only on this path. CLI11's
  // needs already refuses it without --sysfs.
  const EFI_GUID  Controller = Options.FwClass.empty () ? DriverImageTypeId ()
                                                        : GuidOption ("--fw-class", Options.FwClass);
  const std::string      Directory = Options.SysfsDirectory.empty () ? esrt::kDefaultEsrtSysfs : Options.SysfsDirectory;
  const esrt::SysfsTable  Table    = esrt::ReadSysfs (Directory);
  if (Options.Json) {
    // The table is printed whether or not it lists the controller. The exit code is decided after
    // the print.
    fmt::print ("{}\n", esrt::SysfsJson (Table, Controller).dump (2));
  } else {
    fmt::print ("{}", esrt::SysfsText (Table, Controller));
  }

  // Compares each entry's whole FwClass bytewise with the controller's GUID. An empty table lists
  // nothing, so it also ends with exit 1.
  const bool  Listed = std::any_of (Table.Entries.begin (), Table.Entries.end (), [&] (const esrt::SysfsEntry &Entry) {
                         return std::memcmp (&Entry.Fields.FwClass, &Controller, sizeof (EFI_GUID)) == 0;
                       });
  if (!Listed) {
    throw CommandError { kExitFailure, fmt::format ("{}: no entry of the controller's class {}", Directory,
                                                    esrt::FormatGuid (Controller)) };
  }
}

void
RunEsrt (const EsrtOptions &Options)
{
  using namespace touchfw;

  // --sysfs reads the ESRT table, not the VR_ESRT record, so none of the record options below
  // apply.
  if (Options.Sysfs) {
    RunEsrtSysfs (Options);
    return;
  }

  // The vendor GUID names the variable in efivarfs and in a variable store. A --file source is
  // read without it.
  const EFI_GUID  Guid = Options.Guid.empty () ? esrt::DefaultRecordGuid () : GuidOption ("--guid", Options.Guid);

  esrt::VariableContent  Content;
  // Order: --file, --varstore, --efivarfs, then this machine's efivarfs. The excludes make at most
  // one of the first three present.
  if (!Options.File.empty ()) {
    Content = esrt::ReadRecordFile (Options.File);
  } else if (!Options.Varstore.empty ()) {
    Content = esrt::ReadVarstore (Options.Varstore, Guid);
  } else if (!Options.Efivarfs.empty ()) {
    RequireDirectory (Options.Efivarfs);
    Content = esrt::ReadEfivarfs (Options.Efivarfs, Guid);
  } else {
    std::error_code  Error;
    // The error_code form keeps a failing check from throwing, and any failure counts as no
    // efivarfs. Because no source was named, this is a usage error (exit 2) rather than a missing
    // record.
    if (!std::filesystem::is_directory (kDefaultEfivarfs, Error)) {
      throw CommandError { kExitUsage, fmt::format ("no efivarfs at {} (not booted through UEFI?): "
                                                    "name the record with --efivarfs, --file or --varstore",
                                                    kDefaultEfivarfs) };
    }

    Content = esrt::ReadEfivarfs (kDefaultEfivarfs, Guid);
  }

  // Data shorter than a firmware record is refused here with exit 1, whichever source it came
  // from.
  const EFI_SYSTEM_RESOURCE_ENTRY  Entry = esrt::DecodeRecord (Content);
  if (Options.Json) {
    fmt::print ("{}\n", esrt::RecordJson (Entry).dump (2));
  } else {
    fmt::print ("{}", esrt::RecordText (Content, Entry));
  }
}

void
RegisterEsrt (CLI::App &App)
{
  auto  Options = std::make_shared<EsrtOptions>();
  auto  *Command = App.add_subcommand ("esrt", "Decode the firmware record variable VR_ESRT");

  Command->description (
    "Decode the firmware record variable VR_ESRT (one EFI_SYSTEM_RESOURCE_ENTRY) that the updater keeps.\n"
    "Without a source option it reads this machine's efivarfs (" + std::string (kDefaultEfivarfs) + ").");
  auto  *Efivarfs = Command->add_option ("--efivarfs", Options->Efivarfs,
                                         "efivarfs directory holding VR_ESRT-<guid> (4 attribute bytes, then the data)");
  // Each source is checked when it is read: a missing one is one line naming it.
  auto  *File = Command->add_option ("--file", Options->File, "file holding the variable's data alone (40 bytes or more)");
  auto  *Varstore = Command->add_option ("--varstore", Options->Varstore,
                                         "firmware variable store, such as an OVMF VARS file; the live copy is read");
  // expected (0, 1) lets --sysfs stand alone, selecting the default tree. Whether it was given is
  // therefore read from its count, not from SysfsDirectory.
  auto  *Sysfs = Command->add_option ("--sysfs", Options->SysfsDirectory,
                                      "read the ESRT itself, every entry, from Linux's sysfs tree of it (default "
                                        + std::string (touchfw::esrt::kDefaultEsrtSysfs) + ") instead of VR_ESRT")
                    ->expected (0, 1);
  // The four sources exclude one another pairwise, and each pair is declared once across these
  // three lines.
  Efivarfs->excludes (File)->excludes (Varstore)->excludes (Sysfs);
  File->excludes (Varstore)->excludes (Sysfs);
  Varstore->excludes (Sysfs);
  auto  *Guid = Command->add_option ("--guid", Options->Guid,
                                     "vendor GUID of the variable, for an image built with another one (default "
                                       + touchfw::esrt::FormatGuid (touchfw::esrt::DefaultRecordGuid ()) + ")");
  // needs (Sysfs) makes CLI11 refuse --fw-class without --sysfs, before the callback runs.
  auto  *FwClass = Command->add_option ("--fw-class", Options->FwClass,
                                        "with --sysfs: the controller's image type GUID, for a driver built with another "
                                        "one (default " + touchfw::esrt::FormatGuid (touchfw::DriverImageTypeId ()) + ")")
                     ->needs (Sysfs);
  // --guid names the VR_ESRT variable, which --sysfs does not read.
  Guid->excludes (Sysfs);
  (void)FwClass;
  Command->add_flag ("--json", Options->Json,
                     "print FwClass (GUID string), FwType, FwVersion, LowestSupportedFwVersion, CapsuleFlags, "
                     "LastAttemptVersion and LastAttemptStatus (numbers) as JSON; with --sysfs, the table's counts "
                     "and every entry under its sysfs names, versions also as text");
  Command->footer (
    "With --sysfs every entry is listed, the controller's marked by its class, its versions also as the\n"
    "controller's four bytes (firmware version, build, configuration high and low: 32.173.3.4), every\n"
    "last attempt status named (UEFI's, FmpDxe's and the controller's FMP device's codes).\n"
    "Exit status: 0 the record was decoded (with --sysfs: the tree was read and lists the controller);\n"
    "1 no record: the variable is missing or shorter than 40 bytes, or the input is not what its option\n"
    "says (with --sysfs: no entry of the controller's class); 2 bad arguments or an input that cannot be\n"
    "read (with --sysfs: a tree unlike Linux's, one line naming the file).");
  Command->callback ([Options, Sysfs] {
    // Set from the option's count, because a bare --sysfs leaves SysfsDirectory empty.
    Options->Sysfs = Sysfs->count () > 0;
    RunEsrt (*Options);
  });
}

}  // namespace

TOUCHFW_COMMAND (RegisterEsrt);

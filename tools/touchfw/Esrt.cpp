// touchfw esrt: decodes the firmware record variable "VR_ESRT" the updater
// keeps, from Linux efivarfs, a file of the variable's bytes, or a firmware's
// own variable store.

#include "EsrtRecord.h"
#include "Files.h"
#include "Quote.h"
#include "Registration.h"

#include <fmt/core.h>

#include <memory>

namespace {

/// Where a running Linux system shows the UEFI variables.
constexpr const char  *kDefaultEfivarfs = "/sys/firmware/efi/efivars";

struct EsrtOptions {
  std::string    Efivarfs;
  std::string    File;
  std::string    Varstore;
  std::string    Guid;
  bool           Json = false;
};

void
RunEsrt (const EsrtOptions &Options)
{
  using namespace touchfw;

  EFI_GUID  Guid = esrt::DefaultRecordGuid ();
  if (!Options.Guid.empty ()) {
    const auto  Parsed = esrt::ParseGuid (Options.Guid);
    if (!Parsed) {
      throw CommandError { kExitUsage, fmt::format ("--guid {}: not a GUID (8-4-4-4-12 hexadecimal digits)", Quoted (Options.Guid, 48)) };
    }

    Guid = *Parsed;
  }

  esrt::VariableContent  Content;
  if (!Options.File.empty ()) {
    Content = esrt::ReadRecordFile (Options.File);
  } else if (!Options.Varstore.empty ()) {
    Content = esrt::ReadVarstore (Options.Varstore, Guid);
  } else if (!Options.Efivarfs.empty ()) {
    RequireDirectory (Options.Efivarfs);
    Content = esrt::ReadEfivarfs (Options.Efivarfs, Guid);
  } else {
    std::error_code  Error;
    if (!std::filesystem::is_directory (kDefaultEfivarfs, Error)) {
      throw CommandError { kExitUsage, fmt::format ("no efivarfs at {} (not booted through UEFI?): "
                                                    "name the record with --efivarfs, --file or --varstore",
                                                    kDefaultEfivarfs) };
    }

    Content = esrt::ReadEfivarfs (kDefaultEfivarfs, Guid);
  }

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
  Efivarfs->excludes (File)->excludes (Varstore);
  File->excludes (Varstore);
  Command->add_option ("--guid", Options->Guid,
                       "vendor GUID of the variable, for an image built with another one (default "
                         + touchfw::esrt::FormatGuid (touchfw::esrt::DefaultRecordGuid ()) + ")");
  Command->add_flag ("--json", Options->Json,
                     "print FwClass (GUID string), FwType, FwVersion, LowestSupportedFwVersion, CapsuleFlags, "
                     "LastAttemptVersion and LastAttemptStatus (numbers) as JSON");
  Command->footer (
    "Exit status: 0 the record was decoded; 1 no record: the variable is missing or shorter than 40 bytes,\n"
    "or the input is not what its option says; 2 bad arguments or an input that cannot be read.");
  Command->callback ([Options] { RunEsrt (*Options); });
}

}  // namespace

TOUCHFW_COMMAND (RegisterEsrt);

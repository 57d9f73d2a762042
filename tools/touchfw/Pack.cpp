// touchfw pack: a package text from a firmware frame stream, a configuration
// source and a THQA blob, in the strict format the updater reads.

#include "PackageCheck.h"
#include "PackageFile.h"
#include "PackageWriter.h"
#include "Registration.h"

#include <fmt/core.h>

#include <algorithm>

#include <sstream>

using namespace touchfw;

namespace {

struct PackOptions {
  std::string               Firmware;
  std::string               Config;
  std::string               Thqa;
  std::string               Date;
  std::string               Version;
  std::vector<std::string>  Enable;
  std::string               Output;
};

void
Pack (
  const PackOptions  &Options
  )
{
  PackInputs  Inputs;

  // The options first: a version or date the package cannot carry is a bad
  // argument (exit 2), said before any input is read.
  try {
    Inputs.TargetVersion = ParseTargetVersion (Options.Version);
    CheckPackageDate (Options.Date);
  } catch (const InputError &Error) {
    throw CommandError { kExitUsage, Error.Message };
  }

  if (!Options.Firmware.empty ()) {
    Inputs.Firmware = NamedInput<std::vector<std::uint8_t>> { Options.Firmware, ReadFileBytes (Options.Firmware) };
  }

  if (!Options.Config.empty ()) {
    std::vector<std::uint8_t>  Bytes = ReadFileBytes (Options.Config);
    Inputs.Config = NamedInput<std::string> { Options.Config, std::string (Bytes.begin (), Bytes.end ()) };
  }

  if (!Options.Thqa.empty ()) {
    Inputs.Thqa = NamedInput<std::vector<std::uint8_t>> { Options.Thqa, ReadFileBytes (Options.Thqa) };
  }

  Inputs.Date = Options.Date;
  // Without --enable, every section whose input is given is turned on.
  if (Options.Enable.empty ()) {
    Inputs.EnableThqa = Inputs.Thqa.has_value ();
    Inputs.EnableCfg  = Inputs.Config.has_value ();
    Inputs.EnableFw   = Inputs.Firmware.has_value ();
  }

  for (const std::string &Name : Options.Enable) {
    if (Name == "thqa") {
      Inputs.EnableThqa = true;
    } else if (Name == "cfg") {
      Inputs.EnableCfg = true;
    } else if (Name == "fw") {
      Inputs.EnableFw = true;
    } else if (Name != "none") {
      throw CommandError { kExitUsage, fmt::format ("--enable: '{}' is not thqa, cfg, fw or none", Name) };
    }
  }

  // A package with every section off does nothing: written only when asked for.
  const bool  NoneAsked = std::find (Options.Enable.begin (), Options.Enable.end (), "none") != Options.Enable.end ();
  if (!Inputs.EnableThqa && !Inputs.EnableCfg && !Inputs.EnableFw && !NoneAsked) {
    throw CommandError { kExitUsage, "no section is turned on: give --firmware, --config or --thqa, or --enable none for a "
                                     "package that does nothing" };
  }

  std::string  Text;
  try {
    Text = PackPackage (Inputs);
  } catch (const InputError &Error) {
    throw CommandError { kExitFailure, Error.Message };
  }

  // What pack writes must pass its own check; warnings (a section carried
  // but off, ...) are shown.
  std::vector<Finding>  Findings = CheckPackage (Text);
  for (const Finding &Item : Findings) {
    fmt::print (stderr, "{}\n", FormatFinding (Options.Output, Text, Item));
  }

  if (HasErrors (Findings)) {
    throw CommandError { kExitFailure, "pack: the package written does not pass touchfw check; nothing written" };
  }

  WriteFileBytes (Options.Output, Text);
}

void
RegisterPack (
  CLI::App  &App
  )
{
  auto  Options  = std::make_shared<PackOptions>();
  auto  *Command = App.add_subcommand (
                     "pack",
                     "Write a package text (CR LF line ends, uppercase hex, exact section lengths).\n"
                     "Configuration source: one line per object instance, 'TYPE INSTANCE' (decimal or 0x-hex)\n"
                     "then data bytes of two hex digits; an indented line carries on the entry above;\n"
                     "'#' starts a comment. Firmware: frames of a 2-byte big-endian length and that many bytes.\n"
                     "THQA: 5 header bytes, then the body.");
  Command->add_option ("--firmware", Options->Firmware, "Firmware frame stream (binary)");
  Command->add_option ("--config", Options->Config, "Configuration source (text)");
  Command->add_option ("--thqa", Options->Thqa, "THQA blob (binary)");
  Command->add_option ("--date", Options->Date, "Package date line, at most 31 characters")->required ();
  Command->add_option ("--version", Options->Version, "Target version, 8 hex digits (e.g. 20AC0303)")->required ();
  Command->add_option ("--enable", Options->Enable,
                       "Sections to turn on: thqa, cfg, fw (comma-separated) or none; "
                       "default: every section given")
    ->delimiter (',');
  Command->add_option ("-o,--output", Options->Output, "Package text to write")->required ();
  Command->callback ([Options] { Pack (*Options); });
}

}  // namespace

TOUCHFW_COMMAND (RegisterPack);

// touchfw check PACKAGE: every place where the updater would misread, skip,
// refuse or silently change what the package's author meant.

#include "PackageCheck.h"
#include "PackageFile.h"
#include "Registration.h"

#include <fmt/core.h>

using namespace touchfw;

namespace {

void
RegisterCheck (
  CLI::App  &App
  )
{
  auto  *Command = App.add_subcommand (
                     "check",
                     "Check a package (text, block or image) the way the updater reads it.\n"
                     "Prints FILE:LINE:COLUMN: error|warning: message for each finding;\n"
                     "exit 0 when no error is found, 1 on errors, 2 when the file cannot be read.");
  auto  Path = std::make_shared<std::string>();
  Command->add_option ("PACKAGE", *Path, "Package text, 300,000-byte block, or image holding a block")->required ();
  Command->callback ([Path] {
    LoadedPackage         Package  = LoadPackage (*Path);
    std::vector<Finding>  Findings = CheckPackage (Package.Text);
    for (const Finding &Item : Findings) {
      fmt::print ("{}\n", FormatFinding (*Path, Package.Text, Item));
    }

    if (HasErrors (Findings)) {
      throw CommandError { kExitFailure, "" };
    }
  });
}

}  // namespace

TOUCHFW_COMMAND (RegisterCheck);

// touchfw check PACKAGE [--device DEVICE.json]: every place where the updater
// would misread, skip, refuse or silently change what the package's author
// meant, and with a controller's description, what its object table makes of
// the package.

#include "DeviceCheck.h"
#include "DeviceFile.h"
#include "PackageCheck.h"
#include "PackageFile.h"
#include "Registration.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>

using namespace touchfw;

namespace {

void
RegisterCheck (
  CLI::App  &App
  )
{
  auto  *Command = App.add_subcommand (
                     "check",
                     "Check a package (text, block or image) the way the updater reads it, and with --device,\n"
                     "against a controller's object table the way the updater applies it.\n"
                     "Prints FILE:LINE:COLUMN: error|warning: message for each finding;\n"
                     "exit 0 when no error is found, 1 on errors, 2 when a file cannot be read.");
  // The option values live in shared_ptrs because the callback runs after parsing, when this
  // function's locals are gone; the lambda keeps them alive by copying the pointers.
  auto  Path   = std::make_shared<std::string>();
  auto  Device = std::make_shared<std::string>();
  Command->add_option ("PACKAGE", *Path, "Package text, 300,000-byte block, or image holding a block")->required ();
  Command->add_option ("--device", *Device,
                       "Device description (JSON) of the controller the package is meant for: also report\n"
                       "configuration lines without a place, lines that do not fill their instance, a blob the\n"
                       "controller cannot take, and a target version it will not report");
  Command->callback ([Path, Device] {
    // Stays empty when --device is not given, and then only the package's own checks run.
    std::optional<TouchSim::DEVICE_FILE>  Controller;
    if (!Device->empty ()) {
      Controller = LoadDeviceDescription (*Device, kExitUsage);
    }

    // The device description is loaded before the package, so a description that cannot be used
    // ends the command before any package finding is printed.
    LoadedPackage         Package  = LoadPackage (*Path);
    std::vector<Finding>  Findings = CheckPackage (Package.Text);
    if (Controller) {
      // With a controller given, any finding whose message is kFirmwareAloneWarning is dropped
      // before the device findings are added.
      std::erase_if (Findings, [](const Finding &F) { return F.Message == kFirmwareAloneWarning; });
      std::vector<Finding>  More = CheckAgainstDevice (Package.Text, *Controller);
      Findings.insert (Findings.end (), More.begin (), More.end ());
      // stable_sort by Offset merges both lists in package order; findings at the same offset keep
      // their order, package findings first. E.g. package findings at 10 and 40 and a device
      // finding at 25 print as 10, 25, 40.
      std::stable_sort (Findings.begin (), Findings.end (),
                        [](const Finding &A, const Finding &B) { return A.Offset < B.Offset; });
    }

    for (const Finding &Item : Findings) {
      fmt::print ("{}\n", FormatFinding (*Path, Package.Text, Item));
    }

    // Every finding is already printed, so the error carries an empty message and only sets the
    // exit code.
    if (HasErrors (Findings)) {
      throw CommandError { kExitFailure, "" };
    }
  });
}

}  // namespace

TOUCHFW_COMMAND (RegisterCheck);

// touchfw version: what this tool is and which defaults the image is built with.

#include "Registration.h"

#include <fmt/core.h>

extern "C" {
#include <Library/PcdLib.h>
}

namespace {

void
RegisterVersion (CLI::App &App)
{
  auto  *Command = App.add_subcommand ("version", "Print the tool's version and the image's build defaults");
  Command->callback ([] {
    fmt::print ("{}\n", touchfw::kVersion);
    fmt::print ("change-line register 0x{:08X}, mask 0x{:08X}\n",
                (unsigned)FixedPcdGet32 (PcdChangeLineRegister), (unsigned)FixedPcdGet32 (PcdChangeLineMask));
  });
}

}  // namespace

TOUCHFW_COMMAND (RegisterVersion);

// Adds a subcommand's Register function to touchfw at start-up:
//   TOUCHFW_COMMAND (RegisterPack);
#pragma once

#include "Commands.h"

#include <functional>
#include <vector>

namespace touchfw {
std::vector<std::function<void (CLI::App &)>> &Registry ();

struct CommandRegistration {
  explicit CommandRegistration (void (*Register)(CLI::App &)) { Registry ().push_back (Register); }
};
}  // namespace touchfw

#define TOUCHFW_COMMAND(Function) \
  static const ::touchfw::CommandRegistration  Registration_##Function { Function }

// touchfw: the subcommands. Each lives in its own file and adds itself to the
// application in its Register function; main() calls them all.
#pragma once

#include <CLI/CLI.hpp>

namespace touchfw {

/// Exit codes every subcommand keeps to, so that scripts can trust them.
enum ExitCode : int {
  kExitOk      = 0,  ///< done; for checks: nothing found
  kExitFailure = 1,  ///< the command ran and the answer is no (errors found, record missing, ...)
  kExitUsage   = 2,  ///< bad arguments, or an input that cannot be read at all
};

/// What `touchfw --version` and `touchfw version` print first.
inline constexpr const char  *kVersion = "touchfw 0.1";

/// Thrown by a subcommand to end with a message and an exit code.
struct CommandError {
  int          Code;
  std::string  Message;
};

}  // namespace touchfw

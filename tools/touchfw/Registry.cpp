// The list the subcommand files add their Register functions to.

#include "Commands.h"

#include <functional>
#include <vector>

namespace touchfw {

std::vector<std::function<void (CLI::App &)>> &
Registry ()
{
  static std::vector<std::function<void (CLI::App &)>>  Commands;
  return Commands;
}

}  // namespace touchfw

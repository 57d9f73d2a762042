// touchfw: the host tool for the people who prepare and ship touch controller
// updates. Each subcommand registers itself from its own file.

#include "Commands.h"

#include <fmt/core.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace touchfw {
// One Register function per subcommand file.
std::vector<std::function<void (CLI::App &)>> &Registry ();
}

int
main (int argc, char **argv)
{
  CLI::App  App { "touchfw: pack, check, inspect, embed and simulate touch controller update packages" };

  App.require_subcommand (1);
  App.set_help_all_flag ("--help-all", "Print help for every subcommand");
  for (const auto &Register : touchfw::Registry ()) {
    Register (App);
  }

  try {
    App.parse (argc, argv);
  } catch (const CLI::CallForHelp &Help) {
    return App.exit (Help);
  } catch (const CLI::CallForAllHelp &Help) {
    return App.exit (Help);
  } catch (const CLI::ParseError &Error) {
    App.exit (Error);
    return touchfw::kExitUsage;
  } catch (const touchfw::CommandError &Error) {
    if (!Error.Message.empty ()) {
      fmt::print (stderr, "touchfw: {}\n", Error.Message);
    }

    return Error.Code;
  }

  return touchfw::kExitOk;
}

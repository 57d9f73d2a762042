// touchfw: the host tool for the people who prepare and ship touch controller
// updates. Each subcommand registers itself from its own file.

#include "Commands.h"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <functional>
#include <vector>

namespace touchfw {
// One Register function per subcommand file.
std::vector<std::function<void (CLI::App &)>> &Registry ();
}

int
main (int argc, char **argv)
{
  CLI::App  App { "touchfw: pack, check, inspect, embed and simulate touch controller update packages, and wrap them into signed capsules" };

  App.require_subcommand (1);
  App.set_help_all_flag ("--help-all", "Print help for every subcommand");
  App.set_version_flag ("--version", std::string (touchfw::kVersion));
  for (const auto &Register : touchfw::Registry ()) {
    Register (App);
  }

  // A first word that is no option and no command: say so, with the list.
  if ((argc > 1) && (argv[1][0] != '-')) {
    std::vector<std::string>  Names;
    for (const auto *Command : App.get_subcommands ({})) {
      Names.push_back (Command->get_name ());
    }

    if (std::find (Names.begin (), Names.end (), argv[1]) == Names.end ()) {
      std::sort (Names.begin (), Names.end ());
      fmt::print (stderr, "touchfw: '{}' is not a touchfw command; the commands are: {}\n", argv[1],
                  fmt::join (Names, ", "));
      return touchfw::kExitUsage;
    }
  }

  try {
    App.parse (argc, argv);
  } catch (const CLI::CallForHelp &Help) {
    return App.exit (Help);
  } catch (const CLI::CallForAllHelp &Help) {
    return App.exit (Help);
  } catch (const CLI::CallForVersion &Version) {
    return App.exit (Version);
  } catch (const CLI::ParseError &Error) {
    // The command line's own refusal, in the one line every other refusal
    // takes: CLI11's message names the option; its hint to run --help is
    // left out, as the other refusals leave it.
    std::string  Message = Error.what ();
    Message = Message.substr (0, Message.find ('\n'));
    fmt::print (stderr, "touchfw: {}\n", Message.empty () ? Error.get_name () : Message);
    return touchfw::kExitUsage;
  } catch (const touchfw::CommandError &Error) {
    if (!Error.Message.empty ()) {
      fmt::print (stderr, "touchfw: {}\n", Error.Message);
    }

    return Error.Code;
  } catch (const std::exception &Error) {
    // Whatever else a file or the system refused: one line, never an abort.
    fmt::print (stderr, "touchfw: {}\n", Error.what ());
    return touchfw::kExitUsage;
  }

  return touchfw::kExitOk;
}

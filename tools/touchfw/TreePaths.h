// Where touchfw finds the files of the tree it belongs to (the reference
// package and controller, the EDK II tree of the set-up): looked up when it
// runs, from where the executable is, never from the path it was built in,
// so that a checkout moved or copied after its build works as built.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace touchfw {

/// The tree: the nearest folder above the executable that holds
/// TouchUpdatePkg.dec and packages/reference-controller.json; else the
/// nearest such folder above the working directory (a tool installed
/// elsewhere, run inside a checkout); else nothing.
std::optional<std::filesystem::path>
TreeRoot ();

/// RELATIVE inside the tree, or RELATIVE as it stands when there is no tree
/// (an input the command then refuses in one line naming it).
std::string
TreeFile (
  const std::string  &Relative
  );

}  // namespace touchfw

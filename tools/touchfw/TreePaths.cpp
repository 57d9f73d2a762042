// Where touchfw finds the files of its tree, looked up when it runs.

#include "TreePaths.h"

#include <system_error>

namespace touchfw {
namespace {

namespace fs = std::filesystem;

bool
IsTree (const fs::path &Folder)
{
  std::error_code  Error;
  return fs::is_regular_file (Folder / "TouchUpdatePkg.dec", Error) &&
         fs::is_regular_file (Folder / "packages" / "reference-controller.json", Error);
}

/// The nearest folder at or above From that is a tree.
std::optional<fs::path>
TreeAbove (fs::path From)
{
  // A path has finitely many parents; the root is its own.
  while (!From.empty ()) {
    if (IsTree (From)) {
      return From;
    }

    const fs::path  Parent = From.parent_path ();
    if (Parent == From) {
      break;
    }

    From = Parent;
  }

  return std::nullopt;
}

}  // namespace

std::optional<fs::path>
TreeRoot ()
{
  static const std::optional<fs::path>  Root = [] {
    std::error_code  Error;
    // build/touchfw is the build's own executable (not a link to it), and
    // the tree holds the build folder.
    const fs::path  Executable = fs::canonical ("/proc/self/exe", Error);
    if (!Error) {
      if (auto Found = TreeAbove (Executable.parent_path ())) {
        return Found;
      }
    }

    const fs::path  Working = fs::current_path (Error);
    return Error ? std::nullopt : TreeAbove (Working);
  }();
  return Root;
}

std::string
TreeFile (
  const std::string  &Relative
  )
{
  const auto  Root = TreeRoot ();
  return Root ? (*Root / Relative).string () : Relative;
}

}  // namespace touchfw

#!/usr/bin/env bash
# Makes a CMake build folder usable for this checkout: one configured for
# another checkout (this tree moved or copied after a build) is emptied, with
# a line saying so, since CMake refuses a cache made for another source tree
# and its build would name the old tree's files.
#   scripts/cmake-dir.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
dir=$1
source=$(cd "$2" && pwd -P)
cache=$dir/CMakeCache.txt
[ -f "$cache" ] || exit 0
was=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
[ -n "$was" ] && [ -d "$was" ] && [ "$(cd "$was" && pwd -P)" = "$source" ] && exit 0
# The old tree is not named: a copy's output speaks of the copy alone.
echo "$dir: configured for another checkout; building it afresh here"
rm -rf "$dir"

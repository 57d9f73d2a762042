#!/usr/bin/env bash
# Builds the package's EDK II modules for IA32 with GCC5.
#   scripts/edk2-build.sh TARGET [QEMU_TEST] [-D NAME=VALUE ...]
# TARGET is RELEASE, DEBUG or NOOPT; QEMU_TEST=TRUE makes the QEMU test build;
# further arguments go to the EDK II build as they stand. EDK2_THREADS sets
# the build's thread count (2).
# Output: build/edk2/{Shipped,QemuTest}/TARGET_GCC5/IA32/*.efi
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-RELEASE}
qemu_test=${2:-FALSE}
shift $(( $# < 2 ? $# : 2 ))
# shellcheck source=scripts/edk2-env.sh
. "$root/scripts/edk2-env.sh"
# The package is known to EDK II by its own name, as in a platform's
# workspace: its modules name TouchUpdatePkg/TouchUpdatePkg.dec. This tree is
# reached through a link of that name.
packages="$root/build/edk2/packages"
mkdir -p "$packages"
[ -L "$packages/TouchUpdatePkg" ] || ln -sfn ../../.. "$packages/TouchUpdatePkg"
edk2_env edk2-build "$root" "$packages:$edk2" "$root/build/Conf"

log="$root/build/edk2-$target-$qemu_test.log"
# Progress: a cold build takes minutes, and prints nothing else until it ends.
what=$target
[ "$qemu_test" != TRUE ] || what="$target QEMU test"
echo "edk2-build: the $what build of the EDK II modules (log: ${log#"$root"/}) ..."
started=$SECONDS
if ! build -p TouchUpdatePkg/TouchUpdatePkg.dsc -a IA32 -t GCC5 -b "$target" -n "${EDK2_THREADS:-2}" -D QEMU_TEST="$qemu_test" "$@" >"$log" 2>&1; then
  grep -E 'error|Error|ERROR' "$log" | head -n 40 >&2 || true
  echo "edk2-build: $target build failed, see $log" >&2
  exit 1
fi
echo "edk2-build: the $what build done in $((SECONDS - started)) s"

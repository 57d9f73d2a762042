#!/usr/bin/env bash
# The updater end to end, as `make run` runs it: OVMF (IA-32) under QEMU, the
# simulated controller described by DEVICE, the signed image with the package
# it was built with, on a fresh copy of the firmware's empty variable store.
# Prints the exit status, the controller's final state and the firmware
# record read back out of the variable store with touchfw esrt --varstore;
# with --firmware debug, the DEBUG build of the image runs and its messages
# are printed too. The description is checked first; then the image is built
# (scripts/build-image.sh, which builds nothing when nothing changed).
# Exit status: 0 when the updater succeeded and the controller reports the
# package's target version; 1 when it did not; 2 for an unusable description
# or argument (`make run` itself exits 2 for both, as make does).
#
#   scripts/run.sh [--firmware debian|debug] [--device DEVICE.json]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
firmware=debian
device=packages/reference-controller.json
package=${PACKAGE:-packages/reference/reference.pkg}
while [ $# -gt 0 ]; do
  case "$1" in
    --firmware) [ $# -ge 2 ] || { echo "run: --firmware needs debian or debug" >&2; exit 2; }
                firmware=$2; shift 2 ;;
    --device) [ $# -ge 2 ] || { echo "run: --device needs a description (JSON)" >&2; exit 2; }
              device=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

case "$firmware" in
  debian|debug) ;;
  *) echo "run: unknown firmware $firmware (debian or debug)" >&2; exit 2 ;;
esac

# The description first: a bad one is reported before any build.
out=build/run
rm -rf "$out"
mkdir -p "$out"
build/touchfw device "$device" --qemu-config "$out/touchsim.cfg" >/dev/null || exit 2

PACKAGE="$package" scripts/build-image.sh || exit 1
echo "run: booting $firmware OVMF under QEMU with the controller of $device (about half a minute: the waits are real)"
# The DEBUG firmware boots the DEBUG build of the image, which says what it
# does and why it fails on QEMU's debug console; the RELEASE build prints nothing.
image=RELEASE
[ "$firmware" != debug ] || image=DEBUG
scripts/qemu-run.sh --firmware "$firmware" --image "$image" --config "$out/touchsim.cfg" --vars "$out/vars.fd" \
  --out "$out/qemu" >/dev/null \
  || { echo "run: the QEMU run failed; its logs are in $out/qemu" >&2; exit 1; }
if [ "$image" = DEBUG ]; then
  echo "run: the updater's messages (DEBUG build, from $out/qemu/debugcon.log):"
  grep -a '^TouchUpdate: ' "$out/qemu/debugcon.log" | sed 's/^/  /'
fi
# The loader's summary, without the per-transfer lines.
grep -v -E '^touchsim: (t=[0-9]+ us |\.\.\. [0-9]+ more)' "$out/qemu/run.log" | grep -v '^touchsim: done' | sed 's/^/  /'
echo "run: the firmware record in the variable store ($out/vars.fd):"
build/touchfw esrt --varstore "$out/vars.fd" | sed 's/^/  /'
echo "run: bus transfers in $out/qemu/run.log; the same update on the host, phase by phase:"
echo "  build/touchfw simulate $package --device $device"

# The verdict, for scripts: the updater's exit status, and the version the
# controller reports at the end against the package's target version (when
# the package updates the firmware or the configuration).
status=$(sed -n 's/^TouchUpdate exit status: \(0x[0-9A-Fa-f]*.*\)$/\1/p' "$out/qemu/run.log" | tr -d '\r' | tail -n 1)
if [ "${status%% *}" != 0x00000000 ]; then
  # The status with its name, the record's last attempt, and where the
  # updater's own messages say why.
  echo "run: FAILED: the updater's exit status is ${status:-missing (the updater did not finish; see $out/qemu/run.log)}" >&2
  cause=$(build/touchfw esrt --varstore "$out/vars.fd" 2>/dev/null | sed -n 's/^LastAttemptStatus *//p')
  [ -z "$cause" ] || echo "run: the record's last attempt status: $cause" >&2
  [ "$image" = DEBUG ] || echo "run: make run FIRMWARE=debug shows the updater's own messages on why" >&2
  exit 1
fi
read -r target versioned < <(build/touchfw inspect --json "$package" | python3 -c '
import json, sys
d = json.load(sys.stdin)
s = d["sections"]
print("0x%08X" % d["target_version"], int(s["fw"]["active"] or s["cfg"]["active"]))')
version=$(sed -n 's/^touchsim: device version read by the updater: \(0x[0-9A-Fa-f]*\)$/\1/p' "$out/qemu/run.log" | tail -n 1)
if [ "$versioned" = 1 ] && [ "$version" != "$target" ]; then
  echo "run: FAILED: the controller reports version ${version:-none}, the package's target is $target" >&2
  exit 1
fi
echo "run: the update succeeded and the controller holds the package"

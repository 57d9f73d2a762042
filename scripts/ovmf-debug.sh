#!/usr/bin/env bash
# Builds a DEBUG OVMF for IA-32 from the cached EDK II tree, once: a firmware
# that checks task priorities and reports every ASSERT on its debug console.
# Output: .cache/ovmf-debug/OVMF_CODE.fd and OVMF_VARS.fd
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/edk2-env.sh
. "$root/scripts/edk2-env.sh"
out="$root/.cache/ovmf-debug"
[ -f "$out/OVMF_CODE.fd" ] && [ -f "$out/OVMF_VARS.fd" ] && exit 0
edk2_env ovmf-debug "$root/.cache/ovmf-workspace" "$edk2" "$root/.cache/ovmf-workspace/Conf"
echo "ovmf-debug: building a DEBUG OVMF (IA32), about two minutes"
log="$root/.cache/ovmf-debug.log"
if ! build -p OvmfPkg/OvmfPkgIa32.dsc -a IA32 -t GCC5 -b DEBUG -n 2 \
     -DSECURE_BOOT_ENABLE=TRUE -DFD_SIZE_4MB -DSMM_REQUIRE=TRUE >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "ovmf-debug: build failed, see $log" >&2
  exit 1
fi
mkdir -p "$out"
cp "$WORKSPACE/Build/OvmfIa32/DEBUG_GCC5/FV/OVMF_CODE.fd" "$WORKSPACE/Build/OvmfIa32/DEBUG_GCC5/FV/OVMF_VARS.fd" "$out/"
rm -rf "$WORKSPACE/Build"

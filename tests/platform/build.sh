#!/usr/bin/env bash
# A platform's build of TouchUpdate and its FMP driver, from the README's own
# steps: a scratch EDK II workspace holding this package under its own name
# (TouchUpdatePkg/) beside a minimal platform (PlatformPkg/, from
# tests/platform/PlatformPkg), to whose DSC and FDF the lines of the README's
# "On your own platform" section are added as they stand there (the blocks
# marked `ini PlatformPkg.dsc` and `ini PlatformPkg.fdf`). Built with EDK II's
# own `build`, the firmware volume must hold the application and the driver
# under the GUIDs the lines give, and the application the package block.
#
#   tests/platform/build.sh        (make test-platform; needs make setup, make host)
# Output: build/platform-workspace/ (the workspace and its Build/ folder).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
fail() { echo "platform: $*" >&2; exit 1; }

ws=$root/build/platform-workspace
package=packages/reference/reference.pkg
[ -x build/touchfw ] || fail "build/touchfw is missing; build the host tools first (make host)"

# The README's lines for a platform's DSC or FDF: the fenced block whose
# info string is `ini NAME`.
readme_block() {
  awk -v tag="\`\`\`ini $1" '
    $0 == tag { inside = 1; found = 1; next }
    inside && /^```/ { inside = 0; next }
    inside { print }
    END { if (!found) exit 1 }' README.md
}

# The workspace: the package under its own name, copied as a platform
# team would take it (no build output, no cached sources), and the platform.
rm -rf "$ws"
mkdir -p "$ws/TouchUpdatePkg" "$ws/PlatformPkg/TouchPackage"
tar --exclude=./build --exclude=./.cache --exclude=./.git -cf - . | tar -xf - -C "$ws/TouchUpdatePkg"
cp tests/platform/PlatformPkg/PlatformPkg.dsc tests/platform/PlatformPkg/PlatformPkg.fdf "$ws/PlatformPkg/"
{ echo; readme_block PlatformPkg.dsc; } >>"$ws/PlatformPkg/PlatformPkg.dsc" \
  || fail "README.md has no \`\`\`ini PlatformPkg.dsc block"
{ echo; readme_block PlatformPkg.fdf; } >>"$ws/PlatformPkg/PlatformPkg.fdf" \
  || fail "README.md has no \`\`\`ini PlatformPkg.fdf block"

# What the README's steps make before the build: the package block and the
# capsule root certificate's include.
build/touchfw check "$package" >/dev/null || fail "touchfw check found errors in $package"
build/touchfw embed "$package" -o "$ws/PlatformPkg/TouchPackage/TouchPackage.block" \
  --c-include "$ws/PlatformPkg/TouchPackage/PackageBlockData.inc" >/dev/null
scripts/capsule-keys.sh >/dev/null
cp build/keys/capsule/root.cer.inc "$ws/PlatformPkg/TouchCapsuleRoot.cer.inc"

# EDK II's build, in the platform's workspace: the workspace is the only
# packages path besides EDK II's own tree.
# shellcheck source=scripts/edk2-env.sh
. "$root/scripts/edk2-env.sh"
edk2_env platform "$ws" "$ws:$edk2" "$ws/Conf"
log=$ws/build.log
echo "platform: building PlatformPkg/PlatformPkg.dsc (IA32, GCC5, RELEASE) in $ws"
if ! (cd "$ws" && build -p PlatformPkg/PlatformPkg.dsc -a IA32 -t GCC5 -b RELEASE -n 2) >"$log" 2>&1; then
  grep -E 'error|Error|ERROR' "$log" | head -n 40 >&2 || true
  fail "the platform build failed, see $log"
fi

# The firmware volume: the application and the driver under the GUIDs the
# lines give, and the application carrying the package's block.
out=$ws/Build/PlatformPkg/RELEASE_GCC5
fv=$out/FV/DXEFV.Fv
[ -f "$fv" ] || fail "no firmware volume $fv"
app_guid=$(sed -n 's/^ *FILE_GUID *= *\([0-9A-Fa-f-]*\).*/\1/p' app/TouchUpdate.inf)
fmp_guid=$(readme_block PlatformPkg.fdf | sed -n 's/.*FILE_GUID *= *\([0-9A-Fa-f-]*\) .*FmpDxe.inf.*/\1/p')
[ -n "$app_guid" ] && [ -n "$fmp_guid" ] || fail "the GUIDs of the application and the driver were not found"
volinfo=$ws/volinfo.txt
VolInfo "$fv" >"$volinfo" 2>&1 || fail "VolInfo could not read $fv (see $volinfo)"
for guid in "$app_guid" "$fmp_guid"; do
  grep -qi "File Name: *$guid" "$volinfo" || fail "$fv holds no file $guid (see $volinfo)"
done
app=$out/IA32/TouchUpdate.efi
summary() { build/touchfw inspect "$1" --json | python3 -c 'import json, sys; d = json.load(sys.stdin); print(d["accepted"], d["target_version_hex"], d["text_length"], d["cfg_lines"], d["thqa_body_length"])'; }
[ "$(summary "$app")" = "$(summary "$package")" ] \
  || fail "$app does not carry $package (touchfw inspect: $(summary "$app") against $(summary "$package"))"
# The layers as the firmware build sees them: the controller layer cannot
# include the update layer above it (its INF puts only the layers below it
# on its include path), in the platform's build as in the host build.
layer_src=$ws/TouchUpdatePkg/controller/ObjectTable.cpp
sed -i '0,/^#include/s//#include <Updates.h>\n#include/' "$layer_src"
if (cd "$ws" && build -p PlatformPkg/PlatformPkg.dsc -a IA32 -t GCC5 -b RELEASE -n 2) >"$ws/layer-build.log" 2>&1; then
  fail "controller/ObjectTable.cpp including the update layer's Updates.h built (see $ws/layer-build.log)"
elif ! grep -q 'Updates.h: No such file' "$ws/layer-build.log"; then
  fail "the build with controller/ including Updates.h failed otherwise (see $ws/layer-build.log)"
fi
echo "platform: an include of the update layer from the controller layer does not compile"

echo "platform: $fv holds TouchUpdate ($app_guid) and the FMP driver ($fmp_guid); the application carries the package"

#!/usr/bin/env bash
# Builds the platform firmware of the capsule-on-disk runs: a DEBUG OVMF for
# IA-32 (Secure Boot, SMM, 4 MB, as scripts/ovmf-debug.sh) with the touch
# controller's platform pieces in it, from the cached EDK II tree:
#   - TouchSimPlatformDxe: the simulated platform, started at dispatch with
#     the scenario of QEMU's fw_cfg item opt/touchsim/scenario;
#   - TouchFmpDxe (FmpDxe + fmp/TouchFmpDeviceLib.inf, trusting the capsule
#     root of scripts/capsule-keys.sh) and EsrtFmpDxe;
#   - BdsDxe and CapsuleRuntimeDxe linked to DxeCapsuleLibFmp,
#     PcdCapsuleOnDiskSupport TRUE, and PlatformBootManagerLib's step that
#     processes \EFI\UpdateCapsule\ when OsIndications asks for it, then
#     signals the FMP lock event;
#   - CapsuleOnDiskBootModePei: such a boot is a flash-update boot.
# The changes to OvmfPkg are kept in platform/ovmf/ (ovmf-platform.patch,
# the DSC and FDF includes, the new sources) and applied to a copy of
# OvmfPkg in a scratch workspace, first on PACKAGES_PATH; the cached tree is
# never changed.
#
# Built again only when what it is built from changed (the stamp holds a
# digest of the sources, the capsule root and the EDK II tree's path).
# Output: .cache/ovmf-platform/OVMF_CODE.fd and OVMF_VARS.fd; the build's
# workspace stays in .cache/ovmf-platform-workspace/ for the next build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=scripts/edk2-env.sh
. "$root/scripts/edk2-env.sh"
out="$root/.cache/ovmf-platform"
ws="$root/.cache/ovmf-platform-workspace"

# The capsule root certificate TouchFmpDxe trusts (a DSC include).
scripts/capsule-keys.sh >/dev/null
cert_inc="$root/build/keys/capsule/root.cer.inc"

inputs_digest() {
  {
    # What the firmware's modules are built from (the loaders on the drive are not).
    find platform sim fmp bus controller package record update app library include \
         TouchUpdatePkg.dec cxx.specs -type f \
         ! -name '*Loader*' ! -name 'EsrtPrint*' ! -name 'LinuxBoot*' ! -name 'SecureBootEnroll*' ! -path 'sim/host/*' \
         -print0 | sort -z | xargs -0 sha256sum
    sha256sum "$cert_inc"
    echo "$edk2"
  } | sha256sum | cut -d' ' -f1
}
digest=$(inputs_digest)
if [ -f "$out/OVMF_CODE.fd" ] && [ -f "$out/OVMF_VARS.fd" ] && [ "$(cat "$out/inputs" 2>/dev/null)" = "$digest" ]; then
  exit 0
fi

# The patched OvmfPkg is made apart, then only the files that differ are
# copied into the workspace, so that a build after a change rebuilds only what
# the change touched (the workspace's Build folder is kept between builds).
stage="$ws/.stage"
rm -rf "$stage"
mkdir -p "$stage"
cp -a "$edk2/OvmfPkg" "$stage/OvmfPkg"
patch -s -p1 -d "$stage" < platform/ovmf/ovmf-platform.patch
cp platform/ovmf/TouchPlatform.dsc.inc platform/ovmf/TouchPlatform.fdf.inc "$stage/OvmfPkg/"
cp platform/ovmf/CapsuleOnDisk.c "$stage/OvmfPkg/Library/PlatformBootManagerLib/"
cp -r platform/ovmf/CapsuleOnDiskBootModePei "$stage/OvmfPkg/"
cp -r platform/ovmf/CapsuleUpdatePolicyLibFlashUpdate "$stage/OvmfPkg/Library/"
(cd "$stage" && find OvmfPkg -type f) | while IFS= read -r f; do
  cmp -s "$stage/$f" "$ws/$f" || { mkdir -p "$(dirname "$ws/$f")"; cp -p "$stage/$f" "$ws/$f"; }
done
rm -rf "$stage"
# The package is this tree (the workspace may have been used from another).
ln -sfn "$root" "$ws/TouchUpdatePkg"

edk2_env ovmf-platform "$ws" "$ws:$edk2" "$ws/Conf"
echo "ovmf-platform: building the platform firmware (DEBUG OVMF, IA32, with TouchFmpDxe and capsule on disk)"
log="$root/.cache/ovmf-platform.log"
started=$SECONDS
if ! build -p OvmfPkg/OvmfPkgIa32.dsc -a IA32 -t GCC5 -b DEBUG -n 1 \
     -DSECURE_BOOT_ENABLE=TRUE -DFD_SIZE_4MB -DSMM_REQUIRE=TRUE \
     -D CAPSULE_CERT_INC="$cert_inc" >"$log" 2>&1; then
  grep -E ': error|error:|^build.py' "$log" | grep -v '^"' | head -n 20 | cut -c1-300 >&2 || true
  echo "ovmf-platform: build failed, see $log" >&2
  exit 1
fi
mkdir -p "$out"
cp "$ws/Build/OvmfIa32/DEBUG_GCC5/FV/OVMF_CODE.fd" "$ws/Build/OvmfIa32/DEBUG_GCC5/FV/OVMF_VARS.fd" "$out/"
echo "$digest" > "$out/inputs"
echo "ovmf-platform: $out/OVMF_CODE.fd built in $((SECONDS - started)) s"

#!/usr/bin/env bash
# Builds and signs the TouchUpdate image, and the QEMU test builds.
#
#   build/TouchUpdate.efi        shipped image (RELEASE), Authenticode-signed
#   build/TouchUpdate.crt        the certificate it was signed with
#   build/TouchFmpDxe.efi        the controller's FMP driver (RELEASE), signed
#                                the same way; it trusts capsules signed under
#                                the capsule root certificate (below)
#   build/qemu/{RELEASE,DEBUG}/  QEMU test builds: TouchUpdate.efi (signed),
#                                TouchSimDxe.efi, SimLoader.efi, and
#                                SecureBootEnroll.efi (Secure Boot rows);
#                                RELEASE also TouchFmpDxe.efi (signed),
#                                EsrtFmpDxe.efi and CapsuleLoader.efi
#                                (the capsule rows of tests/qemu/scenarios.py),
#                                and CapsuleOnDiskLoader.efi (capsule on disk
#                                on the platform firmware, --firmware platform)
#
#   Nothing is built again when nothing the builds read has changed since the
#   last build that finished (build/image.inputs holds its digest).
#
#   scripts/build-image.sh --qemu-out DIR
#       builds only the QEMU test image (RELEASE) around PACKAGE, into DIR:
#       TouchUpdate.efi (signed), TouchSimDxe.efi and SimLoader.efi, its
#       package block in DIR/package, the EDK II build in
#       build/edk2/QemuTest-NAME (NAME: the last part of DIR). Nothing above
#       is touched: the shipped image keeps the package it was built with.
#       `scripts/qemu-run.sh --image NAME` boots build/qemu/NAME.
#
# Settings (environment or make variables):
#   PACKAGE      package text the image carries (default: the reference
#                package, packages/reference/reference.pkg). `touchfw check`
#                must find no error in it, then `touchfw embed` makes the
#                block (build/package/TouchPackage.block) and the initialiser
#                the image is compiled from. Needs build/touchfw (make host).
#   PACKAGE_TAG  the block's tag (default: the package file's name and date).
#   TOUCH_SIGN_KEY, TOUCH_SIGN_CERT  PEM key and certificate to sign with.
#       Unset: a throwaway pair is made once in build/keys/ (never committed).
#   TOUCH_CAPSULE_ROOT_CERT, TOUCH_CAPSULE_SIGNER_KEY, TOUCH_CAPSULE_SIGNER_CERT
#       the capsule signing keys of scripts/capsule-keys.sh; unset: test ones
#       made once in build/keys/capsule/. TouchFmpDxe trusts the root.
#   TOUCH_SB_PK_KEY, ...  the Secure Boot test keys of scripts/secureboot-keys.sh,
#       which makes build/secureboot/{PK,KEK,db}.auth (db: build/TouchUpdate.crt).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mkdir -p build

qemu_out=
while [ $# -gt 0 ]; do
  case "$1" in
    --qemu-out) [ $# -ge 2 ] || { echo "build-image: --qemu-out needs a directory" >&2; exit 1; }
                qemu_out=$2; shift 2 ;;
    *) echo "build-image: unknown argument $1" >&2; exit 1 ;;
  esac
done
block_dir=build/package
if [ -n "$qemu_out" ]; then
  mkdir -p "$qemu_out"
  qemu_out=$(cd "$qemu_out" && pwd)
  case "$qemu_out" in
    "$root/build"|"$root/build/qemu"|"$root/build/qemu/RELEASE"|"$root/build/qemu/DEBUG")
      echo "build-image: --qemu-out $qemu_out would overwrite the image build's own output" >&2; exit 1 ;;
  esac
  block_dir=$qemu_out/package
fi

key=${TOUCH_SIGN_KEY:-}
cert=${TOUCH_SIGN_CERT:-}
if [ -n "$key" ] || [ -n "$cert" ]; then
  [ -r "$key" ] && [ -r "$cert" ] || { echo "build-image: TOUCH_SIGN_KEY and TOUCH_SIGN_CERT must both name readable files" >&2; exit 1; }
else
  key=build/keys/TouchUpdate.key
  cert=build/keys/TouchUpdate.crt
  if [ ! -f "$key" ] || [ ! -f "$cert" ]; then
    mkdir -p build/keys
    openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
      -subj "/CN=TouchUpdate throwaway signing key/" \
      -keyout "$key" -out "$cert" >/dev/null 2>&1
    chmod 600 "$key"
  fi
fi

sign() {   # sign IN OUT
  sbsign --key "$key" --cert "$cert" --output "$2" "$1" >/dev/null 2>&1 \
    || { echo "build-image: sbsign failed for $1" >&2; exit 1; }
}

# The package block: a package with errors never gets into an image.
package=${PACKAGE:-packages/reference/reference.pkg}
touchfw=build/touchfw
[ -x "$touchfw" ] || { echo "build-image: $touchfw is missing; build the host tools first (make host)" >&2; exit 1; }
if ! "$touchfw" check "$package"; then
  echo "build-image: touchfw check found errors in $package; no image is built from it" >&2
  exit 1
fi
mkdir -p "$block_dir"
tag_args=()
[ -z "${PACKAGE_TAG:-}" ] || tag_args=(--tag "$PACKAGE_TAG")
"$touchfw" embed "$package" "${tag_args[@]}" -o "$block_dir/TouchPackage.block" \
  --c-include "$block_dir/PackageBlockData.inc.new"
# Only a changed block makes the EDK II build compile it again.
if cmp -s "$block_dir/PackageBlockData.inc.new" "$block_dir/PackageBlockData.inc"; then
  rm "$block_dir/PackageBlockData.inc.new"
else
  mv "$block_dir/PackageBlockData.inc.new" "$block_dir/PackageBlockData.inc"
fi

# A QEMU test image of its own: built apart, written to its own directory.
if [ -n "$qemu_out" ]; then
  name=$(basename "$qemu_out")
  scripts/edk2-build.sh RELEASE TRUE -D IMAGE_NAME="$name" -D PACKAGE_BLOCK_DIR="$block_dir"
  edk2_out="build/edk2/QemuTest-$name/RELEASE_GCC5/IA32"
  sign "$edk2_out/TouchUpdate.efi" "$qemu_out/TouchUpdate.efi"
  cp "$edk2_out/"{TouchSimDxe,SimLoader}.efi "$qemu_out/"
  echo "build-image: $qemu_out/TouchUpdate.efi (QEMU test build) signed with $cert"
  exit 0
fi

# The capsule root certificate TouchFmpDxe is built to trust (a DSC include).
scripts/capsule-keys.sh >/dev/null

# Nothing is built again when nothing the builds read has changed since the
# last one that finished: the sources EDK II compiles (the whole tree but the
# host tools and library, the tests (whose firmware builds are made apart),
# documents and package texts, whose effect on the image is the package block),
# the block, the keys, the EDK II tree and the settings. Each EDK II build
# costs several seconds even with nothing to do.
outputs=(build/TouchUpdate.efi build/TouchFmpDxe.efi build/TouchUpdate.crt
         build/qemu/{RELEASE,DEBUG}/{TouchUpdate,TouchSimDxe,SimLoader,SecureBootEnroll}.efi
         build/qemu/RELEASE/{TouchFmpDxe,EsrtFmpDxe,CapsuleLoader,CapsuleOnDiskLoader}.efi
         build/secureboot/{PK,KEK,db}.auth)
inputs_digest() {
  {
    find . \( -path ./build -o -path ./.cache -o -path ./.git -o -path ./.ci -o -path ./tools -o -path ./tests \
              -o -path ./docs -o -path ./packages \
              -o -path ./hostlib -o -name README.md \) -prune -o -type f -print0 \
      | sort -z | xargs -0 sha256sum
    sha256sum "$block_dir/PackageBlockData.inc" "$key" "$cert" build/keys/capsule/root.cer.inc
    echo "$edk2"
    env | grep '^TOUCH_' | sort || true
  } | sha256sum | cut -d' ' -f1
}
# shellcheck source=scripts/edk2-env.sh
. "$root/scripts/edk2-env.sh"
stamp=build/image.inputs
digest=$(inputs_digest)
unchanged=1
for f in "${outputs[@]}"; do [ -f "$f" ] || unchanged=0; done
if [ "$unchanged" = 1 ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$digest" ]; then
  echo "build-image: nothing changed since the last build; build/TouchUpdate.efi, build/TouchFmpDxe.efi and build/qemu/ kept"
  exit 0
fi
rm -f "$stamp"

# The shipped image and its FMP driver, and a DEBUG build that must keep
# building too.
scripts/edk2-build.sh RELEASE FALSE
scripts/edk2-build.sh DEBUG FALSE
sign build/edk2/Shipped/RELEASE_GCC5/IA32/TouchUpdate.efi build/TouchUpdate.efi
sign build/edk2/Shipped/RELEASE_GCC5/IA32/FmpDxe.efi build/TouchFmpDxe.efi
cp "$cert" build/TouchUpdate.crt

# The QEMU test builds: the change-line register points at the simulator's page.
for target in RELEASE DEBUG; do
  scripts/edk2-build.sh "$target" TRUE
  out=build/qemu/$target
  mkdir -p "$out"
  sign "build/edk2/QemuTest/${target}_GCC5/IA32/TouchUpdate.efi" "$out/TouchUpdate.efi"
  cp "build/edk2/QemuTest/${target}_GCC5/IA32/"{TouchSimDxe,SimLoader,SecureBootEnroll}.efi "$out/"
done
sign build/edk2/QemuTest/RELEASE_GCC5/IA32/FmpDxe.efi build/qemu/RELEASE/TouchFmpDxe.efi
cp build/edk2/QemuTest/RELEASE_GCC5/IA32/{EsrtFmpDxe,CapsuleLoader,CapsuleOnDiskLoader}.efi build/qemu/RELEASE/
# The Secure Boot test keys whose db holds that certificate (tests/qemu/scenarios.py).
scripts/secureboot-keys.sh >/dev/null
echo "$digest" >"$stamp"
echo "build-image: build/TouchUpdate.efi and build/TouchFmpDxe.efi signed with build/TouchUpdate.crt"

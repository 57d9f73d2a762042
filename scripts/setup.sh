#!/usr/bin/env bash
# Installs what the build, the tests and the QEMU runs need, and prepares the
# EDK II tree (Debian's edk2 source package) with its BaseTools in .cache/,
# and the kernel of the QEMU tests' Linux guest (Debian's current amd64 kernel
# package, unpacked into .cache/linux/, never installed), and the fwupd guest's
# root and modules (.cache/linux-guest/).
# Safe to run again: every step is skipped when its result is already there.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache="$root/.cache"
edk2_version=2022.11
edk2="$cache/edk2-$edk2_version"

packages=(build-essential dpkg-dev uuid-dev nasm python3 qemu-system-x86 ovmf-ia32
          sbsigntool openssl file cmake libgtest-dev libgmock-dev libcli11-dev
          nlohmann-json3-dev libfmt-dev acpica-tools efitools mtools
          clang libclang-rt-14-dev libbenchmark-dev valgrind librsvg2-bin
          libssl-dev busybox-static fwupd sigrok-cli pkg-config libgcab-dev libxml2-dev gcab)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

mkdir -p "$cache"
if [ ! -f "$edk2/MdePkg/MdePkg.dec" ]; then
  echo "setup: fetching Debian's edk2 $edk2_version source package"
  src=/etc/apt/sources.list.d/touchupdate-src.sources
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$src"
    else
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/touchupdate-src.list
    fi
    apt-get update -qq
  fi
  # As root apt warns that its sandbox user cannot reach the folder; harmless.
  (cd "$cache" && apt-get source -qq "edk2" >"$cache/apt-source.log" 2>&1) \
    || { tail -n 20 "$cache/apt-source.log" >&2; exit 1; }
  test -f "$edk2/MdePkg/MdePkg.dec" || { echo "setup: edk2 source not found in $cache" >&2; exit 1; }
fi

if [ ! -x "$edk2/BaseTools/Source/C/bin/GenFw" ]; then
  echo "setup: building BaseTools"
  make -C "$edk2/BaseTools" -j2 PYTHON_COMMAND=python3 >"$cache/basetools.log" 2>&1 \
    || { tail -n 30 "$cache/basetools.log" >&2; exit 1; }
fi
# The Linux guest's kernel: the package linux-image-amd64 depends on, fetched
# with apt-get download and unpacked with dpkg-deb; its boot/ is kept (the
# guest loads no modules). Another kernel is fetched only when none is there.
linux="$cache/linux"
if ! compgen -G "$linux/boot/vmlinuz-*" >/dev/null; then
  kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1
  }
  name=$(kernel_package)
  if [ -z "$name" ]; then apt-get update -qq; name=$(kernel_package); fi
  [ -n "$name" ] || { echo "setup: linux-image-amd64 names no kernel package" >&2; exit 1; }
  echo "setup: fetching Debian's $name (the QEMU tests' Linux guest)"
  rm -rf "$linux.tmp"
  mkdir -p "$linux.tmp/unpack"
  # As root apt warns that its sandbox user cannot reach the folder; harmless.
  (cd "$linux.tmp" && apt-get download -qq "$name" >"$cache/linux-download.log" 2>&1) \
    || { tail -n 20 "$cache/linux-download.log" >&2; exit 1; }
  dpkg-deb -x "$linux.tmp/${name}"_*.deb "$linux.tmp/unpack"
  mkdir "$linux.tmp/boot"
  mv "$linux.tmp"/unpack/boot/vmlinuz-* "$linux.tmp"/unpack/boot/config-* "$linux.tmp/boot/"
  rm -rf "$linux.tmp/unpack" "$linux.tmp"/*.deb "$linux"
  mv "$linux.tmp" "$linux"
fi
# The fwupd guest (scripts/linux-guest.py): the few modules of that kernel it
# loads, and Debian's fwupdtool with its libraries, in .cache/linux-guest/.
"$root/scripts/linux-guest.py" prepare
echo "setup: ready"

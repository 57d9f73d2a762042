#!/usr/bin/env bash
# Runs Debian's fwupdtool (uefi-capsule plugin) against a made-up machine
# whose ESRT lists the controller at a version of your choosing, so that a
# cabinet can be tried without a machine to flash: what fwupd lists, and
# whether it installs the cabinet from its file.
#
#   scripts/fwupd-sandbox.sh [--esrt-version V] [--remote FILE.cab]
#                            [--keep DIR] FWUPDTOOL-ARGUMENTS...
#
#   scripts/fwupd-sandbox.sh --esrt-version 0x20AC0301 install build/reference.cab
#   scripts/fwupd-sandbox.sh --esrt-version 0x20AD0304 --remote build/reference.cab get-devices
#
# --esrt-version  the ESRT entry's fw_version (decimal or 0x hex; default
#                 0x20AC0301), of the image type of `touchfw capsule`'s default
#                 GUID (TOUCH_FW_CLASS for another)
# --remote        serves FILE.cab from a directory remote, as metadata
#                 for the device (fwupd then takes the metainfo's version
#                 format for it)
# --keep DIR      the sandbox in DIR, kept afterwards (default: a temporary
#                 folder, removed); a staged capsule lands in DIR/esp/EFI/
#
# The sandbox uses fwupd's own test hooks (FWUPD_SYSFSFWDIR, FWUPD_EFIVARS=dummy,
# FWUPD_UEFI_TEST=1 and the state, configuration and ESP folders): nothing of
# the machine's own fwupd state is read or written. The EFI helper fwupd
# copies to the ESP is a stand-in; nothing boots. fwupdtool's exit status is
# the script's.
set -euo pipefail

version=0x20AC0301
remote=""
keep=""
class=${TOUCH_FW_CLASS:-5d44408d-5964-4d58-8106-be43166e3923}
while [ $# -gt 0 ]; do
  case "$1" in
    --esrt-version) [ $# -ge 2 ] || { echo "fwupd-sandbox: --esrt-version needs a version" >&2; exit 2; }
                    version=$2; shift 2 ;;
    --remote) [ $# -ge 2 ] || { echo "fwupd-sandbox: --remote needs a cabinet" >&2; exit 2; }
              remote=$2; shift 2 ;;
    --keep) [ $# -ge 2 ] || { echo "fwupd-sandbox: --keep needs a directory" >&2; exit 2; }
            keep=$2; shift 2 ;;
    -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "fwupd-sandbox: no fwupdtool arguments (see --help)" >&2; exit 2; }
command -v fwupdtool >/dev/null || { echo "fwupd-sandbox: fwupdtool is missing (make setup installs fwupd)" >&2; exit 2; }
if ! [[ "$version" =~ ^(0[xX][0-9a-fA-F]{1,8}|[0-9]{1,10})$ ]] || [ $((version)) -gt 4294967295 ]; then
  echo "fwupd-sandbox: --esrt-version $version: not a 32-bit version" >&2; exit 2
fi
if [ -n "$remote" ] && [ ! -f "$remote" ]; then
  echo "fwupd-sandbox: --remote $remote: no such file" >&2; exit 2
fi

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  dir=$(cd "$keep" && pwd)
else
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
fi

mkdir -p "$dir"/{var,etc/fwupd/remotes.d,cache,run,lock,esp/EFI,dmi,efiapp} "$dir/sys/efi/esrt/entries/entry0"
# What DMI says of the machine, and an ESP: without them fwupd lists the
# entry but offers no release for it.
printf 'Test\n' >"$dir/dmi/bios_vendor"
printf 'Test\n' >"$dir/dmi/sys_vendor"
printf 'Board\n' >"$dir/dmi/product_name"
entry=$dir/sys/efi/esrt/entries/entry0
printf '%s\n' "$class" >"$entry/fw_class"
printf '2\n' >"$entry/fw_type"
printf '%d\n' "$((version))" >"$entry/fw_version"
for f in lowest_supported_fw_version last_attempt_version last_attempt_status; do printf '0\n' >"$entry/$f"; done
printf '0x0\n' >"$entry/capsule_flags"   # Linux writes the flags in hexadecimal
for f in fw_resource_count fw_resource_count_max fw_resource_version; do printf '1\n' >"$dir/sys/efi/esrt/$f"; done
printf '64\n' >"$dir/sys/efi/fw_platform_size"
printf 'MZ' >"$dir/efiapp/fwupdx64.efi"
if [ -n "$remote" ]; then
  mkdir -p "$dir/remote"
  cp "$remote" "$dir/remote/"
  printf '[fwupd Remote]\nEnabled=true\nTitle=Sandbox\nMetadataURI=file://%s\n' "$dir/remote" \
    >"$dir/etc/fwupd/remotes.d/sandbox.conf"
fi

set +e
env FWUPD_LOCALSTATEDIR="$dir/var" FWUPD_SYSCONFDIR="$dir/etc" XDG_CACHE_HOME="$dir/cache" \
    FWUPD_RUNDIR="$dir/run" FWUPD_LOCKDIR="$dir/lock" FWUPD_SYSFSFWDIR="$dir/sys" \
    FWUPD_SYSFSDMIDIR="$dir/dmi" FWUPD_UEFI_ESP_PATH="$dir/esp" FWUPD_EFIAPPDIR="$dir/efiapp" \
    FWUPD_EFIVARS=dummy FWUPD_UEFI_TEST=1 \
    fwupdtool --plugins uefi-capsule "$@"
exit $?

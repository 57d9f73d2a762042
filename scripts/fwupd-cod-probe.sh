#!/usr/bin/env bash
# What the host's fwupd does with a cabinet on a capsule-on-disk platform, on
# a made-up machine: an ESRT of the controller's entry, OsIndicationsSupported
# with bit 0x4 (EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED), an empty
# ESP, fwupd's state and configuration, all in a temporary folder (fwupd's
# test hooks), efivars a tmpfs mounted there (fwupd takes no other).
#
#   scripts/fwupd-cod-probe.sh [--esrt-version V] [--after V] [CABINET] [FWUPDTOOL-OPTION...]
#
# Prints fwupdtool install's words and exit status, the files it staged on the
# ESP (and whether the first is the cabinet's firmware.cap byte for byte), the
# OsIndications it left, then what get-results says after a reboot that left
# the ESRT entry at --after (default the release's version: a success; the
# entry's version again: the failure fwupd reports). A reboot is made up by
# giving the history another boot time. CABINET defaults to the reference
# cabinet (build/touchfw, build/keys/capsule/ of scripts/build-image.sh).
# Needs root (the tmpfs) and fwupd (make setup).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
esrt=$((0x20AC0000))
after=""
while [ $# -gt 0 ]; do
  case "$1" in
    --esrt-version) esrt=$(($2)); shift 2 ;;
    --after) after=$(($2)); shift 2 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "fwupd-cod-probe: needs root (efivars is a tmpfs it mounts)" >&2; exit 2; }
command -v fwupdtool >/dev/null || { echo "fwupd-cod-probe: no fwupdtool (make setup)" >&2; exit 2; }

dir=$(mktemp -d /tmp/fwupd-cod.XXXXXX)
cleanup() { umount "$dir/sys/efi/efivars" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

cab=""
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then cab=$1; shift; fi
if [ -z "$cab" ]; then
  keys=$root/build/keys/capsule
  cab=$dir/touch.cab
  "$root/build/touchfw" cabinet "$root/packages/reference/reference.pkg" --fw-version 0x20AD0304 \
    --lowest-supported 0x20AC0000 --signer-key "$keys/signer.key" --signer-cert "$keys/signer.crt" \
    --root-cert "$keys/root.crt" -o "$cab" >/dev/null
fi
[ -f "$cab" ] || { echo "fwupd-cod-probe: $cab: no such file" >&2; exit 2; }

guid=5d44408d-5964-4d58-8106-be43166e3923
global=8be4df61-93ca-11d2-aa0d-00e098032b8c
mkdir -p "$dir"/{var,etc/fwupd/remotes.d,cache,run,lock,esp,dmi,sys/efi/efivars,cab}
printf 'Test\n' > "$dir/dmi/bios_vendor"; printf 'Test\n' > "$dir/dmi/sys_vendor"; printf 'Board\n' > "$dir/dmi/product_name"
entry=$dir/sys/efi/esrt/entries/entry0
mkdir -p "$entry"
write_entry() {  # version last_attempt_version last_attempt_status
  echo "$guid" > "$entry/fw_class"; echo 2 > "$entry/fw_type"; echo "$1" > "$entry/fw_version"
  echo 0 > "$entry/lowest_supported_fw_version"; echo 0 > "$entry/capsule_flags"
  echo "$2" > "$entry/last_attempt_version"; echo "$3" > "$entry/last_attempt_status"
}
write_entry "$esrt" 0 0
for n in fw_resource_count fw_resource_count_max fw_resource_version; do echo 1 > "$dir/sys/efi/esrt/$n"; done
echo 32 > "$dir/sys/efi/fw_platform_size"
mount -t tmpfs -o size=1m tmpfs "$dir/sys/efi/efivars"
printf '\x06\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00' > "$dir/sys/efi/efivars/OsIndicationsSupported-$global"
printf '[fwupd]\nEspLocation=%s\n' "$dir/esp" > "$dir/etc/fwupd/fwupd.conf"

# fwupdtool's words in $dir/out (its progress lines left out), its exit status returned.
fwupd() {
  local rc=0
  env FWUPD_LOCALSTATEDIR="$dir/var" FWUPD_SYSCONFDIR="$dir/etc" XDG_CACHE_HOME="$dir/cache" FWUPD_RUNDIR="$dir/run" \
    FWUPD_LOCKDIR="$dir/lock" FWUPD_SYSFSFWDIR="$dir/sys" FWUPD_SYSFSDMIDIR="$dir/dmi" FWUPD_UEFI_ESP_PATH="$dir/esp" \
    timeout 60 fwupdtool --plugins uefi-capsule "$@" </dev/null >"$dir/raw" 2>&1 || rc=$?
  grep -v -E '^[A-Z][^:]*: [0-9]+%$' "$dir/raw" > "$dir/out" || true
  return "$rc"
}
hex() { od -An -tx1 -v "$1" | tr -d '\n' | sed 's/^ //'; }

echo "== fwupdtool install $cab $*  (ESRT entry at $esrt)"
rc=0; fwupd install "$cab" "$@" || rc=$?
# Its words, without the device dump it adds after a success.
grep -v -E '^ {2,}|^[A-Za-z]+: *$|^$' "$dir/out" || true
echo "exit $rc"
echo "== staged on the ESP"
(cd "$dir/esp" && find . -type f | sort)
staged=$(find "$dir/esp/EFI/UpdateCapsule" -type f 2>/dev/null | sort | head -n 1 || true)
if [ -n "$staged" ]; then
  (cd "$dir/cab" && gcab -x "$cab" >/dev/null)
  if cmp -s "$staged" "$dir/cab/firmware.cap"; then echo "the cabinet's firmware.cap, byte for byte"; else echo "not the cabinet's firmware.cap"; fi
fi
echo "== efivars (attributes, then the value)"
for f in "$dir"/sys/efi/efivars/*; do echo "${f##*/}: $(hex "$f")"; done
[ -n "$staged" ] || exit 0

fwupd get-devices --json || true
device=$(awk -v guid="$guid" '/"DeviceId"/ { gsub(/[",]/, "", $3); id = $3 } index($0, "\"" guid "\"") { print id; exit }' "$dir/out")
release=$(grep -o '<release [^>]*version="[^"]*"' "$dir/cab/firmware.metainfo.xml" | sed 's/.*version="//; s/"$//')
# The release's 32-bit version: a number as it is, a quad byte by byte.
case "$release" in
  *.*) raw=$(echo "$release" | awk -F. '{ printf "%d\n", (($1 * 256 + $2) * 256 + $3) * 256 + $4 }') ;;
  *) raw=$release ;;
esac
: "${after:=$raw}"
echo "== after a reboot: the ESRT entry at $after (the release: $release)"
python3 - "$dir/var/lib/fwupd/pending.db" <<'EOF'
import re, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for rowid, metadata in db.execute("select rowid, metadata from history").fetchall():
    db.execute("update history set metadata = ? where rowid = ?", (re.sub(r"BootTime=\d+", "BootTime=1", metadata), rowid))
db.commit()
EOF
version=$(cat "$entry/fw_version")
if [ "$after" -eq "$version" ]; then
  # Not updated: the ESRT says unsuccessful (1), and the capsule report the
  # firmware leaves (CapsuleLast naming Capsule0000, the IA-32 layout, whose
  # EFI_STATUS is 4 bytes: EFI_ABORTED) is there, as fwupd reads it.
  write_entry "$version" "$raw" 1
  python3 - "$dir/sys/efi/efivars" <<'EOF'
import struct, sys, uuid
report = "39b68c46-f7fb-441b-b6ec-16b0f69821f3"
attributes = struct.pack("<I", 7)
open(f"{sys.argv[1]}/CapsuleLast-{report}", "wb").write(attributes + "Capsule0000".encode("utf-16-le"))
fmp = (struct.pack("<HBB", 1, 0, 1) + uuid.UUID("5d44408d-5964-4d58-8106-be43166e3923").bytes_le
       + "\0\0".encode("utf-16-le"))
header = 4 + 4 + 16 + 16 + 4
body = (struct.pack("<II", header + len(fmp), 0) + uuid.UUID("6dcbd5ed-e82d-4c44-bda1-7194199ad92a").bytes_le
        + struct.pack("<HBBBBBBIhBB", 2026, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0) + struct.pack("<I", 0x80000015) + fmp)
open(f"{sys.argv[1]}/Capsule0000-{report}", "wb").write(attributes + body)
EOF
else
  write_entry "$after" "$raw" 0
fi
echo "== fwupdtool get-results $device"
rc=0; fwupd get-results "$device" || rc=$?
grep -E 'UpdateState|UpdateError|LastAttempt|results|Failed|^    Version' "$dir/out" || true
echo "exit $rc"

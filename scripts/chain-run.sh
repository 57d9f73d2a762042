#!/usr/bin/env bash
# The field's delivery chain, to watch: on the platform firmware (capsules on
# disk, scripts/ovmf-platform.sh), Linux with Debian's fwupd installs the
# reference cabinet from its file, reboots; the firmware applies the capsule
# on that boot; Linux boots again and fwupd reads the result. Prints each
# boot's step as it is seen, then what fwupd said and the ESRT Linux read.
#
#   scripts/chain-run.sh [--cabinet FILE] [--out DIR]      (make run-chain)
#
# --cabinet: another cabinet (default: the reference package's, made with the
# test keys, its capsule persisting across reset, as an OS stages it).
# The run's folder (default build/chain-run) keeps run.log, serial.log,
# debugcon.log and the ESP image. Exits 0 when fwupd reports the update a
# success and the ESRT shows the cabinet's version, else 1.
# Needs: make build (the images, the platform firmware) and make setup (the
# cached guest).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=build/chain-run
cabinet=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cabinet) [ $# -ge 2 ] || { echo "chain-run: --cabinet needs a file" >&2; exit 2; }
               cabinet=$2; shift 2 ;;
    --out) [ $# -ge 2 ] || { echo "chain-run: --out needs a directory" >&2; exit 2; }
           out=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "chain-run: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

bin=build/qemu/RELEASE
keys=build/keys/capsule
for f in build/touchfw "$bin/CapsuleLoader.efi" "$keys/signer.key"; do
  [ -f "$f" ] || { echo "chain-run: missing $f (make build)" >&2; exit 1; }
done
scripts/ovmf-platform.sh
mkdir -p "$out"
echo "chain-run: the fwupd guest (Debian's kernel and fwupd)"
scripts/linux-guest.py initramfs --out build/linux-fwupd >/dev/null
if [ -n "$cabinet" ]; then
  [ -f "$cabinet" ] || { echo "chain-run: --cabinet $cabinet: no such file" >&2; exit 2; }
  cp "$cabinet" "$out/touch.cab"
else
  target=$(build/touchfw inspect --json packages/reference/reference.pkg | python3 -c 'import json,sys; print("0x%08X" % json.load(sys.stdin)["target_version"])')
  build/touchfw cabinet packages/reference/reference.pkg --fw-version "$target" --lowest-supported "$target" \
    --capflag PersistAcrossReset --signer-key "$keys/signer.key" --signer-cert "$keys/signer.crt" \
    --root-cert "$keys/root.crt" -o "$out/touch.cab"
fi
build/touchfw device packages/reference-controller.json --qemu-config "$out/touchsim.cfg" >/dev/null
printf 'virtual_time=1\nkeep_flash=1\n' >> "$out/touchsim.cfg"
echo "console=ttyS0 panic=-1 touchos.do=results,install touchos.cab=touch.cab touchos.then=reboot-once" > "$out/cmdline.txt"

# The steps, as the logs show them, while the machine runs.
steps=("serial:touchos: fwupd install begin|Linux, boot 1: fwupdtool install touch.cab"
       "serial:touchos: rebooting once|Linux, boot 1: fwupd staged the capsule on disk; rebooting"
       "debugcon:CapsuleOnDisk: OsIndications|firmware, boot 2: OsIndications asks for the capsules on disk"
       "debugcon:CapsuleOnDisk: .* processed|firmware, boot 2: the capsule processed through TouchFmpDxe"
       "serial:touchos: fwupd results begin.*|Linux, boot 2: fwupdtool get-results")
watch() {
  local shown=0 seen=0
  while [ "$shown" -lt "${#steps[@]}" ]; do
    local step=${steps[$shown]} what log pattern
    what=${step#*|}; step=${step%%|*}; log=${step%%:*}; pattern=${step#*:}
    # The results step is the second Linux boot's: the first one's comes before the install.
    if [ "$shown" -eq 4 ]; then seen=$(grep -a -c "$pattern" "$out/run/$log.log" 2>/dev/null || true); [ "$seen" -ge 2 ] || { sleep 1; continue; }
    elif ! grep -a -q -E "$pattern" "$out/run/$log.log" 2>/dev/null; then sleep 1; continue; fi
    printf 'chain-run: %3d s  %s\n' "$((SECONDS - started))" "$what"
    shown=$((shown + 1))
  done
}
started=$SECONDS
rm -rf "$out/run"
watch &
watcher=$!
status=0
TOUCH_QEMU_TIMEOUT=${TOUCH_QEMU_TIMEOUT:-900} scripts/qemu-run.sh --firmware platform --boot "$bin/CapsuleLoader.efi" \
  --file build/linux-fwupd/vmlinuz --file build/linux-fwupd/initrd.gz --file "$out/cmdline.txt" \
  --file "$out/touch.cab" --config "$out/touchsim.cfg" --x86-64 --memory 512 --out "$out/run" --reboot \
  > "$out/qemu-run.out" || status=$?
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
  tail -n 5 "$out/qemu-run.out" >&2
  echo "chain-run: the machine did not run to the end (logs in $out/run)" >&2
  exit 1
fi

# What fwupd said, boot by boot, without its JSON, and the ESRT Linux read last.
log=$out/run/run.log
awk '/^touchos: fwupd [a-z]+ begin/ { n++; keep = 1; print "---- Linux boot " (n <= 2 ? 1 : 2) ": " $0; next }
     /^touchos: fwupd [a-z]+ end/ { keep = 0; print; next }
     keep && /^ *(DeviceId|Name|Version|UpdateState|UpdateError|Specified|Device |Firmware|  Guid)/ && !/^ *"/ { print }' "$log" \
  | sed 's/^/chain-run: /'
esrt=$(awk '/^touchos: sysfs begin/ { block = "" } /^efi\/esrt\// { block = block $0 "\n" } END { printf "%s", block }' "$log")
echo "$esrt" | grep -E '/(fw_class|fw_version|last_attempt_version|last_attempt_status)=' | sed 's/^/chain-run: ESRT (Linux, boot 2) /'
version=$(build/touchfw inspect --json "$out/touch.cab" 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin)["cabinet"]["release"]["version_number"])' || echo "")
if grep -q -E '^ *UpdateState: +success' "$log" && echo "$esrt" | grep -q "/fw_version=$version\$"; then
  echo "chain-run: fwupd reports success, and the ESRT shows $version ($(printf '0x%08X' "$version")); logs in $out/run"
  exit 0
fi
echo "chain-run: fwupd does not report a success at $version; logs in $out/run" >&2
exit 1

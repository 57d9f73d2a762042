#!/usr/bin/env bash
# Capsule on disk on the platform firmware (scripts/ovmf-platform.sh): one
# machine, one variable store, two boots of one QEMU run (a warm reset
# between them). Boot 1 (sim/dxe/CapsuleOnDiskLoader) writes the reference
# capsule into \EFI\UpdateCapsule\ of its FAT disk image, as an OS updater
# does, sets bit 0x4 of OsIndications and resets; the firmware's boot manager
# processes the capsule through TouchFmpDxe on boot 2, before the FMP lock
# event; boot 2's loader prints what it then finds. Checked:
#   - the controller was updated (firmware 0x20 build 0xAD) on boot 2;
#   - OsIndications no longer has bit 0x4, the folder is empty (as the
#     loader sees it, and as mtools reads the disk image after the run);
#   - CapsuleLast names a result of the capsule with status 0;
#   - the ESRT of boot 2: version 0x20AD0304, lowest supported 0x20AC0000,
#     last attempt 0x20AD0304 with status 0.
# Then the same two boots with the capsule cut short (its first 100000 bytes):
# the file is no capsule, so it is deleted unprocessed: the controller keeps
# 0x20AC, nothing is recorded, the ESRT shows no attempt, the bit is cleared.
# The capsule: the reference package at 0x20AD0304, lowest supported
# 0x20AC0000, PersistAcrossReset (a capsule from an OS persists across the
# reset; only those are recorded in Capsule####), signed with the test keys
# of scripts/capsule-keys.sh the firmware's TouchFmpDxe trusts.
#
#   tests/qemu/capsule-on-disk.sh [OUT]     (OUT: build/qemu-runs/capsule-on-disk)
#
# Needs `make build` (build/touchfw, build/qemu/RELEASE/CapsuleOnDiskLoader.efi;
# the firmware is built here when missing). Prints ok/FAIL lines; exits 1 on
# any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
out=${1:-build/qemu-runs/capsule-on-disk}
work=$out.inputs
rm -rf "$work"
mkdir -p "$work"

scripts/ovmf-platform.sh
scripts/capsule-keys.sh >/dev/null
keys=build/keys/capsule
build/touchfw capsule packages/reference/reference.pkg --fw-version 0x20AD0304 --lowest-supported 0x20AC0000 \
  --signer-key "$keys/signer.key" --signer-cert "$keys/signer.crt" --root-cert "$keys/root.crt" \
  --capflag PersistAcrossReset -o "$work/touch.cap" >/dev/null
build/touchfw device packages/reference-controller.json --qemu-config "$work/touchsim.cfg" >/dev/null
echo "virtual_time=1" >> "$work/touchsim.cfg"

mkdir -p "$work/cut"
head -c 100000 "$work/touch.cap" > "$work/cut/touch.cap"

failures=0
boot_twice() {   # boot_twice CAPSULE OUT: the two boots of one machine, one store
  started=$SECONDS
  status=0
  rm -f "$(dirname "$1")/vars.fd"
  scripts/qemu-run.sh --firmware platform --boot build/qemu/RELEASE/CapsuleOnDiskLoader.efi \
    --file "$1" --config "$work/touchsim.cfg" --vars "$(dirname "$1")/vars.fd" --out "$2" --reboot \
    > "$(dirname "$1")/qemu-run.out" 2>&1 || status=$?
  echo "capsule-on-disk: two boots in $((SECONDS - started)) s (qemu-run status $status)"
  if [ "$status" -ne 0 ]; then
    echo "FAIL qemu-run ended with status $status:"
    tail -n 5 "$(dirname "$1")/qemu-run.out"
    failures=$((failures + 1))
  fi
}
check() {   # check WHAT PATTERN [FILE]: a line of FILE (run.log) matches PATTERN
  if grep -E -q "$2" "${3:-$log}" 2>/dev/null; then
    echo "ok   $1"
  else
    echo "FAIL $1"
    failures=$((failures + 1))
  fi
}
after() {   # the lines of boot 2: all after boot 1's reset line
  sed -n '/^touchcod: staged .*warm reset$/,$p' "$log" | sed 1d
}
echo "-- the reference capsule"
boot_twice "$work/touch.cap" "$out"
log=$out/run.log
check "boot 1 staged the capsule and reset" '^touchcod: staged .*OsIndications 0x4; warm reset$'
after > "$work/boot2.log"
check "boot 2: the controller runs firmware 0x20 build 0xAD" '^touchsim: firmware 0x20 build 0xAD running' "$work/boot2.log"
check "boot 2: OsIndications has no bit 0x4" '^touchcod: OsIndications 0x[0-9A-Fa-f]*[0-389AaBb]$' "$work/boot2.log"
check "boot 2: \\EFI\\UpdateCapsule\\ is empty" '^touchcod: 0 file\(s\) in ' "$work/boot2.log"
check "boot 2: CapsuleLast names a result" '^touchcod: CapsuleLast: Capsule[0-9A-Fa-f]{4}$' "$work/boot2.log"
check "boot 2: the capsule's result is success" '^touchcod: Capsule[0-9A-Fa-f]{4}: capsule .* status 0x00000000 ' "$work/boot2.log"
check "boot 2: the ESRT shows 0x20AD0304, status 0" \
  '^touchcod: esrt entry 0: class 5D44408D-5964-4D58-8106-BE43166E3923 type 2 version 0x20AD0304 lowest 0x20AC0000 last_attempt_version 0x20AD0304 last_attempt_status 0x00000000$' \
  "$work/boot2.log"
check "the disk image's \\EFI\\UpdateCapsule\\ is empty after the run" 'on the disk image after the run: 0 file' "$work/qemu-run.out"

echo "-- the capsule cut short"
boot_twice "$work/cut/touch.cap" "$out-cut"
log=$out-cut/run.log
check "boot 1 staged the file and reset" '^touchcod: staged .*\(100000 bytes\), OsIndications 0x4; warm reset$'
after > "$work/cut/boot2.log"
check "boot 2: the controller still runs 0x20AC, no frame taken" '^touchsim: firmware 0x20 build 0xAC running, 0 frames taken' "$work/cut/boot2.log"
check "boot 2: OsIndications has no bit 0x4" '^touchcod: OsIndications 0x[0-9A-Fa-f]*[0-389AaBb]$' "$work/cut/boot2.log"
check "boot 2: \\EFI\\UpdateCapsule\\ is empty" '^touchcod: 0 file\(s\) in ' "$work/cut/boot2.log"
check "boot 2: nothing recorded" '^touchcod: CapsuleLast: none$' "$work/cut/boot2.log"
check "boot 2: the ESRT shows 0x20AC0301 and no attempt" \
  '^touchcod: esrt entry 0: class 5D44408D-5964-4D58-8106-BE43166E3923 type 2 version 0x20AC0301 lowest 0x00000000 last_attempt_version 0x00000000 last_attempt_status 0x00000000$' \
  "$work/cut/boot2.log"
check "the disk image's \\EFI\\UpdateCapsule\\ is empty after the run" 'on the disk image after the run: 0 file' "$work/cut/qemu-run.out"
[ "$failures" -eq 0 ] || { echo "capsule-on-disk: $failures failure(s); logs in $out"; exit 1; }

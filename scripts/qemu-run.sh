#!/usr/bin/env bash
# Boots OVMF (IA-32) under QEMU with the simulated platform and runs the
# updater: SimLoader starts TouchSimDxe with the scenario, then TouchUpdate,
# and prints the exit status and the bus transfers.
#
#   scripts/qemu-run.sh [--firmware debian|debug|platform] [--image RELEASE|DEBUG]
#                       [--config FILE] [--vars FILE] [--out DIR]
#                       [--boot FILE] [--file FILE ...] [--x86-64]
#                       [--memory MIB] [--reboot] [--esp-image]
#
# --firmware debug boots the DEBUG OVMF built by scripts/ovmf-debug.sh and
# fails when its debug console reports an ASSERT. --firmware platform boots
# the platform firmware of scripts/ovmf-platform.sh (DEBUG too): TouchSimDxe,
# TouchFmpDxe and the ESRT in flash, capsules on disk processed by its boot
# manager; the scenario goes in fw_cfg (opt/touchsim/scenario) as well as on
# the drive, and the drive is a FAT disk image (as --esp-image) that the
# firmware may write. --vars keeps the variable
# store in FILE across runs (made from the empty store when missing).
# --boot boots FILE in place of the image's SimLoader.efi; --file puts FILE
# in the drive's root folder too. --x86-64 runs the same IA-32 firmware on
# qemu-system-x86_64, whose 64-bit CPU a 64-bit Linux kernel started by the
# loader needs; --memory gives the machine MIB of memory (256); --reboot lets
# a reset restart the machine (a warm reset) where otherwise it ends the run.
# --esp-image puts the drive's files in a FAT image (OUT/esp.img, mtools; no
# partition table) in place of QEMU's folder drive, whose writes never reach
# the folder and which aborted QEMU on the fwupd guest's writes after a warm
# reset (vvfat's handle_renames_and_mkdirs assertion): the guest's writes
# then stay in the image, for a next boot and for mdir -i OUT/esp.img.
# The run's lines (the loader's, the Linux guest's own and its blocks) are
# printed; the logs stay in --out.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
firmware=debian
image=RELEASE
config=""
vars=""
out=""
boot=""
files=()
qemu=qemu-system-i386
memory=256
reboot=0
esp_image=0
while [ $# -gt 0 ]; do
  case "$1" in
    --firmware) firmware=$2; shift 2 ;;
    --image) image=$2; shift 2 ;;
    --config) config=$2; shift 2 ;;
    --vars) vars=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --boot) boot=$2; shift 2 ;;
    --file) files+=("$2"); shift 2 ;;
    --x86-64) qemu=qemu-system-x86_64; shift ;;
    --memory) memory=$2; shift 2 ;;
    --reboot) reboot=1; shift ;;
    --esp-image) esp_image=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "qemu-run: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

case "$firmware" in
  debian) code=/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd; empty_vars=/usr/share/OVMF/OVMF32_VARS_4M.fd ;;
  debug)  "$root/scripts/ovmf-debug.sh"
          code=$root/.cache/ovmf-debug/OVMF_CODE.fd; empty_vars=$root/.cache/ovmf-debug/OVMF_VARS.fd ;;
  platform) "$root/scripts/ovmf-platform.sh"
          code=$root/.cache/ovmf-platform/OVMF_CODE.fd; empty_vars=$root/.cache/ovmf-platform/OVMF_VARS.fd ;;
  *) echo "qemu-run: --firmware is debian, debug or platform" >&2; exit 2 ;;
esac
bin=$root/build/qemu/$image
boot=${boot:-$bin/SimLoader.efi}
for f in "$code" "$empty_vars" "$bin/TouchUpdate.efi" "$bin/TouchSimDxe.efi" "$boot" ${files[@]+"${files[@]}"}; do
  [ -f "$f" ] || { echo "qemu-run: missing $f (make build)" >&2; exit 1; }
done

out=${out:-$root/build/qemu-runs/$firmware-$image}
rm -rf "$out"
mkdir -p "$out/esp/EFI/BOOT"
cp "$boot" "$out/esp/EFI/BOOT/BOOTIA32.EFI"
cp "$bin/TouchSimDxe.efi" "$bin/TouchUpdate.efi" ${files[@]+"${files[@]}"} "$out/esp/"
if [ -n "$config" ]; then cp "$config" "$out/esp/touchsim.cfg"; fi
drive=(-drive format=raw,file=fat:rw:"$out/esp")
platform_args=()
if [ "$firmware" = platform ]; then
  # The simulated platform in flash reads its scenario from fw_cfg, and the
  # firmware writes to its drive (capsules on disk): a FAT image.
  scenario=$out/scenario.cfg
  if [ -n "$config" ]; then cp "$config" "$scenario"; else echo "# the built-in controller" > "$scenario"; fi
  platform_args=(-fw_cfg name=opt/touchsim/scenario,file="$scenario")
  esp_image=1
fi
if [ "$esp_image" -eq 1 ]; then
  command -v mformat >/dev/null || { echo "qemu-run: mtools is missing (mformat, mcopy)" >&2; exit 1; }
  # The files' size and half as much again free, 64 MiB at least; FAT32.
  kib=$(du -sk "$out/esp" | cut -f1)
  mib=$(( (kib * 3 / 2) / 1024 + 64 ))
  truncate -s "${mib}M" "$out/esp.img"
  mformat -i "$out/esp.img" -F -T $((mib * 2048)) -h 64 -s 32 :: >/dev/null
  mcopy -s -Q -i "$out/esp.img" "$out"/esp/* ::/
  drive=(-drive format=raw,file="$out/esp.img")
fi
if [ -z "$vars" ]; then vars=$out/vars.fd; fi
[ -f "$vars" ] || cp "$empty_vars" "$vars"

reboot_args=(-no-reboot)
[ "$reboot" = 0 ] || reboot_args=()

# A firmware that stops at an ASSERT hangs: watch its debug console and end
# the run as soon as one appears, or after the time limit. A simulated power
# cut (the scenario's power_cut_at) stops the machine too: it is ended at once
# with SIGKILL, as pulling the plug ends it, and the run counts as done.
limit=${TOUCH_QEMU_TIMEOUT:-180}
: > "$out/debugcon.log"
$qemu -machine q35,smm=on,accel=tcg -m "$memory" \
  -global driver=cfi.pflash01,property=secure,value=on \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
  -drive if=pflash,format=raw,unit=1,file="$vars" \
  "${drive[@]}" ${platform_args[@]+"${platform_args[@]}"} \
  -display none -net none ${reboot_args[@]+"${reboot_args[@]}"} \
  -serial file:"$out/serial.log" \
  -debugcon file:"$out/debugcon.log" -global isa-debugcon.iobase=0x402 &
pid=$!
status=0
cut=""
started=$SECONDS
deadline=$((SECONDS + limit))
# On a terminal, the boot's stages as they happen, with the time since start.
stages=("BdsDxe: loading|firmware: booting the loader" "touchsim: [0-9]+ SMBus handles|simulator driver started, updater running"
        "TouchUpdate exit status|updater finished" "touchsim: done|loader done, shutting down")
shown=0
progress() {
  [ -t 2 ] || return 0
  while [ "$shown" -lt "${#stages[@]}" ]; do
    local pattern=${stages[$shown]%%|*} what=${stages[$shown]#*|}
    grep -a -q -E "$pattern" "$out/serial.log" 2>/dev/null || return 0
    printf 'qemu-run: %3d s  %s\n' "$((SECONDS - started))" "$what" >&2
    shown=$((shown + 1))
  done
}
while kill -0 "$pid" 2>/dev/null; do
  if grep -a -q '^touchsim: power cut at transfer' "$out/debugcon.log"; then
    kill -9 "$pid" 2>/dev/null || true
    cut=$(grep -a -m1 '^touchsim: power cut at transfer' "$out/debugcon.log")
    break
  fi
  if grep -a -q 'ASSERT' "$out/debugcon.log" || [ "$SECONDS" -ge "$deadline" ]; then
    kill "$pid" 2>/dev/null || true
    status=124
    break
  fi
  progress
  sleep 0.5
done
progress
rc=0
wait "$pid" 2>/dev/null || rc=$?
[ "$status" -ne 0 ] || status=$rc
[ -z "$cut" ] || status=0

# ConOut output carries terminal control sequences; keep the text: the
# loaders' lines, the Linux guest's own, and its blocks from each begin line
# to its end line (the sysfs block; the fwupd guest's actions).
sed -e 's/\x1b\[[0-9;]*[A-Za-z]//g' -e 's/\r//g' "$out/serial.log" \
  | awk '/^touchos: (sysfs|fwupd [a-z]+) begin/ { guest = 1 } guest || /^(touchsim|touchcap|touchcod|TouchUpdate|touchos)/ { print } /^touchos: (sysfs|fwupd [a-z]+) end/ { guest = 0 }' \
  > "$out/run.log" || true
cat "$out/run.log"
if grep -a -q 'ASSERT' "$out/debugcon.log"; then
  grep -a -B1 'ASSERT' "$out/debugcon.log" >&2
  echo "qemu-run: the firmware reported an ASSERT" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "qemu-run: QEMU ended with status $status (124: stopped after ${limit} s)" >&2
  exit 1
fi
if [ "$firmware" = platform ]; then
  # What the firmware left in the folder capsules on disk are put in.
  echo "qemu-run: \\EFI\\UpdateCapsule\\ on the disk image after the run: $(mdir -b -i "$out/esp.img" ::/EFI/UpdateCapsule 2>/dev/null | grep -c . || true) file(s)"
fi
if [ -n "$cut" ]; then
  echo "qemu-run: the machine lost power (${cut#touchsim: }); ended with SIGKILL" >&2
  exit 0
fi
grep -q '^touchsim: done' "$out/run.log" || { echo "qemu-run: the loader did not finish" >&2; exit 1; }

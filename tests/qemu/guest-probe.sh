#!/usr/bin/env bash
# Boots the fwupd guest once after CapsuleLoader, as the capsule rows of
# tests/qemu/run.py boot Linux (Debian's IA-32 OVMF on qemu-system-x86_64,
# 512 MiB, the reference controller simulated), with the reference cabinet
# in the ESP's root, and prints what fwupd says in the guest.
#
#   tests/qemu/guest-probe.sh [--do ACTIONS] [--flags FLAGS] [--then THEN]
#                             [--cabinet FILE] [--memory MIB] [--out DIR]
#
# --do: the guest's actions, comma-separated (default devices,install; see
# scripts/linux-guest.py: devices, install, reinstall, results, efivars). --flags:
# more fwupdtool options for install, comma-separated (e.g.
# --force,--allow-older). --then reboot: the guest ends with reboot -f (QEMU
# runs with -no-reboot, so the run ends there too); --then reboot-once: the
# machine restarts once (a warm reset: the firmware, CapsuleLoader and the
# guest run again, the guest's actions too) and then powers off. The run's
# folder (default build/guest-probe) keeps run.log, serial.log, the cabinet
# and the ESP, a FAT image (run/esp.img: mdir -i build/guest-probe/run/esp.img
# ::/EFI/UpdateCapsule).
# --cabinet: that cabinet in place of the reference one (made with build/touchfw
# and the test keys at 0x20AD0304, lowest supported 0x20AC0000).
# Needs: make setup (the cached guest), scripts/build-image.sh (the QEMU
# test images and the capsule test keys), build/touchfw.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
actions=devices,install
flags=""
then=poweroff
memory=512
out=build/guest-probe
cabinet=""
while [ $# -gt 0 ]; do
  case "$1" in
    --do) actions=$2; shift 2 ;;
    --flags) flags=$2; shift 2 ;;
    --then) then=$2; shift 2 ;;
    --memory) memory=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --cabinet) cabinet=$2; shift 2 ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "guest-probe: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

bin=build/qemu/RELEASE
keys=build/keys/capsule
for f in build/touchfw "$bin/CapsuleLoader.efi" "$bin/TouchFmpDxe.efi" "$bin/EsrtFmpDxe.efi" "$keys/signer.key"; do
  [ -f "$f" ] || { echo "guest-probe: missing $f (scripts/build-image.sh, make host)" >&2; exit 1; }
done
mkdir -p "$out"
scripts/linux-guest.py initramfs --out build/linux-fwupd >/dev/null
if [ -n "$cabinet" ]; then
  [ -f "$cabinet" ] || { echo "guest-probe: --cabinet $cabinet: no such file" >&2; exit 2; }
  cp "$cabinet" "$out/touch.cab"
else
  build/touchfw cabinet packages/reference/reference.pkg --fw-version 0x20AD0304 --lowest-supported 0x20AC0000 \
    --signer-key "$keys/signer.key" --signer-cert "$keys/signer.crt" --root-cert "$keys/root.crt" \
    -o "$out/touch.cab" >/dev/null
fi
build/touchfw device packages/reference-controller.json --qemu-config "$out/touchsim.cfg" >/dev/null
echo "virtual_time=1" >> "$out/touchsim.cfg"
line="console=ttyS0 panic=-1 touchos.do=$actions touchos.cab=touch.cab touchos.then=$then"
[ -z "$flags" ] || line+=" touchos.flags=$flags"
echo "$line" > "$out/cmdline.txt"

reboot=()
[ "$then" != reboot-once ] || reboot=(--reboot)
started=$SECONDS
TOUCH_QEMU_TIMEOUT=${TOUCH_QEMU_TIMEOUT:-600} scripts/qemu-run.sh --boot "$bin/CapsuleLoader.efi" \
  --file "$bin/TouchFmpDxe.efi" --file "$bin/EsrtFmpDxe.efi" \
  --file build/linux-fwupd/vmlinuz --file build/linux-fwupd/initrd.gz --file "$out/cmdline.txt" \
  --file "$out/touch.cab" --config "$out/touchsim.cfg" --x86-64 --memory "$memory" --out "$out/run" --esp-image ${reboot[@]+"${reboot[@]}"}
echo "guest-probe: $((SECONDS - started)) s; logs in $out/run"

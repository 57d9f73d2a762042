#!/usr/bin/env bash
# End-to-end tests of the signed image inside real UEFI firmware: Debian's
# RELEASE OVMF and a DEBUG OVMF built from the same EDK II tree, which checks
# task priorities and reports every ASSERT (any ASSERT fails the run).
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
work=build/qemu-tests
rm -rf "$work"
mkdir -p "$work"
failures=0
passed=0

pass() { passed=$((passed + 1)); echo "ok   - $*"; }
fail() { failures=$((failures + 1)); echo "FAIL - $*"; }

expect_line() {   # expect_line NAME LOG PATTERN
  if grep -q -E -- "$3" "$2"; then pass "$1: $3"; else fail "$1: no line matching '$3'"; sed 's/^/       /' "$2"; fi
}

scenario() {   # scenario NAME CONFIG-TEXT: boots both firmwares, leaves $work/NAME-FW/run.log
  local name=$1 text=$2 fw
  printf '%s\n' "$text" > "$work/$name.cfg"
  for fw in debian debug; do
    if scripts/qemu-run.sh --firmware "$fw" --config "$work/$name.cfg" --out "$work/$name-$fw" >/dev/null 2>"$work/$name-$fw.err"; then
      pass "$name on $fw OVMF: booted, ran and shut down without an ASSERT"
    else
      fail "$name on $fw OVMF: $(tail -n 1 "$work/$name-$fw.err")"
    fi
  done
}

# --- The shipped image -------------------------------------------------------
if file build/TouchUpdate.efi | grep -q 'PE32 executable (EFI application) Intel 80386'; then
  pass "build/TouchUpdate.efi is an IA-32 PE32 EFI application"
else
  fail "build/TouchUpdate.efi: $(file -b build/TouchUpdate.efi)"
fi
if sbverify --cert build/TouchUpdate.crt build/TouchUpdate.efi >/dev/null 2>&1; then
  pass "the image's signature verifies with build/TouchUpdate.crt"
else
  fail "sbverify refuses build/TouchUpdate.efi with build/TouchUpdate.crt"
fi
openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 1 -subj "/CN=other/" \
  -keyout "$work/other.key" -out "$work/other.crt" >/dev/null 2>&1
if sbverify --cert "$work/other.crt" build/TouchUpdate.efi >/dev/null 2>&1; then
  fail "sbverify accepts the image with an unrelated certificate"
else
  pass "the signature does not verify with an unrelated certificate"
fi

# --- The package block inside the signed image ------------------------------
# The image carries the package it was built with (PACKAGE, by default the
# reference package), and the updater's own readers find it there as in the
# text itself.
package=${PACKAGE:-packages/reference/reference.pkg}
same_package() {   # same_package IMAGE: inspect of IMAGE and of the package agree
  python3 - "$1" "$package" <<'PY'
import json, subprocess, sys
def inspect(path):
    out = subprocess.run(["build/touchfw", "inspect", "--json", path], capture_output=True, text=True)
    return json.loads(out.stdout) if out.returncode == 0 else None
image, text = inspect(sys.argv[1]), inspect(sys.argv[2])
keys = ["header", "date", "target_version", "sections", "fw_frames", "cfg_lines", "thqa_body_length"]
sys.exit(0 if image and text and image.get("kind") == "image" and all(image[k] == text[k] for k in keys) else 1)
PY
}
if same_package build/TouchUpdate.efi; then
  pass "touchfw inspect finds $package inside the signed image"
else
  fail "touchfw inspect --json build/TouchUpdate.efi does not report $package"
fi
# A package that touchfw check finds errors in never gets into an image.
sed '1s/CFG=/CGF=/' "$package" > "$work/broken.pkg"
if PACKAGE=$work/broken.pkg scripts/build-image.sh >"$work/broken-build.log" 2>&1; then
  fail "an image was built from a package with errors"
elif grep -q "no image is built" "$work/broken-build.log" && same_package build/TouchUpdate.efi; then
  pass "the image build refuses a package with errors and leaves the image as it was"
else
  fail "the image build with a broken package failed otherwise: $(tail -n 1 "$work/broken-build.log")"
fi

# --- Probe through the second of two SMBus handles --------------------------
scenario second-handle $'smbus_handles=2\nanswering_handle=1\noutput_register=0x0031'
for fw in debian debug; do
  log=$work/second-handle-$fw/run.log
  expect_line "second-handle/$fw" "$log" '^TouchUpdate exit status: 0x00000000'
  expect_line "second-handle/$fw" "$log" 'smbus_read_block bus=0 addr=0x4A len=0 status=0x8'
  expect_line "second-handle/$fw" "$log" 'HID descriptor read through SMBus handle 1; output register 0x0031$'
done

# --- No controller on any bus: the probe fails, the run goes on -------------
scenario no-controller $'smbus_handles=2\nanswering_handle=none'
for fw in debian debug; do
  log=$work/no-controller-$fw/run.log
  expect_line "no-controller/$fw" "$log" '^TouchUpdate exit status: 0x00000000'
  expect_line "no-controller/$fw" "$log" '^touchsim: 2 bus transfers'
done

# --- No platform I2C access protocol: the run ends with EFI_NOT_FOUND -------
scenario no-i2c $'smbus_handles=1\nanswering_handle=0\ni2c_access=0'
for fw in debian debug; do
  expect_line "no-i2c/$fw" "$work/no-i2c-$fw/run.log" '^TouchUpdate exit status: 0x8000000E'
done

# --- The DEBUG firmware catches a run held at TPL_HIGH_LEVEL -----------------
# The negative control of the priority check: the same image, built to hold
# the run at TPL_HIGH_LEVEL, stops the DEBUG firmware at an ASSERT.
if scripts/edk2-build.sh RELEASE TRUE -D RUN_TPL=31 >/dev/null; then
  mkdir -p build/qemu/TPL31
  cp build/edk2/QemuTestTpl31/RELEASE_GCC5/IA32/{TouchUpdate,TouchSimDxe,SimLoader}.efi build/qemu/TPL31/
  if TOUCH_QEMU_TIMEOUT=60 scripts/qemu-run.sh --firmware debug --image TPL31 --config "$work/second-handle.cfg" \
       --out "$work/tpl31" >/dev/null 2>"$work/tpl31.err"; then
    fail "a run held at TPL_HIGH_LEVEL went through the DEBUG firmware unnoticed"
  elif grep -q 'RaiseTpl with OldTpl(0x1F)' "$work/tpl31.err"; then
    pass "the DEBUG firmware stops a run held at TPL_HIGH_LEVEL, and the harness reports it"
  else
    fail "the TPL_HIGH_LEVEL run failed otherwise: $(tail -n 1 "$work/tpl31.err")"
  fi
else
  fail "the TPL_HIGH_LEVEL build failed"
fi

echo "qemu tests: $passed passed, $failures failed"
[ "$failures" -eq 0 ]

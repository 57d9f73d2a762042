#!/usr/bin/env bash
# End-to-end tests of the signed image inside real UEFI firmware: Debian's
# RELEASE OVMF and a DEBUG OVMF built from the same EDK II tree, which checks
# task priorities and reports every ASSERT (any ASSERT fails the run).
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
work=build/qemu-tests
# shellcheck source=tests/qemu/harness.sh
. tests/qemu/harness.sh

scenario() {   # scenario NAME CONFIG-TEXT: boots both firmwares, leaves $work/NAME-FW/run.log
  # The two boots are independent (each its own folder and variable store)
  # and run side by side, one on each core.
  local name=$1 text=$2 fw
  local -A rc=()
  printf '%s\n' "$text" > "$work/$name.cfg"
  scripts/ovmf-debug.sh   # built once, before two boots could both start it
  scripts/qemu-run.sh --firmware debian --config "$work/$name.cfg" --out "$work/$name-debian" >/dev/null 2>"$work/$name-debian.err" &
  local debian=$!
  scripts/qemu-run.sh --firmware debug --config "$work/$name.cfg" --out "$work/$name-debug" >/dev/null 2>"$work/$name-debug.err"
  rc[debug]=$?
  wait "$debian"
  rc[debian]=$?
  for fw in debian debug; do
    if [ "${rc[$fw]}" -eq 0 ]; then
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

# An unchanged tree builds nothing again (make run and make test call the
# image build each time): the image is the same file, untouched.
before=$(stat -c %Y build/TouchUpdate.efi build/qemu/RELEASE/TouchUpdate.efi)
if scripts/build-image.sh >"$work/rebuild.log" 2>&1 && grep -q 'nothing changed since the last build' "$work/rebuild.log" \
   && [ "$(stat -c %Y build/TouchUpdate.efi build/qemu/RELEASE/TouchUpdate.efi)" = "$before" ]; then
  pass "the image build of an unchanged tree builds nothing"
else
  fail "the image build of an unchanged tree: $(tail -n 1 "$work/rebuild.log")"
fi

# --- The reference update on the reference controller --------------------------
# Behind the second of two SMBus handles. Before the update it runs firmware
# 0x20 build 0xAC with configuration version 0x0301; the reference package
# brings it to 0x20AD0304, which the updater reads back at the end. Waits are
# the firmware's own Stall, in real time.
build/touchfw device packages/reference-controller.json --qemu-config "$work/reference.cfg" >/dev/null
scenario reference "$(cat "$work/reference.cfg")"
for fw in debian debug; do
  log=$work/reference-$fw/run.log
  expect_line "reference/$fw" "$log" '^TouchUpdate exit status: 0x00000000'
  expect_line "reference/$fw" "$log" 'smbus_read_block bus=0 addr=0x4A len=0 status=0x8'
  expect_line "reference/$fw" "$log" 'HID descriptor read through SMBus handle 1; output register 0x0004$'
  expect_line "reference/$fw" "$log" '^touchsim: device version read by the updater: 0x20AD0304$'
  expect_line "reference/$fw" "$log" '^touchsim: the controller starts in application mode; bus 400000 Hz$'
  expect_line "reference/$fw" "$log" '^touchsim: firmware 0x20 build 0xAD running, 834 frames taken, configuration stored 1 time, blob of 261 bytes stored$'
done

# The record the run leaves in the firmware's own NVRAM is the one the host
# simulation of the same controller and package leaves, and so is the version.
same_record() {   # same_record NAME VARS DEVICE-JSON: esrt of VARS agrees with touchfw simulate
  python3 - "$2" "$3" "$package" <<'PY'
import json, subprocess, sys
vars_file, device, package = sys.argv[1:4]
esrt = subprocess.run(["build/touchfw", "esrt", "--varstore", vars_file, "--json"], capture_output=True, text=True)
sim = subprocess.run(["build/touchfw", "simulate", package, "--device", device, "--json"], capture_output=True, text=True)
if esrt.returncode != 0 or not sim.stdout:
    print(f"esrt: {esrt.stderr.strip()} simulate: {sim.stderr.strip()}"); sys.exit(1)
got, want = json.loads(esrt.stdout), json.loads(sim.stdout)["record"]
keys = ["FwVersion", "LowestSupportedFwVersion", "LastAttemptVersion", "LastAttemptStatus"]
if want is None or any(got[k] != want[k] for k in keys):
    print(f"firmware {dict((k, got[k]) for k in keys)} host {want}"); sys.exit(1)
PY
}
for fw in debian debug; do
  if why=$(same_record reference "$work/reference-$fw/vars.fd" packages/reference-controller.json); then
    pass "reference/$fw: the record in NVRAM is the host simulation's (FwVersion 0x20AD0304, LastAttemptStatus 0)"
  else
    fail "reference/$fw: the record in NVRAM differs from the host simulation's: $why"
  fi
done

# --- A second boot on the same variable store: the record is found ---------
# The controller comes up with its old firmware again (the simulator starts
# from its description at every boot), so the update runs again; the record
# it finds is marked again rather than created. Virtual time: no real waits.
printf '%s\nvirtual_time=1\n' "$(cat "$work/reference.cfg")" > "$work/second.cfg"
for fw in debian debug; do
  if scripts/qemu-run.sh --firmware "$fw" --config "$work/second.cfg" --vars "$work/reference-$fw/vars.fd" \
       --out "$work/second-$fw" >/dev/null 2>"$work/second-$fw.err"; then
    pass "second boot/$fw: booted, ran and shut down without an ASSERT"
  else
    fail "second boot/$fw: $(tail -n 1 "$work/second-$fw.err")"
  fi
  expect_line "second boot/$fw" "$work/second-$fw/run.log" '^TouchUpdate exit status: 0x00000000'
  expect_line "second boot/$fw" "$work/second-$fw/run.log" '^touchsim: device version read by the updater: 0x20AD0304$'
  if why=$(same_record "second boot/$fw" "$work/reference-$fw/vars.fd" packages/reference-controller.json); then
    pass "second boot/$fw: one record, as the first boot left it"
  else
    fail "second boot/$fw: $why"
  fi
done

# --- No SMBus host controller: the firmware update fails, attempt on record -
python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); d["smbus_handles"] = 0; d["answering_handle"] = None; json.dump(d, open(sys.argv[2], "w"))' \
  packages/reference-controller.json "$work/no-smbus.json"
build/touchfw device "$work/no-smbus.json" --qemu-config "$work/no-smbus.cfg" >/dev/null
echo "virtual_time=1" >> "$work/no-smbus.cfg"
scenario no-smbus "$(cat "$work/no-smbus.cfg")"
for fw in debian debug; do
  log=$work/no-smbus-$fw/run.log
  expect_line "no-smbus/$fw" "$log" '^TouchUpdate exit status: 0x80000000'
  # 20 readiness checks at the bootloader address, each followed by the zero pair.
  checks=$(grep -c 'i2c_read bus=0 addr=0x26 len=0' "$log" || true)
  if [ "$checks" -ge 20 ] || grep -q '\.\.\. [0-9]* more' "$log"; then
    pass "no-smbus/$fw: the bootloader was looked for ($checks reads shown)"
  else
    fail "no-smbus/$fw: only $checks reads at 0x26"
  fi
  if why=$(same_record "no-smbus/$fw" "$work/no-smbus-$fw/vars.fd" "$work/no-smbus.json"); then
    pass "no-smbus/$fw: the record says attempted (LastAttemptStatus 1), as on the host"
  else
    fail "no-smbus/$fw: $why"
  fi
done

# --- One description, one answer: a non-reference controller in both -------
# A bootloader that takes any stream and then runs firmware 0x21 build 0x01
# (not the package's 0x20 build 0xAD), on a 100 kHz bus, and choices the
# controller contract leaves open made otherwise than the reference
# controller makes them (a header frame taken only at the start, a zero pair
# ignored when ready, the rest of a frame's write kept, 2.5 s to restart, and
# a device at 0x26 behind the SMBus handle the controller is not behind): every
# key of the description reaches the simulator driver (touchfw device
# --qemu-config), so QEMU and the host simulation agree on the exit status, the
# record, the version the controller ends with and the number of bus transfers
# (virtual time on both); a dropped key would show 0x20AD.
python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); d.update({"frame_check": "none", "boots": {"version": 33, "build": 1}, "bus_rate": 100000, "header_frame": "start_only", "zero_pair_when_ready": "ignored", "blob_close_ack": "other", "type43_flag": "cleared", "frame_rest": "next_frame", "restart_ms": 2500, "other_devices": [{"handle": 0, "address": 38, "smbus": True, "reply": "C0 00"}]}); json.dump(d, open(sys.argv[2], "w"))' \
  packages/reference-controller.json "$work/any-stream.json"
build/touchfw device "$work/any-stream.json" --qemu-config "$work/any-stream.cfg" >/dev/null
echo "virtual_time=1" >> "$work/any-stream.cfg"
scenario any-stream "$(cat "$work/any-stream.cfg")"
sim_json=$(build/touchfw simulate "$package" --device "$work/any-stream.json" --json 2>/dev/null || true)
sim_status=$(python3 -c 'import json, sys; print("0x%08X" % json.loads(sys.argv[1])["status"])' "$sim_json")
sim_version=$(python3 -c 'import json, sys; print("0x%08X" % json.loads(sys.argv[1])["device"]["version"])' "$sim_json")
sim_transfers=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["transfers"])' "$sim_json")
for fw in debian debug; do
  log=$work/any-stream-$fw/run.log
  expect_line "any-stream/$fw" "$log" "^TouchUpdate exit status: $sim_status"
  expect_line "any-stream/$fw" "$log" "^touchsim: device version read by the updater: $sim_version\$"
  expect_line "any-stream/$fw" "$log" "^touchsim: $sim_transfers bus transfers\$"
  expect_line "any-stream/$fw" "$log" '^touchsim: the controller starts in application mode; bus 100000 Hz$'
  if why=$(same_record "any-stream/$fw" "$work/any-stream-$fw/vars.fd" "$work/any-stream.json"); then
    pass "any-stream/$fw: the record in NVRAM is the host simulation's"
  else
    fail "any-stream/$fw: $why"
  fi
done

# --- A bootloader that waits for another unlock command than the image sends -
# The image sends the unlock command it was built with (PcdBootloaderUnlockCommand,
# 0xDCAA); the described bootloader waits for 0x1234, its own, and never takes
# a frame. The firmware update fails (0x80000000) and the record says
# attempted, after as many bus transfers as on the host: the simulator's
# bootloader does not take the image's value for granted. Virtual time: no
# real waits.
python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); d["unlock_command"] = "0x1234"; json.dump(d, open(sys.argv[2], "w"))' \
  packages/reference-controller.json "$work/other-unlock.json"
build/touchfw device "$work/other-unlock.json" --qemu-config "$work/other-unlock.cfg" >/dev/null
echo "virtual_time=1" >> "$work/other-unlock.cfg"
scenario other-unlock "$(cat "$work/other-unlock.cfg")"
sim_transfers=$(build/touchfw simulate "$package" --device "$work/other-unlock.json" --json 2>/dev/null |
                python3 -c 'import json, sys; print(json.load(sys.stdin)["transfers"])')
for fw in debian debug; do
  log=$work/other-unlock-$fw/run.log
  expect_line "other-unlock/$fw" "$log" '^touchsim: the bootloader waits for unlock command 0x1234$'
  expect_line "other-unlock/$fw" "$log" '^TouchUpdate exit status: 0x80000000 '
  expect_line "other-unlock/$fw" "$log" '^touchsim: firmware 0x20 build 0xAC in the bootloader, 0 frames taken'
  expect_line "other-unlock/$fw" "$log" "^touchsim: $sim_transfers bus transfers\$"
  if why=$(same_record "other-unlock/$fw" "$work/other-unlock-$fw/vars.fd" "$work/other-unlock.json"); then
    pass "other-unlock/$fw: the record in NVRAM is the host simulation's"
  else
    fail "other-unlock/$fw: $why"
  fi
  if build/touchfw esrt --varstore "$work/other-unlock-$fw/vars.fd" --json 2>/dev/null |
       python3 -c 'import json, sys; r = json.load(sys.stdin); sys.exit(not (r["LastAttemptStatus"] == 1 and r["LastAttemptVersion"] == 0x20AD0304))'; then
    pass "other-unlock/$fw: the record says attempted (LastAttemptStatus 1, LastAttemptVersion 0x20AD0304)"
  else
    fail "other-unlock/$fw: the record does not say attempted"
  fi
done

# --- Another output register, on the built-in controller ----------------------
scenario register $'smbus_handles=2\nanswering_handle=1\noutput_register=0x0031\nmemory=361 03 07\nvirtual_time=1'
for fw in debian debug; do
  log=$work/register-$fw/run.log
  expect_line "register/$fw" "$log" 'HID descriptor read through SMBus handle 1; output register 0x0031$'
  expect_line "register/$fw" "$log" '^touchsim: device version read by the updater: 0x20AC0307$'
done

# --- No controller on any bus: the probe fails, the run goes on -------------
scenario no-controller $'smbus_handles=2\nanswering_handle=none\nvirtual_time=1'
for fw in debian debug; do
  log=$work/no-controller-$fw/run.log
  # The package runs all the same: its firmware update finds no bootloader.
  expect_line "no-controller/$fw" "$log" '^TouchUpdate exit status: 0x80000000'
  expect_line "no-controller/$fw" "$log" '^touchsim: the updater read no device version'
done

# --- No platform I2C access protocol: the run ends with EFI_NOT_FOUND -------
scenario no-i2c $'smbus_handles=1\nanswering_handle=0\ni2c_access=0'
for fw in debian debug; do
  expect_line "no-i2c/$fw" "$work/no-i2c-$fw/run.log" '^TouchUpdate exit status: 0x8000000E'
done

# --- A failed run says why, in a DEBUG build only ---------------------------
# A bootloader that rejects the 7th frame. The DEBUG build of the image, on
# the DEBUG OVMF, names the frame and the bootloader's answer on QEMU's debug
# console beside the firmware's own messages; the RELEASE build on Debian's
# OVMF fails the same way and prints nothing of its own.
printf '%s\nvirtual_time=1\nreject_frame=7\n' "$(cat "$work/reference.cfg")" > "$work/rejected.cfg"
for run in "debug DEBUG" "debian RELEASE"; do
  read -r fw image <<<"$run"
  name="rejected frame/$image image on $fw OVMF"
  out=$work/rejected-$fw
  if scripts/qemu-run.sh --firmware "$fw" --image "$image" --config "$work/rejected.cfg" --out "$out" \
       >/dev/null 2>"$out.err"; then
    pass "$name: booted, ran and shut down without an ASSERT"
  else
    fail "$name: $(tail -n 1 "$out.err")"
  fi
  expect_line "$name" "$out/run.log" '^TouchUpdate exit status: 0x80000000'
  expect_line "$name" "$out/run.log" '^touchsim: firmware 0x20 build 0xAC in the bootloader, 6 frames taken'
  if [ "$image" = DEBUG ]; then
    expect_line "$name" "$out/debugcon.log" \
      '^TouchUpdate: firmware: frame 7: bootloader status 0x03 \(frame rejected\) where frame accepted \(0x04\) was awaited'
    expect_line "$name" "$out/debugcon.log" '^TouchUpdate: run ended: 80000000'
  else
    expect_no_line "$name" "$out/debugcon.log" 'TouchUpdate: '
    expect_no_line "$name" "$out/serial.log" 'TouchUpdate: '
  fi
done

# --- The DEBUG firmware catches a run held at TPL_HIGH_LEVEL -----------------
# The negative control of the priority check: the same image, built to hold
# the run at TPL_HIGH_LEVEL, stops the DEBUG firmware at an ASSERT.
if scripts/edk2-build.sh RELEASE TRUE -D RUN_TPL=31 >/dev/null; then
  mkdir -p build/qemu/TPL31
  cp build/edk2/QemuTestTpl31/RELEASE_GCC5/IA32/{TouchUpdate,TouchSimDxe,SimLoader}.efi build/qemu/TPL31/
  if TOUCH_QEMU_TIMEOUT=60 scripts/qemu-run.sh --firmware debug --image TPL31 --config "$work/reference.cfg" \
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

# --- The firmware record in the firmware's own NVRAM, across two boots -------
# A QEMU test build whose run opens the record, marks an attempt and a success
# and releases it, in place of the package. On a copy of the empty variable
# store, the first boot creates "VR_ESRT"; touchfw reads it back out of the
# store file; the second boot on the same copy finds it and marks the version
# after the one it holds, while the fields the updater never writes stay.
expect_record() {   # expect_record NAME VARS JSON: touchfw esrt --varstore VARS --json gives JSON
  local got
  if ! got=$(build/touchfw esrt --varstore "$2" --json 2>&1); then
    fail "$1: touchfw esrt --varstore: $got"
  elif python3 -c 'import json, sys; sys.exit(json.loads(sys.argv[1]) != json.loads(sys.argv[2]))' "$got" "$3"; then
    pass "$1: touchfw esrt --varstore reads $3"
  else
    fail "$1: touchfw esrt --varstore reads $got, not $3"
  fi
}
record_json() {   # record_json LAST-ATTEMPT-VERSION: the record both marks of one boot leave
  local format='{"FwClass": "00000000-0000-0000-0000-000000000000", "FwType": 0, "FwVersion": %d, '
  format+='"LowestSupportedFwVersion": %d, "CapsuleFlags": 0, "LastAttemptVersion": %d, "LastAttemptStatus": 0}'
  # shellcheck disable=SC2059
  printf "$format" "$1" $((0x10000000)) "$1"
}
if scripts/edk2-build.sh RELEASE TRUE -D RECORD_PROBE=TRUE >/dev/null; then
  mkdir -p build/qemu/RECORD
  cp build/edk2/QemuTestRecordProbe/RELEASE_GCC5/IA32/{TouchUpdate,TouchSimDxe,SimLoader}.efi build/qemu/RECORD/
  for fw in debian debug; do
    case "$fw" in
      debian) empty_vars=/usr/share/OVMF/OVMF32_VARS_4M.fd ;;
      debug)  empty_vars=.cache/ovmf-debug/OVMF_VARS.fd ;;
    esac
    vars=$work/record-$fw.vars
    cp "$empty_vars" "$vars"
    build/touchfw esrt --varstore "$vars" >/dev/null 2>"$work/record-$fw-empty.err"
    rc=$?
    if [ "$rc" -eq 1 ] && grep -q 'no variable VR_ESRT' "$work/record-$fw-empty.err"; then
      pass "record/$fw: the empty store holds no VR_ESRT (touchfw esrt exits 1)"
    else
      fail "record/$fw: touchfw esrt on the empty store exited $rc: $(cat "$work/record-$fw-empty.err")"
    fi
    for boot in 1 2; do
      if scripts/qemu-run.sh --firmware "$fw" --image RECORD --vars "$vars" --out "$work/record-$fw-$boot" \
           >/dev/null 2>"$work/record-$fw-$boot.err"; then
        pass "record/$fw boot $boot: booted, ran and shut down without an ASSERT"
      else
        fail "record/$fw boot $boot: $(tail -n 1 "$work/record-$fw-$boot.err")"
      fi
      expect_line "record/$fw boot $boot" "$work/record-$fw-$boot/run.log" '^TouchUpdate exit status: 0x00000000'
      expect_record "record/$fw boot $boot" "$vars" "$(record_json $((0x10AB0000 + boot)))"
    done
  done
else
  fail "the record test build failed"
fi

# --- A THQA-only package: the blob alone, no record, no reset --------------
# An image built around a package whose only section is the reference blob,
# in a directory of its own: the shipped image keeps its package.
# The firmware's variable store never gets a record.
build/touchfw pack --thqa packages/reference/thqa.bin --date 20240611 --version 20AD0304 --enable thqa \
  -o "$work/thqa-only.pkg" >/dev/null
if PACKAGE=$work/thqa-only.pkg scripts/build-image.sh --qemu-out build/qemu/THQA >"$work/thqa-build.log" 2>&1; then
  if same_package build/TouchUpdate.efi; then
    pass "the THQA-only image build leaves build/TouchUpdate.efi with $package"
  else
    fail "the THQA-only image build changed build/TouchUpdate.efi"
  fi
  printf '%s\nvirtual_time=1\n' "$(cat "$work/reference.cfg")" > "$work/thqa.cfg"
  for fw in debian debug; do
    if scripts/qemu-run.sh --firmware "$fw" --image THQA --config "$work/thqa.cfg" --out "$work/thqa-$fw" \
         >/dev/null 2>"$work/thqa-$fw.err"; then
      pass "thqa-only/$fw: booted, ran and shut down without an ASSERT"
    else
      fail "thqa-only/$fw: $(tail -n 1 "$work/thqa-$fw.err")"
    fi
    log=$work/thqa-$fw/run.log
    expect_line "thqa-only/$fw" "$log" '^TouchUpdate exit status: 0x00000000'
    expect_line "thqa-only/$fw" "$log" '^touchsim: firmware 0x20 build 0xAC running, 0 frames taken, configuration stored 0 times?, blob of 261 bytes stored$'
    build/touchfw esrt --varstore "$work/thqa-$fw/vars.fd" >/dev/null 2>"$work/thqa-$fw-esrt.err"
    rc=$?
    if [ "$rc" -eq 1 ] && grep -q 'no variable VR_ESRT' "$work/thqa-$fw-esrt.err"; then
      pass "thqa-only/$fw: no record in the variable store"
    else
      fail "thqa-only/$fw: touchfw esrt exited $rc: $(cat "$work/thqa-$fw-esrt.err")"
    fi
  done
else
  fail "the THQA-only image did not build: $(tail -n 1 "$work/thqa-build.log")"
fi
# --- The FMP driver: ESRT, signed capsules, progress, refusals, recovery ------
# shellcheck source=tests/qemu/capsule.sh
. tests/qemu/capsule.sh

# --- Secure Boot: enrolled test keys; the signed image runs, others are refused
if tests/qemu/secure-boot.sh; then
  pass "secure boot (tests/qemu/secure-boot.sh)"
else
  fail "secure boot (tests/qemu/secure-boot.sh)"
fi

echo "qemu tests: $passed passed, $failures failed"
[ "$failures" -eq 0 ]

# The controller as a Firmware Management Protocol device, inside real UEFI
# firmware: TouchFmpDxe and EDK II's EsrtFmpDxe started beside the simulated
# platform, the ESRT published at ReadyToBoot, and capsules made by touchfw
# capsule processed through EDK II's capsule library (CapsuleLoader). Sourced
# by tests/qemu/run-all.sh: uses its pass/fail counters, expect_line and
# same_record. Virtual time: the prescribed waits cost nothing.

bin=build/qemu/RELEASE
cap=$work/capsule
mkdir -p "$cap"
guid=$(sed -n 's/.*PcdTouchFmpImageTypeIdGuid|{GUID("\([0-9A-F-]*\)")}.*/\1/p' TouchUpdatePkg.dec)
[ -n "$guid" ] || fail "capsule: no PcdTouchFmpImageTypeIdGuid in TouchUpdatePkg.dec"

# What the host simulation of the same package on the same controller gives:
# the version the update leaves and the bus transfers of the whole run.
read -r target transfers < <(build/touchfw simulate "$package" --device packages/reference-controller.json --json |
  python3 -c 'import json, sys; d = json.load(sys.stdin); print("0x%08X" % d["device"]["version"], d["transfers"])')

# The keys: the test keys the driver was built to trust, and a pair it was not.
scripts/capsule-keys.sh >/dev/null
scripts/capsule-keys.sh --other "$cap/other-keys" >/dev/null
keys=build/keys/capsule
make_capsule() {   # make_capsule NAME PACKAGE VERSION LOWEST KEYDIR [--unchecked]
  local name=$1 pkg=$2 version=$3 lowest=$4 dir=$5
  shift 5
  build/touchfw capsule "$pkg" --fw-version "$version" --lowest-supported "$lowest" -o "$cap/$name.cap" \
    --signer-key "$dir/signer.key" --signer-cert "$dir/signer.crt" --root-cert "$dir/root.crt" "$@" \
    >"$cap/$name.log" 2>&1 || fail "capsule: touchfw capsule $name: $(tail -n 1 "$cap/$name.log")"
}
# A package with errors: its FW length cut by 6 characters cuts the last frame.
sed '6s/3DC46/3DC40/' "$package" > "$cap/broken.pkg"
make_capsule good "$package" "$target" "$target" "$keys"
make_capsule other-signer "$package" "$target" 0 "$cap/other-keys"
make_capsule broken "$cap/broken.pkg" "$target" 0 "$keys" --unchecked
make_capsule below-lowest "$package" 0x20AC0301 0 "$keys"

capsule_run() {   # capsule_run NAME CONFIG CAPSULE...: boots both firmwares with CapsuleLoader
  local name=$1 config=$2 fw
  shift 2
  printf '%s\n' "$@" > "$cap/$name-list.txt"
  local files=(--file "$bin/TouchFmpDxe.efi" --file "$bin/EsrtFmpDxe.efi")
  for c in $(sort -u "$cap/$name-list.txt"); do files+=(--file "$cap/$c"); done
  for fw in debian debug; do
    cp "$cap/$name-list.txt" "$cap/capsules.txt"
    if scripts/qemu-run.sh --firmware "$fw" --config "$config" --boot "$bin/CapsuleLoader.efi" "${files[@]}" \
         --file "$cap/capsules.txt" --out "$cap/$name-$fw" >/dev/null 2>"$cap/$name-$fw.err"; then
      pass "$name on $fw OVMF: booted, processed the capsules and shut down without an ASSERT"
    else
      fail "$name on $fw OVMF: $(tail -n 1 "$cap/$name-$fw.err")"
    fi
  done
}

# The lines a capsule left: from its "capsule \NAME" line to the ESRT printed after it.
after_capsule() {   # after_capsule LOG N: the block of the Nth capsule processed
  awk -v n="$2" '/^touchcap: capsule .*bytes$/ { k++ } k == n' "$1"
}
esrt_entry() {   # esrt_entry BLOCK: the controller's ESRT entry in it
  grep -E "^touchcap: esrt entry [0-9]+: class $guid " <<<"$1" | tail -n 1
}
check_refused() {   # check_refused NAME LOG N STATUS WHY
  local block
  block=$(after_capsule "$2" "$3")
  if grep -q '^touchcap: capsule .*processed: .*, 0 bus transfers$' <<<"$block"; then
    pass "$1: refused with no bus transfer to the controller"
  else
    fail "$1: $(grep 'processed' <<<"$block" || echo 'no capsule processed')"
  fi
  if grep -q "last_attempt_status $4\$" <<<"$(esrt_entry "$block")"; then
    pass "$1: the ESRT's last attempt status is $4 ($5)"
  else
    fail "$1: ESRT entry after it: $(esrt_entry "$block")"
  fi
}

# --- Signed capsules: refused ones leave the controller alone, a good one updates it
build/touchfw device packages/reference-controller.json --qemu-config "$cap/reference.cfg" >/dev/null
echo "virtual_time=1" >> "$cap/reference.cfg"
capsule_run capsules "$cap/reference.cfg" other-signer.cap broken.cap good.cap below-lowest.cap
for fw in debian debug; do
  log=$cap/capsules-$fw/run.log
  name=capsules/$fw
  # Before any capsule: the controller's firmware 0x20 build 0xAC with
  # configuration 0x0301, no floor yet, no attempt.
  first=$(grep -E "^touchcap: esrt entry [0-9]+: class $guid " "$log" | head -n 1)
  if grep -q "type 2 version 0x20AC0301 lowest 0x00000000 last_attempt_version 0x00000000 last_attempt_status 0x00000000$" <<<"$first"; then
    pass "$name: the ESRT lists the controller (class $guid, device firmware, its version 0x20AC0301)"
  else
    fail "$name: first ESRT entry for $guid: ${first:-none} (all: $(grep 'esrt' "$log" | head -n 3))"
  fi
  # FmpDxe's own codes for a signature that does not verify (0x1012) and a
  # version under the floor (0x1010); the device library's for its package (0x1800).
  check_refused "$name: capsule signed by another key" "$log" 1 0x00001012 "authentication failed"
  check_refused "$name: capsule whose package has errors" "$log" 2 0x00001800 "package refused"
  block=$(after_capsule "$log" 3)
  if grep -q "processed: .*, $transfers bus transfers\$" <<<"$block"; then
    pass "$name: the good capsule made the application run's $transfers bus transfers"
  else
    fail "$name: good capsule: $(grep processed <<<"$block"), the host simulation makes $transfers"
  fi
  expect_line "$name: good capsule" <(grep '^touchsim: firmware' <<<"$block") \
    '^touchsim: firmware 0x20 build 0xAD running, 834 frames taken, configuration stored 1 time, blob of 261 bytes stored$'
  if grep -q "version $target lowest $target last_attempt_version $target last_attempt_status 0x00000000\$" <<<"$(esrt_entry "$block")"; then
    pass "$name: after the good capsule the ESRT says $target, floor $target, last attempt a success"
  else
    fail "$name: ESRT after the good capsule: $(esrt_entry "$block")"
  fi
  if python3 - "$block" <<'PY'
import re, sys
values = [int(v) for v in re.findall(r"^touchcap: progress (\d+)$", sys.argv[1], re.M)]
# From 0 to 100, never back, and the frames fill most of the bar: many steps.
ok = values and values[0] == 0 and values[-1] == 100 and all(a <= b for a, b in zip(values, values[1:])) \
     and len(set(values)) > 50
sys.exit(0 if ok else 1)
PY
  then
    pass "$name: the progress went from 0 to 100, never back, in more than 50 steps"
  else
    fail "$name: progress values: $(grep -c '^touchcap: progress' <<<"$block") lines: $(grep -o 'progress [0-9]*' <<<"$block" | head -n 5 | tr '\n' ' ')..."
  fi
  check_refused "$name: capsule below the lowest supported version" "$log" 4 0x00001010 "version too low"
  # The update the capsule ran kept the firmware record as the application does.
  if why=$(same_record capsules "$cap/capsules-$fw/vars.fd" packages/reference-controller.json); then
    pass "$name: the VR_ESRT record in NVRAM is the host simulation's"
  else
    fail "$name: the VR_ESRT record differs from the host simulation's: $why"
  fi
done

# --- A controller that fails mid-firmware, then the next capsule recovers it --
# The bootloader rejects the 7th frame: the update fails there and leaves the
# controller in its bootloader (version 0 in the ESRT, the firmware step's code
# 0x1803); the same capsule again brings it up to the package.
printf '%s\nreject_frame=7\n' "$(cat "$cap/reference.cfg")" > "$cap/reject.cfg"
capsule_run recovery "$cap/reject.cfg" good.cap good.cap
for fw in debian debug; do
  log=$cap/recovery-$fw/run.log
  name=recovery/$fw
  block=$(after_capsule "$log" 1)
  expect_line "$name: first capsule" <(grep '^touchsim: firmware' <<<"$block") 'in the bootloader, 6 frames taken'
  if grep -q "version 0x00000000 lowest 0x00000000 last_attempt_version $target last_attempt_status 0x00001803\$" <<<"$(esrt_entry "$block")"; then
    pass "$name: the failed capsule leaves the firmware step's code 0x1803 and version 0 (bootloader)"
  else
    fail "$name: ESRT after the failed capsule: $(esrt_entry "$block")"
  fi
  block=$(after_capsule "$log" 2)
  expect_line "$name: second capsule" <(grep '^touchsim: firmware' <<<"$block") 'build 0xAD running, 834 frames taken, configuration stored 1 time'
  if grep -q "version $target lowest $target last_attempt_version $target last_attempt_status 0x00000000\$" <<<"$(esrt_entry "$block")"; then
    pass "$name: the next capsule recovers the controller ($target, last attempt a success)"
  else
    fail "$name: ESRT after the second capsule: $(esrt_entry "$block")"
  fi
done

#!/usr/bin/env bash
# Secure Boot in QEMU/OVMF, on Debian's RELEASE OVMF and on the DEBUG OVMF
# (both built with Secure Boot). Test keys made at build time
# (scripts/secureboot-keys.sh) are enrolled into a copy of the empty variable
# store by sim/dxe/SecureBootEnroll; every later boot gets a fresh copy of that
# enrolled store, a loader and a simulator driver signed with the image's key,
# and one TouchUpdate.efi:
#   signed        the image as built: it runs the reference update
#   unsigned      the same build without a signature: refused
#   tampered      the signed image with one byte of its code flipped: refused
#   other key     signed with a certificate db does not hold: refused
# and a simulator driver without a signature, refused: the loader shuts down.
# A boot loader without a signature is refused by the firmware itself, which
# then waits in its boot menu: the run is stopped at the time limit.
#
# Settings: those of scripts/secureboot-keys.sh (TOUCH_SB_PK_KEY, ...);
# TOUCH_SIGN_KEY (the key the image was signed with, as for
# scripts/build-image.sh; unset: build/keys/TouchUpdate.key);
# TOUCH_QEMU_TIMEOUT (time limit of a boot that should end, seconds);
# TOUCH_SB_REFUSED_TIMEOUT (time after which a boot whose loader the firmware
# refused is stopped, seconds, default 40; a boot takes about 5 s).
# Needs `make build`. Prints ok/FAIL lines; exits non-zero on any failure.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root" || exit 1
work=build/qemu-secureboot
# shellcheck source=tests/qemu/harness.sh
. tests/qemu/harness.sh

qemu_bin=build/qemu/RELEASE
unsigned=build/edk2/QemuTest/RELEASE_GCC5/IA32/TouchUpdate.efi
sign_key=${TOUCH_SIGN_KEY:-build/keys/TouchUpdate.key}
sign_cert=build/TouchUpdate.crt
for f in "$qemu_bin"/{TouchUpdate,TouchSimDxe,SimLoader,SecureBootEnroll}.efi "$unsigned" "$sign_key" "$sign_cert" build/touchfw; do
  [ -f "$f" ] || { fail "missing $f (make build)"; echo "secure boot tests: $passed passed, $failures failed"; exit 1; }
done

# --- Keys and signed images ---------------------------------------------------
keys=build/secureboot
if TOUCH_SIGN_CERT=$sign_cert scripts/secureboot-keys.sh "$keys" >"$work/keys.log" 2>&1; then
  pass "PK, KEK and db updates made (db holds $sign_cert)"
else
  fail "scripts/secureboot-keys.sh: $(tail -n 1 "$work/keys.log")"
  echo "secure boot tests: $passed passed, $failures failed"
  exit 1
fi

sign() {   # sign KEY CERT IN OUT
  sbsign --key "$1" --cert "$2" --output "$4" "$3" >/dev/null 2>&1
}
# The image set of each case: build/qemu/SB-NAME/{SimLoader,TouchSimDxe,TouchUpdate}.efi
image_set() {   # image_set NAME LOADER DRIVER TOUCHUPDATE
  local dir=build/qemu/SB-$1
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$2" "$dir/SimLoader.efi"
  cp "$3" "$dir/TouchSimDxe.efi"
  cp "$4" "$dir/TouchUpdate.efi"
}
sign "$sign_key" "$sign_cert" "$qemu_bin/SimLoader.efi" "$work/SimLoader.efi"
sign "$sign_key" "$sign_cert" "$qemu_bin/TouchSimDxe.efi" "$work/TouchSimDxe.efi"
if sbverify --cert "$sign_cert" "$work/SimLoader.efi" >/dev/null 2>&1 &&
   sbverify --cert "$sign_cert" "$work/TouchSimDxe.efi" >/dev/null 2>&1 &&
   sbverify --cert "$sign_cert" "$qemu_bin/TouchUpdate.efi" >/dev/null 2>&1; then
  pass "loader, simulator driver and TouchUpdate.efi verify with $sign_cert"
else
  fail "the signed test images do not verify with $sign_cert (is TOUCH_SIGN_KEY its key?)"
fi

# One byte flipped in the middle of the code section of the signed image.
flipped=$(python3 - "$qemu_bin/TouchUpdate.efi" "$work/TouchUpdate-tampered.efi" 2>&1 <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
assert data[pe:pe + 4] == b"PE\0\0"
sections, optional = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
table = pe + 24 + optional
for index in range(sections):
    entry = table + 40 * index
    name = bytes(data[entry:entry + 8]).rstrip(b"\0")
    raw_size, raw_offset = struct.unpack_from("<II", data, entry + 16)
    if name == b".text" and raw_size:
        data[raw_offset + raw_size // 2] ^= 0x01
        open(sys.argv[2], "wb").write(data)
        print(f"flipped the byte at file offset {raw_offset + raw_size // 2:#x} (.text)")
        sys.exit(0)
sys.exit("no .text section")
PY
)
if [ ! -f "$work/TouchUpdate-tampered.efi" ]; then
  fail "no tampered image made: $flipped"
elif sbverify --cert "$sign_cert" "$work/TouchUpdate-tampered.efi" >/dev/null 2>&1; then
  fail "sbverify accepts the tampered image ($flipped)"
else
  pass "tampered image: $flipped; it no longer verifies with $sign_cert"
fi
openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 1 -subj "/CN=not in db/" \
  -keyout "$work/other.key" -out "$work/other.crt" >/dev/null 2>&1
sign "$work/other.key" "$work/other.crt" "$unsigned" "$work/TouchUpdate-other.efi"

image_set signed "$work/SimLoader.efi" "$work/TouchSimDxe.efi" "$qemu_bin/TouchUpdate.efi"
image_set unsigned "$work/SimLoader.efi" "$work/TouchSimDxe.efi" "$unsigned"
image_set tampered "$work/SimLoader.efi" "$work/TouchSimDxe.efi" "$work/TouchUpdate-tampered.efi"
image_set other-key "$work/SimLoader.efi" "$work/TouchSimDxe.efi" "$work/TouchUpdate-other.efi"
image_set unsigned-driver "$work/SimLoader.efi" "$qemu_bin/TouchSimDxe.efi" "$qemu_bin/TouchUpdate.efi"
image_set unsigned-loader "$qemu_bin/SimLoader.efi" "$work/TouchSimDxe.efi" "$qemu_bin/TouchUpdate.efi"

# The reference controller, virtual time: the updater's waits cost no real time.
build/touchfw device packages/reference-controller.json --qemu-config "$work/reference.cfg" >/dev/null
echo "virtual_time=1" >> "$work/reference.cfg"

# The store holds PK, KEK and db, each once, each the signature list made.
store_holds_keys() {   # store_holds_keys VARS
  python3 - "$1" "$keys" <<'PY'
import struct, sys, uuid
image, keys = open(sys.argv[1], "rb").read(), sys.argv[2]
global_guid = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c").bytes_le
db_guid = uuid.UUID("d719b2cb-3d3a-4596-a3bc-dad00e67656f").bytes_le
auth_store = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792").bytes_le
start = struct.unpack_from("<H", image, 48)[0]
if image[start:start + 16] != auth_store:
    sys.exit("no authenticated variable store")
size = struct.unpack_from("<I", image, start + 16)[0]
offset, end, live = (start + 28 + 3) & ~3, start + size, {}
while offset + 60 <= end and struct.unpack_from("<H", image, offset)[0] == 0x55AA:
    state, attributes = image[offset + 2], struct.unpack_from("<I", image, offset + 4)[0]
    name_size, data_size = struct.unpack_from("<II", image, offset + 36)
    guid = image[offset + 44:offset + 60]
    name = image[offset + 60:offset + 60 + name_size].decode("utf-16-le").rstrip("\0")
    data = image[offset + 60 + name_size:offset + 60 + name_size + data_size]
    if state == 0x3F:
        live.setdefault((name, guid), []).append((attributes, data))
    offset = (offset + 60 + name_size + data_size + 3) & ~3
problems = []
for name, guid in (("PK", global_guid), ("KEK", global_guid), ("db", db_guid)):
    copies = live.get((name, guid), [])
    want = open(f"{keys}/{name}.esl", "rb").read()
    if len(copies) != 1:
        problems.append(f"{name}: {len(copies)} live copies")
    elif copies[0] != (0x27, want):
        problems.append(f"{name}: attributes {copies[0][0]:#x}, {len(copies[0][1])} bytes, not 0x27 and {name}.esl ({len(want)} bytes)")
if problems:
    sys.exit("; ".join(problems))
PY
}

# A boot loader the firmware refuses leaves it in its boot menu: stopped at this limit.
refused_limit=${TOUCH_SB_REFUSED_TIMEOUT:-40}

for fw in debian debug; do
  case "$fw" in
    debian) empty_vars=/usr/share/OVMF/OVMF32_VARS_4M.fd ;;
    debug)  scripts/ovmf-debug.sh >/dev/null; empty_vars=.cache/ovmf-debug/OVMF_VARS.fd ;;
  esac

  # --- Enrollment in setup mode ------------------------------------------------
  enrolled=$work/enrolled-$fw.vars
  cp "$empty_vars" "$enrolled"
  if why=$(store_holds_keys "$enrolled" 2>&1); then
    fail "enroll/$fw: the empty store already holds the keys"
  else
    pass "enroll/$fw: the empty store holds no keys ($why)"
  fi
  if scripts/qemu-run.sh --firmware "$fw" --image SB-signed --boot "$qemu_bin/SecureBootEnroll.efi" \
       --file "$keys/db.auth" --file "$keys/KEK.auth" --file "$keys/PK.auth" \
       --vars "$enrolled" --out "$work/enroll-$fw" >/dev/null 2>"$work/enroll-$fw.err"; then
    pass "enroll/$fw: booted, ran and shut down without an ASSERT"
  else
    fail "enroll/$fw: $(tail -n 1 "$work/enroll-$fw.err")"
  fi
  log=$work/enroll-$fw/run.log
  expect_line "enroll/$fw" "$log" '^touchsim: enroll: before: SetupMode=1 SecureBoot=0$'
  for key in db KEK PK; do
    expect_line "enroll/$fw" "$log" "^touchsim: enroll $key: [0-9]+ bytes, SetVariable 0x00000000 "
  done
  expect_line "enroll/$fw" "$log" '^touchsim: enroll: after: SetupMode=0; Success$'
  if why=$(store_holds_keys "$enrolled" 2>&1); then
    pass "enroll/$fw: the store holds PK, KEK and db with attributes 0x27, each the signature list made"
  else
    fail "enroll/$fw: $why"
  fi

  # --- Boots on the enrolled store ---------------------------------------------
  for case in signed unsigned tampered other-key unsigned-driver; do
    name=$case/$fw
    out=$work/$case-$fw
    cp "$enrolled" "$work/$case-$fw.vars"
    if scripts/qemu-run.sh --firmware "$fw" --image "SB-$case" --config "$work/reference.cfg" \
         --vars "$work/$case-$fw.vars" --out "$out" >/dev/null 2>"$out.err"; then
      pass "$name: booted, ran and shut down without an ASSERT"
    else
      fail "$name: $(tail -n 1 "$out.err")"
    fi
    log=$out/run.log
    expect_line "$name" "$log" '^touchsim: SecureBoot=1 SetupMode=0$'
    if [ "$case" = signed ]; then
      expect_line "$name" "$log" '^TouchUpdate exit status: 0x00000000'
      expect_line "$name" "$log" '^touchsim: device version read by the updater: 0x20AD0304$'
      expect_line "$name" "$log" '^touchsim: firmware 0x20 build 0xAD running, 834 frames taken, configuration stored 1 time, blob of 261 bytes stored$'
    elif [ "$case" = unsigned-driver ]; then
      expect_line "$name" "$log" '^touchsim: \\TouchSimDxe.efi refused by the firmware.s image check: 0x8000000F \(Access Denied\)$'
      expect_line "$name" "$log" '^touchsim: the simulated platform did not start: Access Denied$'
      expect_no_line "$name" "$log" '^TouchUpdate exit status'
    else
      # OVMF denies such an image (its policy for every medium): LoadImage
      # returns EFI_ACCESS_DENIED, and no image handle.
      expect_line "$name" "$log" '^touchsim: \\TouchUpdate.efi refused by the firmware.s image check: 0x8000000F \(Access Denied\)$'
      expect_no_line "$name" "$log" '^TouchUpdate exit status'
      if [ "$fw" = debug ]; then
        # The DEBUG firmware says why.
        case "$case" in
          unsigned) why='Image is not signed and SHA256 hash of image is not found in DB/DBX' ;;
          *)        why='Image is signed but signature is not allowed by DB and SHA256 hash of image is not found in DB/DBX' ;;
        esac
        expect_line "$name" "$out/debugcon.log" "DxeImageVerificationLib: $why"
      fi
    fi
  done

  # --- A boot loader without a signature ----------------------------------------
  name=unsigned-loader/$fw
  out=$work/unsigned-loader-$fw
  cp "$enrolled" "$out.vars"
  if TOUCH_QEMU_TIMEOUT=$refused_limit scripts/qemu-run.sh --firmware "$fw" --image SB-unsigned-loader \
       --config "$work/reference.cfg" --vars "$out.vars" --out "$out" >/dev/null 2>"$out.err"; then
    fail "$name: the firmware started a boot loader without a signature"
  elif grep -q 'status 124' "$out.err"; then
    pass "$name: the firmware did not start it; the run was stopped after ${refused_limit} s"
  else
    fail "$name: the run failed otherwise: $(tail -n 1 "$out.err")"
  fi
  expect_no_line "$name" "$out/run.log" '^touchsim:'
  sed -e 's/\x1b\[[0-9;]*[A-Za-z]//g' -e 's/\r//g' "$out/serial.log" > "$out/serial.txt"
  expect_line "$name" "$out/serial.txt" 'BdsDxe: failed to load Boot[0-9A-F]{4} "UEFI QEMU HARDDISK[^"]*" from .*: Access Denied$'
  if [ "$fw" = debug ]; then
    expect_line "$name" "$out/debugcon.log" 'The image doesn.t pass verification: .*BOOTIA32\.EFI'
  fi
done

echo "secure boot tests: $passed passed, $failures failed"
[ "$failures" -eq 0 ]

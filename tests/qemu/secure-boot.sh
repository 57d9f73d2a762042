#!/usr/bin/env bash
# Secure Boot in QEMU/OVMF alone (make test-secureboot; make test-qemu runs it
# too): the secure-boot group of the scenario tables (tests/qemu/scenarios.py),
# run by tests/qemu/run.py. Test keys made at build time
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
# refused is stopped, seconds, default 40; a boot takes about 5 s);
# TOUCH_QEMU_JOBS (boots at a time, 2).
# Needs `make build`. Prints ok/FAIL lines; exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec python3 "$root/tests/qemu/run.py" --only secure-boot "$@"

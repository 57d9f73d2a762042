#!/usr/bin/env bash
# Makes the signed Secure Boot key updates that a test machine in setup mode
# takes (sim/dxe/SecureBootEnroll writes them): the platform key (PK), the key
# exchange key (KEK) and the image database (db), which holds the certificate
# the image is signed with, so the shipped image runs.
#
#   scripts/secureboot-keys.sh [DIR]          (DIR defaults to build/secureboot)
#
# Output in DIR: PK.esl, KEK.esl, db.esl (EFI signature lists) and PK.auth,
# KEK.auth, db.auth (time-based authenticated updates: PK signed by itself,
# KEK by PK, db by KEK), made anew at every run.
#
# Settings (environment or make variables), PEM files:
#   TOUCH_SB_PK_KEY, TOUCH_SB_PK_CERT     the platform key pair
#   TOUCH_SB_KEK_KEY, TOUCH_SB_KEK_CERT   the key exchange key pair
#       Unset: a throwaway pair is made once in DIR/keys/ (never committed).
#   TOUCH_SIGN_CERT   the certificate db holds; unset: build/TouchUpdate.crt,
#       the one scripts/build-image.sh signed the image with.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=${1:-build/secureboot}
mkdir -p "$dir"

# Owner of every entry in the three lists: a fixed, public identifier.
owner=6b2f7c1e-93a4-4d58-8e0f-2c71d94ab356

for tool in openssl cert-to-efi-sig-list sign-efi-sig-list; do
  command -v "$tool" >/dev/null || { echo "secureboot-keys: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

pair() {   # pair NAME KEY-SETTING CERT-SETTING: sets key and cert for NAME
  local name=$1
  key=$2
  cert=$3
  if [ -n "$key" ] || [ -n "$cert" ]; then
    [ -r "$key" ] && [ -r "$cert" ] \
      || { echo "secureboot-keys: TOUCH_SB_${name}_KEY and TOUCH_SB_${name}_CERT must both name readable files" >&2; exit 1; }
  else
    key=$dir/keys/$name.key
    cert=$dir/keys/$name.crt
    if [ ! -f "$key" ] || [ ! -f "$cert" ]; then
      mkdir -p "$dir/keys"
      openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
        -subj "/CN=TouchUpdate throwaway Secure Boot $name/" \
        -keyout "$key" -out "$cert" >/dev/null 2>&1
      chmod 600 "$key"
    fi
  fi
}

pair PK "${TOUCH_SB_PK_KEY:-}" "${TOUCH_SB_PK_CERT:-}"
pk_key=$key pk_cert=$cert
pair KEK "${TOUCH_SB_KEK_KEY:-}" "${TOUCH_SB_KEK_CERT:-}"
kek_key=$key kek_cert=$cert
db_cert=${TOUCH_SIGN_CERT:-build/TouchUpdate.crt}
[ -r "$db_cert" ] || { echo "secureboot-keys: no certificate $db_cert for db (make build signs the image)" >&2; exit 1; }

# Each list holds one X.509 certificate; each update is signed by the key
# above it.
cert-to-efi-sig-list -g "$owner" "$pk_cert" "$dir/PK.esl" >/dev/null
cert-to-efi-sig-list -g "$owner" "$kek_cert" "$dir/KEK.esl" >/dev/null
cert-to-efi-sig-list -g "$owner" "$db_cert" "$dir/db.esl" >/dev/null
sign-efi-sig-list -g "$owner" -k "$pk_key" -c "$pk_cert" PK "$dir/PK.esl" "$dir/PK.auth" >/dev/null
sign-efi-sig-list -g "$owner" -k "$pk_key" -c "$pk_cert" KEK "$dir/KEK.esl" "$dir/KEK.auth" >/dev/null
sign-efi-sig-list -g "$owner" -k "$kek_key" -c "$kek_cert" db "$dir/db.esl" "$dir/db.auth" >/dev/null
echo "secureboot-keys: $dir/{PK,KEK,db}.auth (db holds $db_cert)"

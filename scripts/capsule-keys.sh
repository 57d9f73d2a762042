#!/usr/bin/env bash
# The keys capsules for TouchFmpDxe are signed with, for tests and
# development: a root CA and a signer certificate it issued, and the DSC
# include that builds the root into the driver.
#
#   scripts/capsule-keys.sh [DIR]          (DIR defaults to build/keys/capsule)
#   scripts/capsule-keys.sh --other DIR    a second pair, unrelated to the first
#
# In DIR:
#   root.key, root.crt (PEM), root.cer (DER)   the root CA
#   signer.key, signer.crt (PEM)               the signer, issued by the root
#   root.cer.inc   gFmpDevicePkgTokenSpaceGuid.PcdFmpDevicePkcs7CertBufferXdr
#                  set to root.cer (EDK II's BinToPcd.py -x), for the driver's
#                  DSC: the driver accepts capsules whose signer chains to it
# The keys are made once, when missing (never committed; private keys 0600);
# root.cer and the include are made again from the root whenever they differ.
# --other makes the same files with other common names: capsules signed with
# them must not verify against the first root.
#
# Settings (environment), PEM files; all three together:
#   TOUCH_CAPSULE_ROOT_CERT     the root certificate the driver is built with
#   TOUCH_CAPSULE_SIGNER_KEY    the signer's private key (unencrypted)
#   TOUCH_CAPSULE_SIGNER_CERT   the signer's certificate
#       Set: no key is made; root.cer and the include are made in DIR from the
#       given root. Production keys come from the platform's signing service.
#   TOUCH_EDK2_DIR   the EDK II tree (default .cache/edk2-2022.11), for BinToPcd.py
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

other=0
dir=build/keys/capsule
case "${1:-}" in
  --other) [ $# -eq 2 ] || { echo "capsule-keys: --other needs a directory" >&2; exit 2; }
           other=1; dir=$2 ;;
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  -*) echo "capsule-keys: unknown option $1" >&2; exit 2 ;;
  "") ;;
  *) [ $# -eq 1 ] || { echo "capsule-keys: one directory at most" >&2; exit 2; }
     dir=$1 ;;
esac

edk2=${TOUCH_EDK2_DIR:-$root/.cache/edk2-2022.11}
bintopcd=$edk2/BaseTools/Scripts/BinToPcd.py
command -v openssl >/dev/null || { echo "capsule-keys: openssl is missing (scripts/setup.sh installs it)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "capsule-keys: python3 is missing (scripts/setup.sh installs it)" >&2; exit 1; }
[ -f "$bintopcd" ] || { echo "capsule-keys: no $bintopcd (scripts/setup.sh fetches the EDK II tree; or set TOUCH_EDK2_DIR)" >&2; exit 1; }

mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The extensions of EDK II's Pkcs7Sign sample chain (its Readme's v3_ca and
# usr_cert), in a configuration of our own so the system's openssl.cnf plays
# no part.
cat > "$work/openssl.cnf" <<'EOF'
[ req ]
distinguished_name = dn
[ dn ]
[ v3_ca ]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always,issuer
basicConstraints = critical,CA:true
keyUsage = critical, digitalSignature, cRLSign, keyCertSign
[ usr_cert ]
basicConstraints = CA:FALSE
nsCertType = client, email
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer
keyUsage = critical, nonRepudiation, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth, emailProtection
EOF

quiet() {   # runs a command, shows its output only when it fails
  local log
  if ! log=$("$@" 2>&1); then
    echo "capsule-keys: $1 failed: $log" >&2
    exit 1
  fi
}

make_pair() {   # make_pair NAME-PREFIX: root and signer in $dir, distinct common names
  local prefix=$1
  (
    umask 077
    quiet openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/root.key"
    quiet openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/signer.key"
  )
  quiet openssl req -new -x509 -config "$work/openssl.cnf" -extensions v3_ca -sha256 -days 3650 \
    -key "$work/root.key" -subj "/CN=$prefix capsule root CA/" -out "$work/root.crt"
  quiet openssl req -new -config "$work/openssl.cnf" -sha256 \
    -key "$work/signer.key" -subj "/CN=$prefix capsule signer/" -out "$work/signer.csr"
  quiet openssl x509 -req -in "$work/signer.csr" -CA "$work/root.crt" -CAkey "$work/root.key" \
    -set_serial "0x$(openssl rand -hex 8)" -sha256 -days 3650 \
    -extfile "$work/openssl.cnf" -extensions usr_cert -out "$work/signer.crt"
  chmod 600 "$work/root.key" "$work/signer.key"
  chmod 644 "$work/root.crt" "$work/signer.crt"
  mv "$work/root.key" "$work/signer.key" "$work/root.crt" "$work/signer.crt" "$dir/"
}

given_root=${TOUCH_CAPSULE_ROOT_CERT:-}
given_key=${TOUCH_CAPSULE_SIGNER_KEY:-}
given_cert=${TOUCH_CAPSULE_SIGNER_CERT:-}
if [ "$other" -eq 0 ] && { [ -n "$given_root" ] || [ -n "$given_key" ] || [ -n "$given_cert" ]; }; then
  for setting in TOUCH_CAPSULE_ROOT_CERT TOUCH_CAPSULE_SIGNER_KEY TOUCH_CAPSULE_SIGNER_CERT; do
    [ -n "${!setting:-}" ] && [ -f "${!setting}" ] && [ -r "${!setting}" ] \
      || { echo "capsule-keys: $setting must name a readable file (the three settings go together)" >&2; exit 1; }
  done
  root_crt=$given_root signer_key=$given_key signer_crt=$given_cert
  # What the driver would find out at the first capsule: say it now.
  openssl x509 -in "$root_crt" -noout 2>/dev/null \
    || { echo "capsule-keys: TOUCH_CAPSULE_ROOT_CERT $root_crt is not a PEM certificate" >&2; exit 1; }
  openssl verify -partial_chain -no_check_time -CAfile "$root_crt" "$signer_crt" >/dev/null 2>&1 \
    || { echo "capsule-keys: TOUCH_CAPSULE_SIGNER_CERT $signer_crt is not issued by TOUCH_CAPSULE_ROOT_CERT $root_crt" >&2; exit 1; }
  [ "$(openssl x509 -in "$signer_crt" -noout -pubkey 2>/dev/null)" = "$(openssl pkey -in "$signer_key" -pubout 2>/dev/null)" ] \
    || { echo "capsule-keys: TOUCH_CAPSULE_SIGNER_KEY $signer_key is not the key of $signer_crt (or is encrypted)" >&2; exit 1; }
  made="given"
else
  prefix="TouchUpdate test"
  [ "$other" -eq 0 ] || prefix="TouchUpdate other test"
  root_crt=$dir/root.crt signer_key=$dir/signer.key signer_crt=$dir/signer.crt
  made="kept"
  if [ ! -f "$dir/root.key" ] || [ ! -f "$root_crt" ] || [ ! -f "$signer_key" ] || [ ! -f "$signer_crt" ]; then
    make_pair "$prefix"
    made="made"
  fi
fi

# The root in DER, and the driver's PCD from it; replaced only when changed,
# so a driver build depending on the include is not redone for nothing.
quiet openssl x509 -in "$root_crt" -outform DER -out "$work/root.cer"
quiet python3 -B -W ignore::DeprecationWarning "$bintopcd" -x \
  -i "$work/root.cer" -p gFmpDevicePkgTokenSpaceGuid.PcdFmpDevicePkcs7CertBufferXdr -o "$work/root.cer.inc"
for name in root.cer root.cer.inc; do
  cmp -s "$work/$name" "$dir/$name" || { chmod 644 "$work/$name"; mv "$work/$name" "$dir/$name"; }
done

[ "$made" = given ] || echo "capsule-keys: root key         $dir/root.key ($made)"
echo "capsule-keys: root certificate $root_crt ($made)"
echo "capsule-keys: signer key       $signer_key ($made)"
echo "capsule-keys: signer cert      $signer_crt ($made)"
echo "capsule-keys: root in DER      $dir/root.cer"
echo "capsule-keys: driver's PCD     $dir/root.cer.inc"

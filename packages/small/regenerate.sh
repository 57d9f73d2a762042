#!/usr/bin/env bash
# Makes the small packages from their sources, reproducibly:
#   fw-only.frames, all.frames, thqa.bin  from generate-sources.py (fixed seeds)
#   fw-only.pkg    the firmware alone (4 frames)
#   cfg-thqa.pkg   the configuration (config.txt) and the blob, no firmware
#   all.pkg        firmware (3 frames), configuration and blob
#
#   packages/small/regenerate.sh [--touchfw PATH] [--out DIR]
#
# --out writes the files to DIR instead of beside this script (the host tests
# use it to show the committed files are what this makes).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
touchfw=$here/../../build/touchfw
out=$here
while [ $# -gt 0 ]; do
  case "$1" in
    --touchfw) touchfw=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "regenerate: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ -x "$touchfw" ] || { echo "regenerate: no touchfw at $touchfw (make host)" >&2; exit 1; }

python3 "$here/generate-sources.py" "$out"
# The version each names is the one the controller reports afterwards: the
# firmware's version and build bytes (the information block's without a
# firmware), then type 38's first two bytes (the controller's 03 01 without a
# configuration).
"$touchfw" pack --firmware "$out/fw-only.frames" \
  --date 20250301 --version 21010301 --enable fw -o "$out/fw-only.pkg"
"$touchfw" pack --config "$here/config.txt" --thqa "$out/thqa.bin" \
  --date 20250301 --version 20AC0502 --enable thqa,cfg -o "$out/cfg-thqa.pkg"
"$touchfw" pack --firmware "$out/all.frames" --config "$here/config.txt" --thqa "$out/thqa.bin" \
  --date 20250301 --version 22020502 --enable thqa,cfg,fw -o "$out/all.pkg"

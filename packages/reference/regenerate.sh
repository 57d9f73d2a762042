#!/usr/bin/env bash
# Makes the reference package from its sources, reproducibly:
#   firmware.frames, thqa.bin  from generate-sources.py (fixed seeds)
#   reference.pkg              touchfw pack of those and config.txt
#
#   packages/reference/regenerate.sh [--touchfw PATH] [--out DIR]
#
# --out writes the three files to DIR instead of beside this script (the
# host tests use it to show the committed files are what this makes).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
touchfw=$here/../../build/touchfw
out=$here
while [ $# -gt 0 ]; do
  case "$1" in
    --touchfw) touchfw=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "regenerate: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ -x "$touchfw" ] || { echo "regenerate: no touchfw at $touchfw (make host)" >&2; exit 1; }

python3 "$here/generate-sources.py" "$out"
"$touchfw" pack \
  --firmware "$out/firmware.frames" --config "$here/config.txt" --thqa "$out/thqa.bin" \
  --date 20240611 --version 20AD0304 --enable thqa,cfg,fw \
  -o "$out/reference.pkg"

#!/usr/bin/env bash
# What the updater does, as files to compare across a change that must not
# change it: `touchfw simulate --json` (without the runs' DEBUG messages, which
# name source lines) and the bus trace of the reference update; the same for
# a failed transfer, a power cut and a corrupted byte at a spread of
# transfers, each followed by a warm reboot and a second run; and for each
# package seed of the fuzz targets. Compare two snapshots with `diff -r`.
#
#   scripts/behaviour-snapshot.sh OUTDIR      (needs build/touchfw: make host)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ $# -eq 1 ] || { echo "usage: scripts/behaviour-snapshot.sh OUTDIR" >&2; exit 2; }
out=$1
touchfw=build/touchfw
[ -x "$touchfw" ] || { echo "behaviour-snapshot: $touchfw is missing (make host)" >&2; exit 1; }
mkdir -p "$out"
package=packages/reference/reference.pkg

strip_log() { python3 -c '
import json, sys
d = json.load(sys.stdin)
for run in d.get("runs", []):
    run.pop("log", None)
d.pop("log", None)
json.dump(d, sys.stdout, indent=1, sort_keys=True)
print()'; }

snapshot() {   # snapshot NAME ARGS...: the JSON (exit status kept) and the trace
  local name=$1 rc=0; shift
  "$touchfw" simulate "$@" --json --trace "$out/$name.trace.jsonl" >"$out/$name.raw.json" 2>"$out/$name.err" || rc=$?
  strip_log <"$out/$name.raw.json" >"$out/$name.json" || cp "$out/$name.raw.json" "$out/$name.json"
  rm -f "$out/$name.raw.json"
  echo "exit $rc" >>"$out/$name.json"
}

snapshot reference "$package"
transfers=$("$touchfw" simulate "$package" --json | python3 -c 'import json, sys; print(json.load(sys.stdin)["transfers"])')
for n in 1 2 5 17 100 400 833 1200 1700 2300 2900 3100 3200 $((transfers - 1)) "$transfers"; do
  snapshot "fail-$n" "$package" --fail-transfer "$n" --runs 2
  snapshot "power-$n" "$package" --power-cut "$n" --runs 2
  snapshot "corrupt-$n" "$package" --corrupt-transfer "$n" --runs 2
done
for seed in tests/fuzz/seeds/*.pkg packages/small/*.pkg; do
  snapshot "seed-$(basename "$seed" .pkg)" "$seed"
done
echo "behaviour-snapshot: $(ls "$out"/*.json | wc -l) runs in $out"

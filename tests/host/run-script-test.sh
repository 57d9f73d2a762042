#!/usr/bin/env bash
# scripts/run.sh (make run) checks what it is given before it builds or boots
# anything: an unusable description or firmware name is one line on stderr
# naming it, exit status 2, and no image build started.
#   tests/host/run-script-test.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'this is not json' >"$work/garbage.json"
failures=0
check() {   # check NAME EXPECTED-TEXT ARGS...
  local name=$1 expected=$2; shift 2
  local rc
  scripts/run.sh "$@" >"$work/out" 2>"$work/err"
  rc=$?
  if [ "$rc" -ne 2 ]; then
    echo "FAIL $name: exit $rc, expected 2"; failures=$((failures + 1))
  elif ! grep -q -- "$expected" "$work/err"; then
    echo "FAIL $name: stderr does not name $expected: $(cat "$work/err")"; failures=$((failures + 1))
  elif grep -q -E 'build-image|booting' "$work/out" "$work/err"; then
    echo "FAIL $name: a build or a boot was started: $(cat "$work/out" "$work/err")"; failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}
check "a description that is not JSON" "$work/garbage.json" --device "$work/garbage.json"
check "a description that does not exist" "$work/missing.json" --device "$work/missing.json"
check "an unknown firmware" "nosuch" --firmware nosuch
check "an unknown option" "--bogus" --bogus
[ "$failures" -eq 0 ]

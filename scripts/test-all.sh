#!/usr/bin/env bash
# What `make test` runs: every stage of the tests, each with its output in a
# log of its own (build/test-logs/STAGE.log), and one summary at the end:
# each stage, passed or failed, and its time. The log of a stage that fails
# is shown (its failures, then its last lines); the others stay in their files.
#
#   scripts/test-all.sh              all stages
#   TEST_VERBOSE=1 scripts/test-all.sh   every stage's output as it comes
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
logs=build/test-logs
mkdir -p "$logs"

stages=(
  "setup:make --no-print-directory setup"
  "host:make --no-print-directory test-host-plain"
  "host-sanitizers:make --no-print-directory test-host-sanitize"
  "fuzz:make --no-print-directory test-fuzz"
  "platform:make --no-print-directory test-platform"
  "qemu:make --no-print-directory test-qemu"
)
names=() results=() times=()
failed=0
for entry in "${stages[@]}"; do
  name=${entry%%:*}
  command=${entry#*:}
  log=$logs/$name.log
  start=$SECONDS
  echo "test: $name ... (log: $log)"
  if [ -n "${TEST_VERBOSE:-}" ]; then
    $command 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
  else
    $command >"$log" 2>&1
    rc=$?
  fi
  elapsed=$((SECONDS - start))
  names+=("$name") times+=("$elapsed")
  if [ "$rc" -eq 0 ]; then
    results+=("passed")
    # The stage's own count, when it prints one.
    grep -a -E '^(100% tests passed|[0-9]+% tests passed|qemu boots:|qemu tests:|fuzz targets:|platform: .* holds)' "$log" | tail -n 2 | sed 's/^/      /'
  else
    results+=("FAILED")
    failed=1
    echo "---- $name failed (exit $rc); its failures and last lines ($log):"
    grep -a -E '^(FAIL|not ok|.*\*\*\*Failed|.*\(Failed\)|.*: Failure$|.*error:)' "$log" | head -n 40
    echo "---- last lines:"
    tail -n 40 "$log"
    echo "----"
    # Without the set-up nothing else can run: the other stages would only
    # fail the same way.
    [ "$name" != setup ] || break
  fi
done

echo
echo "test summary"
for i in "${!names[@]}"; do
  printf '  %-16s %-7s %4d s\n' "${names[$i]}" "${results[$i]}" "${times[$i]}"
done
if [ "$failed" -ne 0 ]; then
  echo "make test: FAILED"
  exit 1
fi
echo "make test: all stages passed"

#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz, apart from the GCC host build,
# and runs each briefly from the seeds in tests/fuzz/seeds.
#
#   scripts/fuzz.sh [SECONDS]     seconds per target (default 4)
#
# A crash, a sanitizer report or a timeout fails the run; the input that did
# it is left in build/fuzz/ (crash-*, timeout-*) and its log is printed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-4}
out=build/fuzz

if ! cmake -S tests/fuzz -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$out.cmake.log" 2>&1 \
   || ! cmake --build "$out" -j 2 >>"$out.cmake.log" 2>&1; then
  tail -n 40 "$out.cmake.log" >&2
  echo "fuzz: build failed (see $out.cmake.log)" >&2
  exit 1
fi

passed=0
failed=0
for target in FuzzPackageReaders FuzzCheck; do
  corpus=$out/corpus-$target
  mkdir -p "$corpus"
  log=$out/$target.log
  if (cd "$out" && "./$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        "corpus-$target" "$root/tests/fuzz/seeds") >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "ok   - $target: $(grep -o 'Done [0-9]* runs' "$log" | tail -n 1) in ${seconds}s"
  else
    failed=$((failed + 1))
    echo "FAIL - $target"
    tail -n 60 "$log" | sed 's/^/       /'
  fi
done

echo "fuzz targets: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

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

scripts/cmake-dir.sh "$out" tests/fuzz
scripts/cmake-dir.sh build/fuzz-host .
if ! cmake -S tests/fuzz -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$out.cmake.log" 2>&1 \
   || ! cmake --build "$out" -j 2 >>"$out.cmake.log" 2>&1; then
  tail -n 40 "$out.cmake.log" >&2
  echo "fuzz: build failed (see $out.cmake.log)" >&2
  exit 1
fi

# The whole updater against a hostile controller: the host build's sources
# built again with clang and libFuzzer.
host_out=build/fuzz-host
if ! cmake -S . -B "$host_out" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DTOUCH_FUZZ=ON >"$host_out.cmake.log" 2>&1 \
   || ! cmake --build "$host_out" -j 2 --target FuzzController >>"$host_out.cmake.log" 2>&1; then
  tail -n 40 "$host_out.cmake.log" >&2
  echo "fuzz: build of the controller target failed (see $host_out.cmake.log)" >&2
  exit 1
fi
cp "$host_out/FuzzController" "$out/FuzzController"

passed=0
failed=0
for target in FuzzPackageReaders FuzzCheck FuzzController; do
  corpus=$out/corpus-$target
  mkdir -p "$corpus"
  log=$out/$target.log
  seeds=$root/tests/fuzz/seeds
  [ ! -d "$seeds-$target" ] || seeds=$seeds-$target
  if (cd "$out" && "./$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        "corpus-$target" "$seeds") >"$log" 2>&1; then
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

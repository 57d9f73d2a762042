#!/usr/bin/env bash
# A checkout moved or copied after its build: touchfw finds the files of the
# tree it is in (the reference package and controller), no path of the tree
# it was built in is written into it or printed, and the scripts there take
# the copy's own paths.
#   tests/host/moved-tree-test.sh SOURCE_DIR TOUCHFW
set -uo pipefail
src=$(cd "$1" && pwd -P)
tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy=$work/copied-tree
mkdir -p "$copy/build"
tar -C "$src" --exclude=./build --exclude=./.cache --exclude=./.git -cf - . | tar -C "$copy" -xf -
cp "$tool" "$copy/build/touchfw"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
names_original() { grep -q -F "$src/" "$1"; }

# The tool's data: no path of the build tree (file names of ASSERTs
# included), so nothing can lead it back there.
objcopy -O binary --only-section=.rodata "$tool" "$work/rodata"
if grep -a -q -F "$src/" "$work/rodata"; then
  fail "the tool's data names the tree it was built in: $(grep -a -o -E "$src/[[:alnum:]/._-]*" "$work/rodata" | sort -u | head -n 3 | tr '\n' ' ')"
fi

# simulate with its default controller, started from the copy and from
# elsewhere: the copy's controller, and no word of the original.
for dir in "$copy" /; do
  if ! (cd "$dir" && "$copy/build/touchfw" simulate "$copy/packages/reference/reference.pkg" --quiet) >"$work/out" 2>&1; then
    fail "simulate in the copy (from $dir) failed: $(tail -n 3 "$work/out")"
  elif names_original "$work/out"; then
    fail "simulate in the copy (from $dir) names the original tree: $(grep -F "$src/" "$work/out" | head -n 2)"
  elif ! grep -q -F "controller $copy/packages/reference-controller.json" "$work/out"; then
    fail "simulate in the copy (from $dir) did not take the copy's controller: $(head -n 2 "$work/out")"
  else
    echo "ok simulate in the copy, started from $dir"
  fi
done

# compare with its default package and controller: a capture of the copy's
# reference update agrees with the model of the copy's files.
if command -v sigrok-cli >/dev/null; then
  (cd "$copy" && build/touchfw simulate packages/reference/reference.pkg --vcd "$work/first.vcd" --vcd-window 1:60 >/dev/null 2>&1 \
    && build/touchfw compare "$work/first.vcd" --partial) >"$work/out" 2>&1
  rc=$?
  if [ "$rc" -ne 0 ] || names_original "$work/out"; then
    fail "compare in the copy: exit $rc: $(tail -n 3 "$work/out")"
  else
    echo "ok compare in the copy, with its default package and controller"
  fi
fi

# make run's script in the copy refuses a bad description with the copy's
# path, before it builds anything.
printf 'not json' >"$copy/garbage.json"
(cd "$copy" && scripts/run.sh --device "$copy/garbage.json") >"$work/out" 2>&1
rc=$?
if [ "$rc" -ne 2 ] || names_original "$work/out" || ! grep -q -F "$copy/garbage.json" "$work/out"; then
  fail "scripts/run.sh in the copy: exit $rc: $(tail -n 3 "$work/out")"
else
  echo "ok scripts/run.sh in the copy names the copy's description"
fi

# A CMake build folder configured for the original is started afresh.
mkdir -p "$copy/build/host"
printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\n' "$src" >"$copy/build/host/CMakeCache.txt"
(cd "$copy" && scripts/cmake-dir.sh build/host .) >"$work/out" 2>&1
if [ -e "$copy/build/host" ] || ! grep -q "configured for another checkout; building it afresh" "$work/out" || names_original "$work/out"; then
  fail "a build folder of the original tree is kept in the copy: $(cat "$work/out")"
else
  echo "ok a build folder configured for the original is started afresh"
fi
printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\n' "$copy" >"$work/CMakeCache.txt"
mkdir -p "$copy/build/own" && cp "$work/CMakeCache.txt" "$copy/build/own/"
(cd "$copy" && scripts/cmake-dir.sh build/own .) >/dev/null 2>&1
[ -f "$copy/build/own/CMakeCache.txt" ] || fail "the copy's own build folder was emptied"

[ "$failures" -eq 0 ]

# What the QEMU test scripts share: a fresh work folder, ok/FAIL lines and
# their counts, and checks on the lines a run printed. Sourced with $work set.
rm -rf "$work"
mkdir -p "$work"
failures=0
passed=0

pass() { passed=$((passed + 1)); echo "ok   - $*"; }
fail() { failures=$((failures + 1)); echo "FAIL - $*"; }

expect_line() {   # expect_line NAME LOG PATTERN
  if grep -q -E -- "$3" "$2"; then pass "$1: $3"; else fail "$1: no line matching '$3'"; sed 's/^/       /' "$2"; fi
}
expect_no_line() {   # expect_no_line NAME LOG PATTERN
  if grep -q -E -- "$3" "$2"; then fail "$1: a line matches '$3'"; sed 's/^/       /' "$2"; else pass "$1: no line matches '$3'"; fi
}

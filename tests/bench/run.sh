#!/usr/bin/env bash
# The performance benchmark (make bench builds what it needs, then runs this):
#   1. the reference update's virtual device time against its floor, the
#      ratio and the five phases that cost most (touch_bench device-time);
#   2. the same update as a capsule through the FMP device library, as
#      FmpDxe calls it (its check, then SetImage), beside the application's
#      run: the device time of both and their ratio (touch_bench capsule-time);
#   3. the host cost of one whole simulated update, trace off: Google
#      Benchmark's CPU time (on one core) and the updates a second it makes,
#      and the instructions callgrind counts for one update (a run of N
#      updates less a run of none);
#   4. the image's size, and its size without the package block, from its
#      PE sections (RELEASE, signed).
# Then the figures side by side with their targets. The exit status is 1
# when a target is missed.
#
# Settings (environment): BENCH_UPDATES, updates in the callgrind run (20);
# BENCH_MIN_TIME, seconds per Google Benchmark repetition (1).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
bench=build/host/tests/bench/touch_bench
image=build/TouchUpdate.efi
block=build/package/TouchPackage.block
debug=build/edk2/Shipped/RELEASE_GCC5/IA32/TouchUpdate.debug
out=build/bench
updates=${BENCH_UPDATES:-20}
min_time=${BENCH_MIN_TIME:-1}
target_rate=500

[[ "$updates" =~ ^[1-9][0-9]*$ ]] || { echo "bench: BENCH_UPDATES must be a positive count" >&2; exit 2; }
[[ "$min_time" =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "bench: BENCH_MIN_TIME must be a number of seconds" >&2; exit 2; }
for f in "$bench" "$image" "$block"; do
  [ -e "$f" ] || { echo "bench: $f is missing; make bench builds it" >&2; exit 2; }
done
mkdir -p "$out"
missed=0

# One core: the benchmark and the driver are single-threaded; pinning keeps
# them from moving between cores.
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c 0); fi

echo "== 1. Device time of the reference update against its floor"
"$bench" device-time | tee "$out/device-time.txt" || missed=1
device_figure=$(sed -n 's/^figure device-time: //p' "$out/device-time.txt")

echo
echo "== 2. Device time of the reference update as a capsule, beside the application's"
"$bench" capsule-time | tee "$out/capsule-time.txt" || missed=1
capsule_figure=$(sed -n 's/^figure capsule-time: //p' "$out/capsule-time.txt")

echo
echo "== 3. Host cost of one whole simulated update (trace off)"
"${pin[@]}" "$bench" --benchmark_min_time="$min_time" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_out="$out/host.json" --benchmark_out_format=json
cpu_ms=$(python3 - "$out/host.json" <<'EOF'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = [r for r in runs if r["name"] == "BM_WholeUpdate_median"][0]
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[median["time_unit"]]
print(f"{median['cpu_time'] * scale:.4f}")
EOF
)
rate=$(awk -v ms="$cpu_ms" 'BEGIN { printf "%.0f", 1000 / ms }')

grouped() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1"; }   # 1234567 -> 1,234,567
instructions() {   # instructions N: callgrind's count for a run of N updates
  valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$1.out" "$bench" updates "$1" \
    >"$out/callgrind.$1.log" 2>&1 || { cat "$out/callgrind.$1.log" >&2; exit 1; }
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out/callgrind.$1.out"
}
with=$(instructions "$updates")
without=$(instructions 0)
per_update=$(( (with - without) / updates ))
echo
echo "callgrind: $(grouped "$with") instructions for $updates updates, $(grouped "$without") for none: $(grouped "$per_update") an update"
echo "  (callgrind_annotate $out/callgrind.$updates.out shows where they go)"

host_verdict=met
if (( rate < target_rate )); then host_verdict=MISSED; missed=1; fi
host_figure="$cpu_ms ms of CPU an update (median of 5), $rate updates a second on one core (target at least $target_rate): $host_verdict; $(grouped "$per_update") instructions an update (callgrind)"

echo
echo "== 4. Image size (RELEASE)"
debug_arg=()
[ -f "$debug" ] && debug_arg=("$debug")
python3 tests/bench/image_size.py "$image" "$block" "${debug_arg[@]}" | tee "$out/image.txt" || missed=1
image_figure=$(sed -n 's/^figure image: //p' "$out/image.txt")

echo
echo "== Figures"
printf '  %-12s %s\n' "device time" "$device_figure" "capsule time" "$capsule_figure" "host cost" "$host_figure" \
  "image" "$image_figure"
exit "$missed"

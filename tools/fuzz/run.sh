#!/usr/bin/env bash
# Builds the engine's libFuzzer targets with clang and runs each for the
# given number of seconds, keeping every corpus between runs so that longer
# runs build on shorter ones. Any finding fails the run and is kept under
# build-fuzz/findings/.
#
#   tools/fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
set -euo pipefail

seconds=${1:-10}
shift || true
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-fuzz

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

seeds=$build/seeds
[ -f "$seeds/.made" ] || "$root/tools/fuzz/make-seeds.sh" "$seeds" "${QV_TESTDATA_DIR:-$root/tests/data}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/engine/fuzz/fuzz_*; do targets+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi

# The address checker's quarantine of freed memory (256 MiB by default)
# would count against the memory limits below.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=32}

mkdir -p "$build/findings"
status=0
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  mkdir -p "$corpus"
  seed_dir=$seeds/$target
  [ -d "$seed_dir" ] || seed_dir=$seeds/scan
  # Whole disks need room; single records much less. The memory limits make
  # a scan that grows with what its input claims a finding: 256 MiB for
  # single records, a little more for whole disks. The measurer reads a
  # corpus of real photos, videos and archives that the address checker's
  # allocator does not hand back: its resident size passed 480 MB with a live
  # heap under 40 MB, so it is held by the size of any one allocation
  # instead, and its resident size only against a runaway.
  rss_mb=
  case $target in
    scan|probe) max_len=4194304; memory_mb=384 ;;
    measure) max_len=1048576; memory_mb=384; rss_mb=2048 ;;
    *) max_len=1048576; memory_mb=256 ;;
  esac
  echo "fuzz_$target: ${seconds}s"
  if ! "$build/engine/fuzz/fuzz_$target" "$corpus" "$seed_dir" \
      -max_total_time="$seconds" -max_len="$max_len" -timeout=30 -rss_limit_mb="${rss_mb:-$memory_mb}" -malloc_limit_mb="$memory_mb" \
      -artifact_prefix="$build/findings/$target-" -print_final_stats=1 >"$build/fuzz_$target.log" 2>&1; then
    echo "fuzz_$target found a fault; see $build/fuzz_$target.log" >&2
    tail -40 "$build/fuzz_$target.log" >&2
    status=1
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)|cov:' "$build/fuzz_$target.log" | tail -3 | sed 's/^/  /'
  fi
done
exit $status

#!/bin/sh
# Prints the NTFS benchmark figures: scan time of a 2 GiB image with 50,000
# files (a third deleted) beside cat of the same image, and peak memory. The
# image is the benchmark suite's NTFS image (tools/bench/make-image.sh).
# The image is made once and kept in a cache folder (default /var/tmp/qv-ntfs-bench).
# Usage: engine/bench/ntfs_bench.sh [BUILD_DIR]   (needs root to make the image)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
cache=${QV_BENCH_CACHE:-/var/tmp/qv-ntfs-bench}
mkdir -p "$cache"
image=$cache/ntfs-2g.img
[ -s "$image" ] || "$here/../../tools/bench/make-image.sh" ntfs "$image" 2G 50000
cmake --build "$build" --target ntfs_bench >/dev/null
times=$(mktemp)
trap 'rm -f "$times"' EXIT
/usr/bin/time -o "$times" -f "cat of the image: %e s" cat "$image" >/dev/null
cat "$times"
/usr/bin/time -o "$times" -f "whole benchmark program: %e s, peak resident %M KiB" "$build/engine/bench/ntfs_bench" "$image"
cat "$times"

#!/bin/bash
# The disk copier's rate beside cat on a healthy, page-cached image.
#
#   tools/bench/imaging.sh [BUILD_DIR] [SIZE_MIB]     (defaults build-release, 2048)
#
# The source is kept in QV_BENCH_CACHE (default /var/tmp/quorvik-bench).
# Both write their copy into the same folder, QV_BENCH_DEST (default the
# cache; /dev/shm takes the destination disk out of the figures), and both
# runs end with the copy flushed, since the copier flushes before it calls
# anything copied. QV_BENCH_ROUNDS rounds (default 3) each run cat, then the
# copier, so a busy moment on a shared machine slows both alike; prints
# MiB/s of every run, the medians, and the copier's share of cat's rate.
# Not run by the tests.
set -euo pipefail
build=${1:-build-release}
size=${2:-2048}
rounds=${QV_BENCH_ROUNDS:-3}
program="$build/app/quorvik"
cache=${QV_BENCH_CACHE:-/var/tmp/quorvik-bench}
dest=${QV_BENCH_DEST:-$cache}
mkdir -p "$cache" "$dest"
source_image="$cache/imaging-source-$size.img"
if [ ! -f "$source_image" ] || [ "$(stat -c %s "$source_image")" -ne $((size << 20)) ]; then
    head -c $((size << 20)) /dev/urandom > "$source_image.part"
    mv "$source_image.part" "$source_image"
fi

seconds() { date +%s.%N; }
rate() { awk -v mib="$size" -v t="$1" 'BEGIN { printf "%.0f", mib / t }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

cat_times=()
copier_times=()
for round in $(seq 1 "$rounds"); do
    cat "$source_image" > /dev/null
    rm -f "$dest/cat.img"
    start=$(seconds)
    cat "$source_image" > "$dest/cat.img"
    sync -f "$dest/cat.img"
    cat_times+=("$(awk -v a="$start" -v b="$(seconds)" 'BEGIN { print b - a }')")
    rm -f "$dest/cat.img"

    cat "$source_image" > /dev/null
    rm -f "$dest/copier.img" "$dest/copier.map"
    start=$(seconds)
    "$program" --image "$source_image" "$dest/copier.img" --map "$dest/copier.map" > /dev/null
    copier_times+=("$(awk -v a="$start" -v b="$(seconds)" 'BEGIN { print b - a }')")
    rm -f "$dest/copier.img" "$dest/copier.map"
    echo "round $round: cat $(rate "${cat_times[-1]}") MiB/s, copier $(rate "${copier_times[-1]}") MiB/s"
done

cat_time=$(median "${cat_times[@]}")
copier_time=$(median "${copier_times[@]}")
echo "image ${size} MiB, page-cached, median of $rounds rounds"
echo "cat      $(rate "$cat_time") MiB/s  (${cat_time} s)"
echo "copier   $(rate "$copier_time") MiB/s  (${copier_time} s)"
awk -v c="$cat_time" -v q="$copier_time" 'BEGIN { printf "copier/cat rate: %.0f %%\n", 100 * c / q }'

#!/bin/bash
# The benchmark suite: Quorvik beside cat, PhotoRec and The Sleuth Kit on the
# same images in the same session, written up as docs/performance.md.
#
#   tools/bench/run.sh [BUILD_DIR]        (default build-release; `make bench` builds it)
#
# Knobs (environment):
#   QV_BENCH_CACHE    where the images are kept between runs (/var/tmp/quorvik-bench)
#   QV_BENCH_ROUNDS   rounds of runs, medians reported (3; 1 when quick)
#   QV_BENCH_QUICK=1  small images (256 MiB, 5,000 files), to check the suite
#                     end to end; writes $QV_BENCH_CACHE/performance-quick.md
#   QV_BENCH_TIMEOUT  seconds any one run may take before it is stopped (600)
#   QV_BENCH_OUT      the document to write
#
# Every tool runs once per round on an image, in a fixed order, so a busy
# moment on a shared machine slows all of them alike and the ratios hold.
# Every run starts with the whole image in the page cache (an untimed cat
# just before it), so the figures are page-cached ones.
# Making the images needs root (loop devices, FUSE).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build-release}" && pwd)
cache=${QV_BENCH_CACHE:-/var/tmp/quorvik-bench}
quick=${QV_BENCH_QUICK:-0}
[ "$quick" = 0 ] || [ "$quick" = 1 ] || { echo "QV_BENCH_QUICK is 0 or 1" >&2; exit 2; }
if [ "$quick" = 1 ]; then default_rounds=1; else default_rounds=3; fi
rounds=${QV_BENCH_ROUNDS:-$default_rounds}
limit=${QV_BENCH_TIMEOUT:-600}
case $rounds$limit in *[!0-9]*) echo "QV_BENCH_ROUNDS and QV_BENCH_TIMEOUT are whole numbers" >&2; exit 2 ;; esac
if [ "$quick" = 1 ]; then document=${QV_BENCH_OUT:-$cache/performance-quick.md}; else document=${QV_BENCH_OUT:-$root/docs/performance.md}; fi

scan_bench=$build/engine/bench/scan_bench
quorvik=$build/app/quorvik
for program in "$scan_bench" "$quorvik"; do
    [ -x "$program" ] || { echo "run.sh: $program is missing; run make bench" >&2; exit 1; }
done

# The images: name, kind, size, files (planted ones for raw), largest file in KiB.
if [ "$quick" = 1 ]; then
    images=("raw raw 256M 300 -" "fat32 fat32 256M 5000 40" "exfat exfat 256M 5000 40" "ntfs ntfs 256M 5000 40")
    slope=("fat32-1k fat32 128M 1000 16" "fat32-2500 fat32 128M 2500 16" "fat32-5k fat32 128M 5000 16")
else
    images=("raw raw 2G 3400 -" "fat32 fat32 2G 50000 40" "exfat exfat 2G 50000 40" "ntfs ntfs 2G 50000 40")
    slope=("fat32-10k fat32 1G 10000 16" "fat32-25k fat32 1G 25000 16" "fat32-50k fat32 1G 50000 16")
fi
[ "$quick" = 1 ] && prefix=quick- || prefix=""

mkdir -p "$cache"
results=$cache/${prefix}results.tsv
scratch=$cache/out
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch" "$document.part"' EXIT
printf 'image\ttool\tround\tseconds\tcpu_seconds\tpeak_kib\tfiles\tstatus\tcached_percent\n' >"$results"
modes=$cache/${prefix}photorec-modes.tsv
: >"$modes"

log() { printf '%s  %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# A change to the recipe (the image maker) or to an image's arguments makes
# the image again; otherwise the cached one is used.
ensure_image() {
    local name=$1 kind=$2 size=$3 files=$4 max=$5
    local image=$cache/$prefix$name.img
    local stamp
    stamp="$(sha256sum "$here/make-image.sh" | cut -c1-16) $kind $size $files $max"
    if [ -f "$image" ] && [ "$(cat "$image.stamp" 2>/dev/null)" = "$stamp" ]; then
        echo "$image"
        return
    fi
    log "making $image ($kind, $size, $files files)"
    rm -f "$image.stamp"
    if [ "$kind" = raw ]; then
        "$here/make-image.sh" raw "$image" "$size" "$files" >&2
    else
        "$here/make-image.sh" "$kind" "$image" "$size" "$files" "$max" >&2
    fi
    echo "$stamp" >"$image.stamp"
    echo "$image"
}

# Runs one command under GNU time and a timeout, then records its wall time,
# CPU time (user and system; less disturbed than wall time by other work on a
# shared machine), peak resident memory and the files it produced (counted by the caller's
# counting function, given the command's output file and output folder).
#   measure IMAGE IMAGE_NAME TOOL ROUND COUNTER OUT_FOLDER COMMAND...
measure() {
    local image=$1 name=$2 tool=$3 round=$4 counter=$5 out=$6
    shift 6
    local times=$scratch/time stdout=$scratch/stdout status=ok
    # What nothing counts goes nowhere: cat's copy of the image must not be
    # written to a file.
    [ "$counter" != count_none ] || stdout=/dev/null
    rm -rf "$out"
    mkdir -p "$out"
    # On a shared machine the files the previous run wrote push parts of the
    # image out of the page cache; every run starts with all of it cached.
    cat "$image" >/dev/null
    local cached
    cached=$(fincore --bytes --noheadings --output RES "$image" | awk -v size="$(stat -c %s "$image")" '{ printf "%.0f", 100 * $1 / size }')
    if ! (cd "$out" && /usr/bin/time -f '%e %M %U %S' -o "$times" timeout -k 10 "$limit" "$@" >"$stdout" 2>"$scratch/stderr"); then
        # GNU time writes "Command exited with non-zero status N" above the figures.
        case $(head -1 "$times") in
        *"status 124"*) status=timeout ;;
        *) status=failed ;;
        esac
        log "$tool on $name: $status; $(tail -3 "$scratch/stderr" | tr '\n' ' ')"
    fi
    local seconds peak user system cpu files
    read -r seconds peak user system <<<"$(tail -1 "$times")"
    cpu=$(echo "$user $system" | awk '{ printf "%.2f", $1 + $2 }')
    files=$("$counter" "$stdout" "$out")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$tool" "$round" "$seconds" "$cpu" "$peak" "$files" "$status" "$cached" >>"$results"
    log "$name round $round: $tool ${seconds} s (CPU ${cpu} s), ${peak} KiB, $files files; image ${cached}% cached before"
    rm -rf "$out"
}

count_none() { echo 0; }
count_found() { sed -n 's/.*"found":\([0-9]*\).*/\1/p' "$1" | tail -1 | grep . || echo 0; }
count_lines() { wc -l <"$1"; }
count_folder() { find "$2" -type f ! -name report.xml ! -name photorec.log | wc -l; }
# PhotoRec's log also says what it searched: a file system's free space only
# (it reports removing the used space) or the whole image.
count_photorec() {
    local mode="whole image"
    if grep -q remove_used_space "$2/photorec.log" 2>/dev/null; then
        mode="free space of the $(grep -m1 -o '^ *P [A-Za-z0-9]*' "$2/photorec.log" | awk '{print $2}') file system"
    fi
    grep -q "^$current_image	" "$modes" || printf '%s\t%s\n' "$current_image" "$mode" >>"$modes"
    count_folder "$@"
}

have_photorec=0
have_tsk=0
command -v photorec >/dev/null && have_photorec=1
command -v fls >/dev/null && command -v tsk_recover >/dev/null && have_tsk=1
export TERM=${TERM:-dumb}

bench_image() {
    local name=$1 kind=$2 image=$3 round
    current_image=$name
    # PhotoRec: the whole image when there is no file system, else only the
    # file system's free space (the deleted files are there), all of its
    # default file kinds, paranoid checks as by default.
    local space=freespace
    [ "$kind" = raw ] && space=wholespace
    for round in $(seq "$rounds"); do
        measure "$image" "$name" cat "$round" count_none "$scratch/cat" cat "$image"
        measure "$image" "$name" scan "$round" count_found "$scratch/scan" "$scan_bench" "$image"
        measure "$image" "$name" recover "$round" count_folder "$scratch/recover" "$quorvik" --recover "$image" "$scratch/recover/files"
        if [ "$have_photorec" = 1 ]; then
            measure "$image" "$name" photorec "$round" count_photorec "$scratch/photorec" \
                photorec /log /d "$scratch/photorec/recup" /cmd "$image" "partition_none,options,paranoid,$space,search"
        fi
        if [ "$have_tsk" = 1 ] && [ "$kind" != raw ]; then
            measure "$image" "$name" fls "$round" count_lines "$scratch/fls" fls -rd "$image"
            measure "$image" "$name" tsk_recover "$round" count_folder "$scratch/tsk" tsk_recover "$image" "$scratch/tsk/files"
        fi
    done
}

manifests=()
for entry in "${images[@]}"; do
    read -r name kind size files max <<<"$entry"
    image=$(ensure_image "$name" "$kind" "$size" "$files" "$max")
    [ "$kind" = raw ] && manifests+=("$image.manifest")
done
for entry in "${slope[@]}"; do
    read -r name kind size files max <<<"$entry"
    ensure_image "$name" "$kind" "$size" "$files" "$max" >/dev/null
done

for entry in "${images[@]}"; do
    read -r name kind size files max <<<"$entry"
    image=$cache/$prefix$name.img
    bench_image "$name" "$kind" "$image"
done

# The memory slope: the engine's scan alone on same-sized FAT32 images that
# differ only in their number of files.
for entry in "${slope[@]}"; do
    read -r name kind size files max <<<"$entry"
    image=$cache/$prefix$name.img
    for round in $(seq "$rounds"); do
        measure "$image" "$name" scan "$round" count_found "$scratch/scan" "$scan_bench" "$image"
    done
done

log "writing $document"
mkdir -p "$(dirname "$document")"
python3 "$here/report.py" \
    --results "$results" --modes "$modes" --manifest "${manifests[0]}" --cache "$cache" --prefix "$prefix" \
    --rounds "$rounds" --limit "$limit" --quick "$quick" --images "${images[@]}" --slope "${slope[@]}" \
    --versions "$(photorec /version 2>/dev/null | grep -m1 -o 'PhotoRec [0-9.]*' || true);$(fls -V 2>/dev/null | head -1 || true);$(git -C "$root" rev-parse --short HEAD 2>/dev/null || true)$(git -C "$root" diff --quiet HEAD -- engine app 2>/dev/null || echo ' (with uncommitted changes)')" \
    >"$document.part"
mv "$document.part" "$document"
log "done: $document"

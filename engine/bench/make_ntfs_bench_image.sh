#!/bin/sh
# Makes the benchmark volume once: a 2 GiB NTFS image (4 KiB clusters) with
# 50,000 files in 100 folders written through ntfs-3g, every third deleted.
# Usage: make_ntfs_bench_image.sh IMAGE   (needs root: loop device and FUSE)
set -eu
image=$1
[ -s "$image" ] && exit 0
work=$(mktemp -d)
mnt=$work/mnt
mkdir -p "$mnt"
loop=""
cleanup() {
    mountpoint -q "$mnt" && umount "$mnt" || true
    [ -n "$loop" ] && losetup -d "$loop" || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
truncate -s 2G "$image.part"
mkntfs -q -c 4096 -Q -F "$image.part" >/dev/null
loop=$(losetup --find --show "$image.part")
ntfs-3g "$loop" "$mnt"
python3 - "$mnt" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
paths = []
for d in range(100):
    os.mkdir(os.path.join(root, "dir%03d" % d))
for i in range(50000):
    # Mostly small files, some of them resident; a few larger ones.
    size = rng.choice([300, 700, 2000, 6000, 12000, 30000, 60000, 150000])
    path = os.path.join(root, "dir%03d" % (i % 100), "file%05d.bin" % i)
    with open(path, "wb") as f:
        f.write(rng.randbytes(size))
    paths.append(path)
for i, path in enumerate(paths):
    if i % 3 == 0:
        os.unlink(path)
PY
umount "$mnt"
losetup -d "$loop"
loop=""
mv "$image.part" "$image"

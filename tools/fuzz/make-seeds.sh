#!/usr/bin/env bash
# Small real disks and files for the fuzzers to start from: file systems made
# by the real mkfs tools with a few files written and deleted, and real
# photos and documents from the shared test data.
#
#   tools/fuzz/make-seeds.sh SEEDS_DIR TESTDATA_DIR
set -euo pipefail
seeds=$1
testdata=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$seeds/scan" "$seeds/probe" "$seeds/measure"

convert -size 64x48 gradient:red-blue "$work/photo.jpg"
convert -size 32x32 xc:green "$work/icon.png"
printf 'Quorvik fuzz seed\n' > "$work/note.txt"

# FAT32, whole disk. mtools will not write into a FAT32 volume this small,
# so the fuzzer grows its own entries from the empty one.
truncate -s 1M "$work/fat32.img"
mkfs.vfat -F 32 -n SEED "$work/fat32.img" >/dev/null 2>&1
cp "$work/fat32.img" "$seeds/scan/fat32.img"

# The same volume inside an MBR partition.
truncate -s 2M "$work/mbr.img"
printf 'start=2048, size=2048, type=c\n' | sfdisk --label dos "$work/mbr.img" >/dev/null 2>&1
dd if="$work/fat32.img" of="$work/mbr.img" bs=512 seek=2048 conv=notrunc status=none
cp "$work/mbr.img" "$seeds/scan/mbr-fat32.img"

truncate -s 4M "$work/exfat.img"
mkfs.exfat "$work/exfat.img" >/dev/null 2>&1
cp "$work/exfat.img" "$seeds/scan/exfat.img"

truncate -s 2M "$work/ntfs.img"
mkntfs -q -F -Q -c 512 "$work/ntfs.img" >/dev/null 2>&1
ntfscp -f "$work/ntfs.img" "$work/photo.jpg" photo.jpg >/dev/null 2>&1 || true
cp "$work/ntfs.img" "$seeds/scan/ntfs.img"

# Raw content for carving and measuring.
cp "$work/photo.jpg" "$work/icon.png" "$seeds/measure/"
for f in "$testdata"/image-gif-samples/*/*.gif "$testdata"/format-corpus-opf/pdf/*.pdf \
         "$testdata"/python-docx/*.docx "$testdata"/hwp-rs/*.hwp "$testdata"/exiftool-test-images/*; do
  [ -f "$f" ] && [ "$(stat -c %s "$f")" -le 1048576 ] && cp "$f" "$seeds/measure/" || true
done
cp "$seeds"/measure/* "$seeds/scan/" 2>/dev/null || true

for f in "$seeds"/scan/*.img; do head -c 65536 "$f" > "$seeds/probe/$(basename "$f")"; done
touch "$seeds/.made"

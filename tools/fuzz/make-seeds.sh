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
# Audio, video, bitmaps, archives and databases, small.
tone="ffmpeg -v error -y -f lavfi -i sine=duration=0.3"
clip="ffmpeg -v error -y -f lavfi -i testsrc=duration=0.3:size=32x24:rate=25 -f lavfi -i sine=duration=0.3 -shortest"
$tone "$seeds/measure/tone.mp3" && $tone "$seeds/measure/tone.wav" && $tone "$seeds/measure/tone.flac" \
  && $tone -c:a libvorbis "$seeds/measure/tone.ogg" && $clip -c:v mpeg4 "$seeds/measure/clip.avi" \
  && $clip "$seeds/measure/clip.mkv" && $clip -f mpegts -mpegts_m2ts_mode 1 "$seeds/measure/clip.mts" \
  && $clip -c:v mpeg1video -c:a mp2 "$seeds/measure/clip.mpg" || true
convert -size 32x24 gradient: "$seeds/measure/image.bmp" && convert -size 32x24 gradient: "$seeds/measure/image.webp" || true
(cd "$work" && 7z a -bd -bso0 "$seeds/measure/notes.7z" note.txt) || true
gzip -c "$work/note.txt" > "$seeds/measure/note.txt.gz" || true
python3 -c "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute('create table t(a)'); c.commit()" "$seeds/measure/data.sqlite" || true
for f in "$testdata"/image-gif-samples/*/*.gif "$testdata"/format-corpus-opf/pdf/*.pdf \
         "$testdata"/python-docx/*.docx "$testdata"/hwp-rs/*.hwp "$testdata"/exiftool-test-images/*; do
  [ -f "$f" ] && [ "$(stat -c %s "$f")" -le 1048576 ] && cp "$f" "$seeds/measure/" || true
done
cp "$seeds"/measure/* "$seeds/scan/" 2>/dev/null || true

for f in "$seeds"/scan/*.img; do head -c 65536 "$f" > "$seeds/probe/$(basename "$f")"; done
touch "$seeds/.made"

# Folder records for the record parsers, cut from real volumes: a FAT32 root
# with long Korean names and deleted entries, and an exFAT root likewise.
mkdir -p "$seeds/fat_entries" "$seeds/exfat_sets"
truncate -s 40M "$work/names.img"
mkfs.vfat -F 32 -s 1 "$work/names.img" >/dev/null 2>&1
printf 'x' > "$work/a"
for name in 'short.txt' '긴 이름의 사진 파일.jpg' 'Mixed Case Long Name.docx' 'abc'; do
  MTOOLS_SKIP_CHECK=1 mcopy -i "$work/names.img" "$work/a" "::$name" 2>/dev/null || true
done
MTOOLS_SKIP_CHECK=1 mmd -i "$work/names.img" ::Folder 2>/dev/null || true
MTOOLS_SKIP_CHECK=1 mdel -i "$work/names.img" ::abc '::긴 이름의 사진 파일.jpg' 2>/dev/null || true
# The root is the first cluster of the data region: reserved + FATs.
reserved=$(od -An -tu2 -j14 -N2 "$work/names.img" | tr -d ' ')
fat_sectors=$(od -An -tu4 -j36 -N4 "$work/names.img" | tr -d ' ')
dd if="$work/names.img" of="$seeds/fat_entries/root.bin" bs=512 skip=$((reserved + 2 * fat_sectors)) count=1 status=none

# exFAT, written through the FUSE driver when it can run here.
cp "$work/exfat.img" "$work/exnames.img"
mkdir -p "$work/mnt"
if loop=$(losetup -f --show "$work/exnames.img" 2>/dev/null); then
  if mount.exfat-fuse "$loop" "$work/mnt" >/dev/null 2>&1; then
    for name in 'short.txt' '긴 이름의 사진 파일.jpg' 'Mixed Case Long Name.docx' 'abc'; do cp "$work/a" "$work/mnt/$name"; done
    mkdir "$work/mnt/Folder"
    rm -f "$work/mnt/abc" "$work/mnt/긴 이름의 사진 파일.jpg"
    umount "$work/mnt"
  fi
  losetup -d "$loop"
fi

# exFAT: the root sits at the cluster named in the boot sector.
heap=$(od -An -tu4 -j88 -N4 "$work/exnames.img" | tr -d ' ')
root=$(od -An -tu4 -j96 -N4 "$work/exnames.img" | tr -d ' ')
spc_shift=$(od -An -tu1 -j109 -N1 "$work/exnames.img" | tr -d ' ')
dd if="$work/exnames.img" of="$seeds/exfat_sets/root.bin" bs=512 skip=$((heap + (root - 2) * (1 << spc_shift))) count=8 status=none

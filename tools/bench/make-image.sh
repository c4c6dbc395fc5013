#!/bin/bash
# Makes one benchmark image. Every image is reproducible: the same arguments
# give the same bytes, apart from the times the file systems record.
#
#   make-image.sh raw   IMAGE SIZE PLANTED
#       zeros, random bytes and PLANTED real files (JPEG, PNG, PDF, ZIP, DOCX,
#       MP4) at sector-aligned offsets; IMAGE.manifest gets the count of each
#       kind and the offset of every file
#   make-image.sh fat32 IMAGE SIZE FILES [MAX_KIB]
#   make-image.sh exfat IMAGE SIZE FILES [MAX_KIB]
#   make-image.sh ntfs  IMAGE SIZE FILES [MAX_KIB]
#       FILES files of 1 to MAX_KIB KiB (default 40) in two levels of nested
#       folders, 100 to a folder, every third one deleted after the volume
#       was filled; every 25th file is a small real JPEG, the rest random bytes
#
# SIZE as truncate takes it (2G, 256M). The image appears only when complete
# (made as IMAGE.part, then renamed). exfat and ntfs need root: they are
# filled through a loop device and the FUSE drivers, so that the volumes hold
# what the real drivers write. fat32 is written with mtools.
set -euo pipefail

usage() {
    sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

[ $# -ge 4 ] || usage
kind=$1 image=$2 size=$3 count=$4 max_kib=${5:-40}
here=$(cd "$(dirname "$0")" && pwd)
testdata=${QV_TESTDATA_DIR:-$here/../../tests/data}

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-make.XXXXXX")
mnt=$work/mnt
loop=""
cleanup() {
    set +e
    if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt"; fi
    if [ -n "$loop" ]; then
        # A FUSE driver can hold the device for a moment after unmounting.
        for _ in $(seq 50); do losetup -d "$loop" 2>/dev/null && break; sleep 0.2; done
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The real files planted: a pool of each kind, made by the real tools at a
# few sizes, reused round-robin. Seeds fix the pictures.
make_pool() {
    local pool=$1 i=0 s size
    mkdir -p "$pool"/{jpg,png,pdf,zip,docx,mp4}
    for size in 320x240:12 640x480:12 1280x960:10 2048x1536:4; do
        for s in $(seq "${size#*:}"); do
            i=$((i + 1))
            convert -seed "$i" -size "${size%:*}" plasma:fractal -quality $((70 + i % 25)) "$pool/jpg/$i.jpg"
        done
    done
    for size in 200x200:8 400x300:8 640x480:8; do
        for s in $(seq "${size#*:}"); do
            i=$((i + 1))
            convert -seed "$i" -size "${size%:*}" plasma:fractal -depth 8 "$pool/png/$i.png"
        done
    done
    # PDFs: pictures turned into PDF by convert, and the real documents of the
    # shared test data where present.
    for s in 1 13 25 33 38; do
        jpeg_to_pdf "$pool/jpg/$s.jpg" "$pool/pdf/picture$s.pdf"
    done
    for f in "$testdata"/format-corpus-opf/pdf/*.pdf "$testdata"/exiftool-test-images/PDF*.pdf; do
        if [ -f "$f" ]; then cp "$f" "$pool/pdf/"; fi
    done
    for s in $(seq 16); do
        mkdir -p "$work/zip$s"
        head -c $((s * 20000)) /dev/zero | tr '\0' 'a' | fold -w 64 >"$work/zip$s/notes.txt"
        cp "$pool/jpg/$s.jpg" "$pool/png/$((s + 40)).png" "$work/zip$s/"
        (cd "$work/zip$s" && zip -q -X "$pool/zip/$s.zip" ./*)
    done
    for f in "$testdata"/python-docx/*.docx; do
        if [ -f "$f" ]; then cp "$f" "$pool/docx/"; fi
    done
    # Fresh documents too, zipped the way a word processor lays them out.
    for s in $(seq 4); do
        mkdir -p "$work/docx$s/_rels" "$work/docx$s/word"
        printf '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>' >"$work/docx$s/[Content_Types].xml"
        printf '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>' >"$work/docx$s/_rels/.rels"
        {
            printf '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>'
            for _ in $(seq $((s * 300))); do printf '<w:p><w:r><w:t>Benchmark paragraph %s</w:t></w:r></w:p>' "$s"; done
            printf '</w:body></w:document>'
        } >"$work/docx$s/word/document.xml"
        (cd "$work/docx$s" && zip -q -X "$pool/docx/made$s.docx" '[Content_Types].xml' _rels/.rels word/document.xml)
    done
    for s in $(seq 8); do
        ffmpeg -v error -f lavfi -i "testsrc=duration=$((s + 1)):size=$([ $((s % 2)) = 0 ] && echo 640x480 || echo 320x240):rate=25" \
            -c:v libx264 -pix_fmt yuv420p -y "$pool/mp4/$s.mp4" </dev/null
    done
}

# A one-page PDF showing a JPEG as it is (DCTDecode), with its cross-reference
# table; ImageMagick's policy on Debian forbids it writing PDF.
jpeg_to_pdf() {
    python3 - "$1" "$2" <<'PY'
import struct, sys
jpeg = open(sys.argv[1], "rb").read()
at = 2
while jpeg[at + 1] not in (0xC0, 0xC1, 0xC2):
    at += 2 + struct.unpack(">H", jpeg[at + 2:at + 4])[0]
height, width = struct.unpack(">HH", jpeg[at + 5:at + 9])
page = b"q %d 0 0 %d 0 0 cm /Im0 Do Q" % (width, height)
objects = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>" % (width, height),
    b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n" % (width, height, len(jpeg)) + jpeg + b"\nendstream",
    b"<< /Length %d >>\nstream\n" % len(page) + page + b"\nendstream",
]
out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for n, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open(sys.argv[2], "wb").write(out)
PY
}

make_raw() {
    make_pool "$work/pool"
    truncate -s "$size" "$image.part"
    python3 - "$image.part" "$work/pool" "$count" >"$image.manifest.part" <<'PY'
import os, random, sys
image, pool, planted = sys.argv[1], sys.argv[2], int(sys.argv[3])
# Shares of the planted files: mostly photos, as on a camera card.
shares = [("jpg", 44), ("png", 15), ("pdf", 12), ("zip", 11), ("docx", 9), ("mp4", 9)]
files = {k: sorted(os.path.join(pool, k, n) for n in os.listdir(os.path.join(pool, k))) for k, _ in shares}
data = {p: open(p, "rb").read() for k in files for p in files[k]}
order = []
for kind, share in shares:
    n = planted * share // 100
    order += [(kind, files[kind][i % len(files[kind])]) for i in range(n)]
order += [("jpg", files["jpg"][i % len(files["jpg"])]) for i in range(planted - len(order))]
rng = random.Random(11)
rng.shuffle(order)
sector = 512
def padded(n): return (n + sector - 1) // sector * sector
size = os.path.getsize(image)
used = sum(padded(len(data[p])) for _, p in order)
if used > size * 3 // 4:
    sys.exit("make-image.sh: %d planted files take %d of %d bytes; use a larger image" % (planted, used, size))
# What is left goes between the files, in runs of zeros and of random bytes.
weights = [rng.random() for _ in range(len(order) + 1)]
total = sum(weights)
gaps = [int((size - used) * w / total) // sector * sector for w in weights]
counts = {k: 0 for k, _ in shares}
lines = []
with open(image, "r+b") as out:
    at = 0
    for i, (kind, path) in enumerate(order + [(None, None)]):
        gap = gaps[i]
        if i % 2 == 1 and gap > 0:  # zeros are already there (a sparse file)
            out.seek(at)
            out.write(rng.randbytes(gap))
        at += gap
        if kind is None:
            break
        out.seek(at)
        out.write(data[path])
        counts[kind] += 1
        lines.append("%d %s %s" % (at, kind, os.path.basename(path)))
        at += padded(len(data[path]))
print("planted %d: %s" % (len(order), ", ".join("%s %d" % (k, counts[k]) for k, _ in shares)))
print("bytes in planted files %d of %d" % (sum(len(data[p]) for _, p in order), size))
print("\n".join(lines))
PY
    mv "$image.manifest.part" "$image.manifest"
}

# FILES files under tree/aNN/bNN/, 100 to a leaf folder; names say which are
# to be deleted, so each file system deletes the same third.
make_tree() {
    local tree=$1
    make_pool_small "$work/small.jpg"
    python3 - "$tree" "$count" "$max_kib" "$work/small.jpg" <<'PY'
import os, random, sys
tree, count, max_kib, jpeg = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
picture = open(jpeg, "rb").read()
rng = random.Random(7)
for n in range(count):
    leaf = n // 100
    folder = os.path.join(tree, "a%02d" % (leaf // 25), "b%02d" % (leaf % 25))
    if n % 100 == 0:
        os.makedirs(folder, exist_ok=True)
    name = "%s_%05d" % ("del" if n % 3 == 0 else "keep", n)
    if n % 25 == 0:
        body, name = picture, name + ".jpg"
    else:
        body, name = rng.randbytes(1024 + rng.randrange((max_kib - 1) * 1024)), name + ".bin"
    with open(os.path.join(folder, name), "wb") as f:
        f.write(body)
PY
}

make_pool_small() {
    convert -seed 3 -size 320x240 plasma:fractal -quality 85 "$1"
}

# Fills a mounted volume from the tree, then deletes the marked third.
fill_mounted() {
    cp -r "$work/tree/." "$mnt/"
    sync
    find "$mnt" -name 'del_*' -delete
    sync
}

mount_loop() {
    loop=$(losetup --find --show "$image.part")
    "$@" "$loop" "$mnt"
}

unmount_loop() {
    umount "$mnt"
    for _ in $(seq 50); do losetup -d "$loop" 2>/dev/null && break; sleep 0.2; done
    loop=""
}

mkdir -p "$mnt" "$(dirname "$image")"
rm -f "$image" "$image.part" "$image.manifest"
case $kind in
raw)
    make_raw
    ;;
fat32)
    make_tree "$work/tree"
    truncate -s "$size" "$image.part"
    mkfs.vfat -F 32 "$image.part" >/dev/null
    export MTOOLS_SKIP_CHECK=1
    mcopy -s -i "$image.part" "$work/tree"/* ::/
    mdel -i "$image.part" '::/*/*/del_*'
    ;;
exfat)
    make_tree "$work/tree"
    truncate -s "$size" "$image.part"
    mkfs.exfat "$image.part" >/dev/null
    mount_loop mount.exfat-fuse
    fill_mounted
    unmount_loop
    ;;
ntfs)
    make_tree "$work/tree"
    truncate -s "$size" "$image.part"
    mkntfs -q -c 4096 -Q -F "$image.part" >/dev/null 2>"$work/mkntfs.log" || { cat "$work/mkntfs.log" >&2; exit 1; }
    mount_loop ntfs-3g
    fill_mounted
    unmount_loop
    ;;
*)
    usage
    ;;
esac
# Holes of a sparse file read as zeros without touching the disk, which no
# card does: the image is written out in full.
cp --sparse=never "$image.part" "$image.dense"
rm "$image.part"
mv "$image.dense" "$image"

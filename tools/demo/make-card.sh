#!/usr/bin/env bash
# Makes a demo SD-card image the way a camera would have used it: an MBR card
# with one FAT32 partition, photos, a video and documents in DCIM-style
# folders; then some photos, the video, a document and a whole folder are
# deleted, and new pictures are taken over part of the freed space.
#
#   tools/demo/make-card.sh CARD.img
set -euo pipefail
card=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1

photo() { convert -seed "$2" -size 1024x768 plasma:fractal -quality 90 "$1"; }

for i in 1 2 3 4 5 6 7 8; do photo "$work/IMG_000$i.JPG" "$i"; done
for i in 1 2 3; do photo "$work/IMG_010$i.JPG" "$((20 + i))"; done
for i in 1 2 3; do photo "$work/NEW_000$i.JPG" "$((40 + i))"; done
ffmpeg -loglevel error -f lavfi -i testsrc=duration=3:size=640x360:rate=25 -pix_fmt yuv420p "$work/MVI_0009.MP4"

# A one-page PDF, written by hand: the cross-reference table needs exact offsets.
pdf=$work/receipt.pdf
text='BT /F1 18 Tf 20 70 Td (Receipt 2024) Tj ET'
objects=(
  '<< /Type /Catalog /Pages 2 0 R >>'
  '<< /Type /Pages /Kids [3 0 R] /Count 1 >>'
  '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 144] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>'
  "<< /Length ${#text} >>\nstream\n$text\nendstream"
  '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'
)
printf '%%PDF-1.4\n' > "$pdf"
offsets=()
for i in "${!objects[@]}"; do
  offsets+=("$(stat -c %s "$pdf")")
  printf '%d 0 obj\n%b\nendobj\n' "$((i + 1))" "${objects[$i]}" >> "$pdf"
done
xref=$(stat -c %s "$pdf")
count=$(( ${#objects[@]} + 1 ))
{
  printf 'xref\n0 %d\n0000000000 65535 f \n' "$count"
  for o in "${offsets[@]}"; do printf '%010d 00000 n \n' "$o"; done
  printf 'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' "$count" "$xref"
} >> "$pdf"

# A small word-processor document: the OOXML parts, zipped.
docx=$work/docx
mkdir -p "$docx/_rels" "$docx/word"
cat > "$docx/[Content_Types].xml" <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>
XML
cat > "$docx/_rels/.rels" <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>
XML
cat > "$docx/word/document.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>여행 계획: 제주도 3박 4일</w:t></w:r></w:p></w:body></w:document>
XML
(cd "$docx" && zip -qX -r "$work/plan.docx" '[Content_Types].xml' _rels word)

# The card: 160 MiB, one FAT32 partition from sector 2048 with 2 KiB clusters.
truncate -s 160M "$card"
printf 'start=2048, type=c\n' | sfdisk --quiet --label dos "$card"
part=$work/part.img
truncate -s $(( 160 * 1024 * 1024 - 2048 * 512 )) "$part"
mkfs.vfat -F 32 -s 4 -n "CARD" "$part" >/dev/null

mmd -i "$part" ::/DCIM ::/DCIM/100CANON ::/DCIM/101CANON ::/Documents
for i in 1 2 3 4 5 6 7 8; do mcopy -i "$part" "$work/IMG_000$i.JPG" ::/DCIM/100CANON/; done
mcopy -i "$part" "$work/MVI_0009.MP4" ::/DCIM/100CANON/
for i in 1 2 3; do mcopy -i "$part" "$work/IMG_010$i.JPG" ::/DCIM/101CANON/; done
mcopy -i "$part" "$work/plan.docx" "::/Documents/여행 계획.docx"
mcopy -i "$part" "$work/receipt.pdf" "::/Documents/영수증.pdf"

# The bad moment: photos, the video, a document and a folder deleted...
mdel -i "$part" ::/DCIM/100CANON/IMG_0002.JPG ::/DCIM/100CANON/IMG_0005.JPG ::/DCIM/100CANON/IMG_0007.JPG
mdel -i "$part" ::/DCIM/100CANON/MVI_0009.MP4
mdel -i "$part" "::/Documents/영수증.pdf"
mdeltree -i "$part" ::/DCIM/101CANON
# ...and new pictures taken over part of the freed space.
for i in 1 2; do mcopy -i "$part" "$work/NEW_000$i.JPG" ::/DCIM/100CANON/; done

dd if="$part" of="$card" bs=512 seek=2048 conv=notrunc status=none

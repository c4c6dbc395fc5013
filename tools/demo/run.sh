#!/usr/bin/env bash
# The demo: make a card image with deleted photos, a video and documents,
# recover everything from it with the program's command line, and show what
# came back.
#
#   tools/demo/run.sh QUORVIK_BINARY
set -euo pipefail
quorvik=$1
card=demo-card.img
out=demo-recovered

echo "데모 카드 이미지를 만드는 중: $card"
rm -f "$card"
"$(dirname "$0")/make-card.sh" "$card"
rm -rf "$out"

echo "복구 중: $quorvik --recover $card $out"
set +e
"$quorvik" --recover "$card" "$out"
code=$?
set -e

echo
echo "되찾은 파일 ($out):"
count() { find "$out" -type f -iname "*.$1" 2>/dev/null | wc -l; }
printf '  사진 %d개, 동영상 %d개, 문서 %d개\n' \
  "$(( $(count jpg) + $(count png) ))" "$(( $(count mp4) + $(count mov) ))" \
  "$(( $(count pdf) + $(count docx) ))"
[ -d "$out" ] && (cd "$out" && find . -type f | sed 's|^\./|  |' | sort)
exit $code

#!/usr/bin/env bash
# Runs a picture test under a virtual X server: once at scale 1 (every state)
# and once at QT_SCALE_FACTOR=1.5 (each page's first state), then makes a
# contact sheet per page with ImageMagick's montage.
# Usage: pictures.sh TEST_EXECUTABLE SCREENSHOTS_DIR [test arguments]
set -euo pipefail

if [ -z "${CORVANTA_IN_XVFB:-}" ]; then
  export CORVANTA_IN_XVFB=1
  # -noreset: the server stays up between the two runs.
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$0" "$@"
fi

exe=$1
out=$2
shift 2
mkdir -p "$out"
export CORVANTA_SCREENSHOTS=$out
export QT_QPA_PLATFORM=xcb
xdg=$(mktemp -d)
chmod 700 "$xdg"
export XDG_RUNTIME_DIR=$xdg
trap 'rm -rf "$xdg"' EXIT

pages=$(mktemp -p "$xdg")
export CORVANTA_PICTURE_PAGES=$pages
"$exe" "$@"
QT_SCALE_FACTOR=1.5 "$exe" "$@"

# One contact sheet per page of this test, every state with its name.
for page in $(sort -u "$pages"); do
  shots=()
  for f in "$out/$page".png "$out/$page"-*.png "$out/$page"@*.png; do
    [ -e "$f" ] && shots+=("$f")
  done
  [ ${#shots[@]} -gt 0 ] || continue
  /usr/bin/montage -font DejaVu-Sans -pointsize 12 -label '%t' "${shots[@]}" \
    -geometry 210x320+6+6 -tile 4x -background '#dddddd' "$out/contact-$page.png"
done

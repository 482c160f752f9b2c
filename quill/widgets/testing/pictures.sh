#!/usr/bin/env bash
# Runs a picture test under a virtual X server: once at scale 1 (every state)
# and once at QT_SCALE_FACTOR=1.5 (each page's first state), then makes a
# contact sheet per page with ImageMagick's montage.
# Usage: pictures.sh TEST_EXECUTABLE SCREENSHOTS_DIR [test arguments]
set -euo pipefail

exe=$1
out=$2
shift 2
mkdir -p "$out"
xdg=$(mktemp -d)
chmod 700 "$xdg"
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$xdg"
}
trap cleanup EXIT

# The server picks a free display itself and writes its number (-displayfd),
# so picture tests running at the same time never race for one; -noreset
# keeps it up between the two runs.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 3>"$xdg/display" 2>"$xdg/xvfb.log" &
xvfb=$!
for _ in $(seq 1 100); do
  [ -s "$xdg/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb did not start: $(cat "$xdg/xvfb.log")" >&2; exit 1; }
  sleep 0.05
done
[ -s "$xdg/display" ] || { echo "Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$xdg/display")"

export CORVANTA_SCREENSHOTS=$out
export QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR=$xdg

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
  # Made aside and moved into place, as the pictures are: copies of a test
  # run at once each leave a whole sheet.
  sheet=$(mktemp -p "$out" ".contact-$page.XXXXXX")
  /usr/bin/montage -font DejaVu-Sans -pointsize 12 -label '%t' "${shots[@]}" \
    -geometry 210x320+6+6 -tile 4x -background '#dddddd' "png:$sheet"
  chmod 644 "$sheet"
  mv -f "$sheet" "$out/contact-$page.png"
done

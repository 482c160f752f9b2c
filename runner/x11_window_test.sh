#!/usr/bin/env bash
# Runs talclient on a virtual X server and checks its real window: position and
# size at scale factors 1 and 1.5, fixed size in the size hints. Saves a
# screenshot of the window as talclient-window.png in OUTDIR.
# Usage: x11_window_test.sh TALCLIENT TEST_APP_LIBRARY OUTDIR
set -euo pipefail

if [ -z "${CORVANTA_IN_XVFB:-}" ]; then
  export CORVANTA_IN_XVFB=1
  # -noreset: the server stays up when its last client leaves between the two
  # windows (it would otherwise reset, and the second could not connect).
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$0" "$@"
fi

talclient=$1
app=$2
out=$3
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cp "$talclient" "$work/talclient"
mkdir -p "$work/data" "$work/xdg"
chmod 700 "$work/xdg"
cp "$app" "$work/data/app.so"
export XDG_RUNTIME_DIR=$work/xdg
export CORVANTA_REGISTRY=$work/hive.json
unset QT_QPA_PLATFORM

fail() { echo "FAIL: $*" >&2; exit 1; }

# check SCALE X Y W H
check() {
  local scale=$1 ex=$2 ey=$3 ew=$4 eh=$5
  QT_SCALE_FACTOR=$scale "$work/talclient" >"$work/out-$scale.txt" 2>&1 &
  pid=$!
  local info=""
  for _ in $(seq 1 100); do
    if info=$(xwininfo -name Corvanta 2>/dev/null) && grep -q "IsViewable" <<<"$info"; then break; fi
    info=""
    kill -0 "$pid" 2>/dev/null || fail "talclient ended: $(cat "$work/out-$scale.txt")"
    sleep 0.1
  done
  [ -n "$info" ] || fail "no window titled Corvanta at scale $scale"
  local x y w h
  x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
  y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
  w=$(awk '/Width:/ {print $2}' <<<"$info")
  h=$(awk '/Height:/ {print $2}' <<<"$info")
  echo "scale $scale: window at ($x, $y) size ${w}x${h}"
  [ "$x,$y,$w,$h" = "$ex,$ey,$ew,$eh" ] || fail "scale $scale: expected ($ex, $ey) ${ew}x${eh}"
  local hints
  hints=$(xprop -name Corvanta WM_NORMAL_HINTS)
  grep -q "minimum size: $ew by $eh" <<<"$hints" || fail "scale $scale: minimum size hint: $hints"
  grep -q "maximum size: $ew by $eh" <<<"$hints" || fail "scale $scale: maximum size hint: $hints"
  if [ "$scale" = "1" ]; then
    # Let the view draw the plug-in's answer before the picture is taken.
    sleep 1
    import -window root "$work/root.png"
    /usr/bin/convert "$work/root.png" -crop "${w}x${h}+${x}+${y}" +repage "$out/talclient-window.png"
    echo "screenshot: $out/talclient-window.png"
  fi
  head -1 "$work/out-$scale.txt" | grep -q "^hMutex :0$" || fail "first line: $(head -1 "$work/out-$scale.txt")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

check 1 10 10 420 640
check 1.5 15 15 630 960
echo "PASS"

#!/usr/bin/env bash
# What every drive of the real window shares: Xvfb (no window manager),
# `scripts/run --edgesim --keep --window-user 65534` with its terminal on a
# fifo, clicks at the centres of named elements that the UI's sidecar file
# (CORVANTA_UI_SIDECAR) gives, keys and typed text by xdotool, the close
# request by wm_close.py, and the real effect checked in the ue namespace.
# A picture of the window at every step goes to
# BUILD_DIR/screenshots/DRIVE_NAME/NN-<step>.png (there once the drive ends) with a line in INDEX.txt
# saying what a person should see there.
# Sourced by a drive script after it sets src, build and DRIVE_NAME.

if [ "$(id -u)" != 0 ]; then
  [ -n "${CI:-}" ] && { echo "FAIL: needs root"; exit 1; }
  echo "skipped: needs root"
  exit 0
fi
unset QT_QPA_PLATFORM # the real X window, not the tests' offscreen platform
py=/usr/bin/python3   # Debian's, with python3-xlib

# The pictures are taken into a folder of this run and moved to their name
# when it ends: two runs of a drive at once (copies of the suite) would
# otherwise empty and fill one folder together.
pictures=$build/screenshots/${DRIVE_NAME:?drive name}
mkdir -p "$build/screenshots"
shots=$(mktemp -d "$build/screenshots/.$DRIVE_NAME.XXXXXX")
chmod 755 "$shots"
: >"$shots/INDEX.txt"
work=$(mktemp -d /tmp/drive-window-XXXXXX)
chmod 755 "$work"
mkdir -m 0777 "$work/side"
# The window's own temporary folder (its sign-in files live there), owned by
# the window's user: without it the window falls back to the one folder of
# its user in /tmp, which the drives of other runs at once share, and starts
# empty, so no sign-in file of an earlier run signs the window in by itself.
utmp=$work/utmp
mkdir -m 0700 "$utmp"
chown 65534:65534 "$utmp"
export TMPDIR=$utmp
sidecar=$work/side/sidecar.json
run_pid=
xvfb_pid=
out=$work/run.out
: >"$out"

stop_run() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    echo quit >&3 2>/dev/null
    for _ in $(seq 1 300); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.2; done
    kill -0 "$run_pid" 2>/dev/null && kill -INT "$run_pid"
    wait "$run_pid"
  fi
  run_pid=
}
cleanup() {
  stop_run
  exec 3>&- 2>/dev/null
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; }
  rm -rf "$work"
  if [ -d "$shots" ]; then
    rm -rf "$pictures"
    # Another run may have put its pictures there in between: once more.
    mv -T "$shots" "$pictures" 2>/dev/null || { rm -rf "$pictures" && mv -T "$shots" "$pictures"; } || rm -rf "$shots"
  fi
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -n "${wid:-}" ] && import -window "$wid" "$shots/failed.png" 2>/dev/null && echo "picture: $pictures/failed.png"
  # The UI's own log, which says what the window made of each event.
  [ -n "${root:-}" ] && [ -d "$root/ui/log" ] && cp -R "$root/ui/log" "$shots/failed-ui-log" 2>/dev/null &&
    echo "the UI's log: $pictures/failed-ui-log"
  # The service's log, which says when its IKE daemon was ready.
  if [ -n "${data:-}" ] && [ -f "$data/log/talvo.log" ]; then
    cp "$data/log/talvo.log" "$shots/failed-talvo.log"
    echo "---- the service's log on its IKE daemon (last 40 lines; all of it in $pictures/failed-talvo.log) ----"
    grep -E 'haron|IpSec|ervicesIsReady|ResetService|Wait till move' "$data/log/talvo.log" | tail -n 40
  fi
  # The events the service sent so far (the status answers aside), as the
  # run passed them on to the window: whether one reached the window's side.
  if [ -n "${run_pid:-}" ] && kill -0 "$run_pid" 2>/dev/null; then
    { echo events >&3; } 2>/dev/null && sleep 2
  fi
  cp "$out" "$shots/failed-run.log"
  echo "---- run output (last 150 lines; all of it in $pictures/failed-run.log) ----"
  tail -n 150 "$out"
  if [ -f "$sidecar" ]; then echo "---- sidecar ----"; cat "$sidecar"; fi
  exit 1
}

# ---- the virtual X server; it picks a free display itself ----
# 1024 high: the window at scale 1.5 is 960 high.
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -noreset 5>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display=
for _ in $(seq 1 100); do
  n=$(tr -dc 0-9 <"$work/display")
  [ -n "$n" ] && [ -S "/tmp/.X11-unix/X$n" ] && { display=:$n; break; }
  kill -0 $xvfb_pid 2>/dev/null || break
  sleep 0.1
done
[ -n "$display" ] || fail "the virtual X server did not start: $(cat "$work/xvfb.log")"
export DISPLAY=$display

# ---- the program folder, where the window's user can read it ----
prog=$build
talclient=$(find "$build" -type f -executable -name talclient -not -path "*/CMakeFiles/*" | head -n 1)
[ -n "$talclient" ] || fail "talclient is not built"
if ! setpriv --reuid=65534 --regid=65534 --clear-groups test -r "$(dirname "$talclient")/data/app.so"; then
  # A build folder under a private home: the program and its data folder
  # copied beside edgerun.
  prog=$work/prog
  mkdir -p "$prog/bin"
  cp -R "$(dirname "$talclient")/." "$prog/bin/"
  cp "$(find "$build" -type f -executable -name edgerun -not -path "*/CMakeFiles/*" | head -n 1)" "$prog/bin/"
  chmod -R a+rX "$prog"
fi

# ---- helpers ----
# wait_for PATTERN SECONDS [FROM_LINE]: a line of the run's output matching
# PATTERN (after line FROM_LINE).
wait_for() {
  local from=${3:-0}
  for _ in $(seq 1 $(($2 * 5))); do
    # grep reads to the end: with -q it would stop at the match, and under
    # pipefail tail's broken pipe would fail the test over a long output.
    tail -n +$((from + 1)) "$out" | grep "$1" >/dev/null && return 0
    kill -0 $run_pid 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
lines() { wc -l <"$out"; }
# term COMMAND: a terminal command; returns the output line count before it.
term() {
  mark=$(lines)
  echo "$1" >&3
}
n_shot=0
# shot STEP TEXT: a picture of the window and what a person should see there.
shot() {
  n_shot=$((n_shot + 1))
  local name
  name=$(printf '%02d-%s.png' "$n_shot" "$1")
  # The last paint reaches the server; a window not painted yet is of one
  # colour (black), so a picture of fewer than three colours is taken again.
  for _ in $(seq 1 10); do
    sleep 0.5
    import -window "$wid" "$shots/$name" || fail "no picture of step $1"
    [ "$(identify -format %k "$shots/$name")" -ge 3 ] && break
  done
  echo "$name: $2" >>"$shots/INDEX.txt"
}
# The window's process: its user, groups and network namespace.
proc_field() { awk -v k="$2:" '$1 == k { $1 = ""; print substr($0, 2) }' "/proc/$1/status"; }

# ---- the run ----
group_line=$("$src/talue/service/app/install-group.sh" | tail -n 1)
gid=${group_line##* }
start_run() {
  local from
  from=$(lines)
  rm -f "$work/in"
  mkfifo "$work/in"
  # The manager starts a killed or reset service again after 1 s (5 s by default).
  CORVANTA_RESTART_DELAY_MS=1000 CORVANTA_UI_SIDECAR=$sidecar RUN_NO_BUILD=1 RUN_BUILD_DIR="$prog" \
    "$src/scripts/run" --edgesim --keep --window-user 65534 "$@" <"$work/in" >>"$out" 2>&1 &
  run_pid=$!
  exec 3>"$work/in"
  wait_for '^edgerun: world ready' 120 "$from" || fail "the world never came up"
  ue=$(sed -n 's/^  ue namespace \([^ ]*\) .*/\1/p' "$out" | tail -n 1)
  data=$(sed -n 's/^  data folder \([^ ]*\) .*/\1/p' "$out" | tail -n 1)
  dns=$(sed -n 's/^  session: PDU address [^,]*, DNS \([0-9.]*\)$/\1/p' "$out" | tail -n 1)
  root=${data%/data}
}
# find_window: the id of the window titled Corvanta, once it maps.
find_window() {
  wid=$(timeout 90 xdotool search --sync --onlyvisible --name '^Corvanta$' | head -n 1)
  [ -n "$wid" ] || fail "no window titled Corvanta mapped"
}

side() { "$py" "$src/tools/edgerun/sidecar_query.py" "$sidecar" "$@"; }
# see NAME SECONDS: waits until the element NAME is shown.
see() {
  for _ in $(seq 1 $(($2 * 5))); do side shown "$1" && return 0; sleep 0.2; done
  return 1
}
# click NAME: a click at the centre of the shown element NAME.
click() {
  local xy
  xy=$(side centre "$1") || fail "no element $1 shown to click; shown: $(side texts)"
  # shellcheck disable=SC2086
  xdotool mousemove --window "$wid" $xy click 1
}
# window_ended PID: the run reports the window's end; prints its status.
window_ended() {
  wait_for "^edgerun: window ended (pid $1, status" 30 || return 1
  sed -n "s/^edgerun: window ended (pid $1, status \([0-9-]*\)).*/\1/p" "$out" | tail -n 1
}
# new_window [ARGS]: the terminal's window command; sets wid and wpid.
new_window() {
  rm -f "$sidecar"
  local before
  before=$(grep -c '^edgerun: window started' "$out")
  term "window${1:+ $1}"
  for _ in $(seq 1 150); do [ "$(grep -c '^edgerun: window started' "$out")" -gt "$before" ] && break; sleep 0.2; done
  wpid=$(sed -n 's/^edgerun: window started (pid \([0-9]*\).*/\1/p' "$out" | tail -n 1)
  find_window
}
# text_is NAME TEXT SECONDS: waits until the shown element NAME says TEXT.
text_is() {
  for _ in $(seq 1 $(($3 * 5))); do [ "$(side text "$1" 2>/dev/null)" = "$2" ] && return 0; sleep 0.2; done
  return 1
}
# gone NAME SECONDS: waits until no element NAME is shown.
gone() {
  for _ in $(seq 1 $(($2 * 5))); do side shown "$1" || return 0; sleep 0.2; done
  return 1
}
key() { xdotool windowfocus --sync "$wid" 2>/dev/null; xdotool key "$@"; }
# focus_is NAME: waits until the element NAME has the keyboard focus.
focus_is() {
  xdotool windowfocus --sync "$wid" 2>/dev/null # the focus shows in an active window only
  for _ in $(seq 1 25); do [ "$(side focused 2>/dev/null)" = "$1" ] && return 0; sleep 0.2; done
  return 1
}
close_window() { "$py" "$src/tools/edgerun/wm_close.py" "$wid" || fail "wm_close.py"; }
# status_state: the service's state by the terminal's status command.
status_state() {
  term status
  wait_for '^edgerun: status ' 90 "$mark" || fail "no status"
  tail -n +$((mark + 1)) "$out" | sed -n 's/^edgerun: status .*"State":"\([A-Za-z]*\)".*/\1/p' | head -n 1
}
# status_lines: the terminal's status command; its status line (or why
# there is none) and the line of the service's process ids.
status_lines() {
  term status
  wait_for '^edgerun: talue pid ' 120 "$mark" || return 1
  tail -n +$((mark + 1)) "$out" | grep -E '^edgerun: (status|talue pid)'
}
talue_pid() { status_lines | sed -n 's/^edgerun: talue pid \([0-9]*\) .*/\1/p' | head -n 1; }
# ui_statuses: how many statuses the window's UI has applied so far (its log).
ui_statuses() { cat "$root"/ui/log/* 2>/dev/null | grep -c 'STATUS CALLED'; }
# The session's DNS address and whether it goes through a virtual adapter.
dns_route() { ip netns exec "$ue" ip -4 route get "$dns" 2>&1; }
# self_connected WHAT [SECONDS]: the home screen's start-up check finds the
# service ready and connects by itself (the start-up overlay lifts at that
# same tick): STOP and "Connected" follow without a press.
self_connected() {
  gone StartupOverlay "${2:-120}" || fail "$1: the start-up overlay stays; shown: $(side texts)"
  text_is ConnectingButtonLabel STOP 120 || fail "$1: the window did not connect by itself; shown: $(side texts)"
  text_is ConnectionStateLine Connected 10 || fail "$1: state line: $(side text ConnectionStateLine)"
}
# stopped_by_press WHAT: a press on STOP brings START and "Not Connected".
stopped_by_press() {
  click ConnectingButton
  text_is ConnectingButtonLabel START 120 || fail "$1: STOP did not bring START back; shown: $(side texts)"
  text_is ConnectionStateLine "Not Connected" 10 || fail "$1: state line after STOP: $(side text ConnectionStateLine)"
  sleep 2 # the service settles before a next START
}

#!/usr/bin/env bash
# The real window in the simulator's world, driven as a person drives it
# (tools/edgerun/drive_lib.sh: the virtual X server, the run, the clicks and
# the pictures, here under BUILD_DIR/screenshots/e2e-ui): the start-up, the
# home screen's road to "Connected", closing, recovery, scale 1.5.
# Usage: drive_window_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=${1:?source dir}
build=${2:?build dir}
DRIVE_NAME=e2e-ui
# shellcheck source=drive_lib.sh
source "$src/tools/edgerun/drive_lib.sh"
# What has landed of the screens decides how far the drive goes.
have_splash=0
[ -f "$src/ui/pages/splash_page.cpp" ] && have_splash=1
# The home screen's road (DRIVE_HOME_ROAD=0 leaves it out): --signed-in has
# edgerun enrol the user's own certificate, which the splash's
# EnableUserCerts switches the service to.
have_home=0
[ $have_splash = 1 ] && [ "${DRIVE_HOME_ROAD:-1}" = 1 ] &&
  grep -q '"ui/pages/home_page.h"' "$src/ui/pages/root_page.cpp" && have_home=1

start_run
find_window
wpid=$(sed -n 's/^edgerun: window started (pid \([0-9]*\).*/\1/p' "$out" | tail -n 1)
[ -n "$wpid" ] || fail "no window pid"
# The window runs in the ue namespace as uid 65534 with the token's group.
[ "$(readlink "/proc/$wpid/ns/net")" = "$(ip netns exec "$ue" readlink /proc/self/ns/net)" ] ||
  fail "the window is not in the ue namespace"
[ "$(proc_field "$wpid" Uid | awk '{print $1}')" = 65534 ] || fail "the window's user: $(proc_field "$wpid" Uid)"
proc_field "$wpid" Groups | tr ' ' '\n' | grep -qx "$gid" || fail "the token's group is not the window's"
[ "$(stat -c '%a %u' "$root/ui")" = "700 65534" ] || fail "the UI's folder: $(stat -c '%a %u' "$root/ui")"

if [ $have_splash = 0 ]; then
  shot window-maps "The Corvanta window (420x640) on the virtual screen, started inside the ue namespace as uid 65534."
  # The close request reaches the window program, which tells the UI.
  mark=$(lines)
  "$py" "$src/tools/edgerun/wm_close.py" "$wid" || fail "wm_close.py"
  wait_for '^WindowClosed$' 20 "$mark" || fail "the window program did not report the close request"
  stop_run
  echo "ok: the drive ran $n_shot steps (no start-up screen built yet); pictures in $pictures"
  exit 0
fi

# ---- start-up: the splash first, then the root's screen ----
see SplashPage 30 || fail "no start-up screen; shown: $(side texts)"
shot splash "The start-up screen: the Corvanta logo in the middle of the accent colour, three white dots bouncing under it."
see HomePageNewUIV2 120 || fail "no home screen after the start-up; shown: $(side texts)"
shot home "The home screen of the signed-in user edgeuser@edge.corvanta.cloud."
# The token was read with the group and Init answered by the real talue
# (the terminal takes commands once the IKE daemon's service is ready).
wait_for '^edgerun: service ready' 180 || fail "the service never became ready"
term events
wait_for '"EventID":"UeInitSuccess"' 30 "$mark" || fail "the window's Init was not answered"
log=$(find "$root/ui/log" -type f -size +0 2>/dev/null | head -n 1)
[ -n "$log" ] || fail "the UI wrote no log in $root/ui/log"
[ "$(stat -c %u "$log")" = 65534 ] || fail "the UI log is not the window user's"

# A second start while the window runs opens no second window: it asks the
# first to come forward and ends with status 0.
first=$wpid
term window
wait_for '^edgerun: window started' 30 "$mark" || fail "the terminal's window started nothing"
second=$(tail -n +$((mark + 1)) "$out" | sed -n 's/^edgerun: window started (pid \([0-9]*\).*/\1/p' | head -n 1)
st=$(window_ended "$second") || fail "the second start did not end"
[ "$st" = 0 ] || fail "the second start: status $st"
kill -0 "$first" 2>/dev/null || fail "the first window ended when a second was started"
[ "$(xdotool search --onlyvisible --name '^Corvanta$' | wc -l)" = 1 ] || fail "more than one window titled Corvanta"

# ---- the connect benchmark (bench/ui/window_connect_bench.sh): with
# DRIVE_BENCH_CYCLES=N, N cycles of START to the painted "Connected" and STOP
# back to START on this window, then the figures; no other row runs ----
if [ -n "${DRIVE_BENCH_CYCLES:-}" ]; then
  [ $have_home = 1 ] || fail "the benchmark needs the home screen"
  self_connected "before the benchmark"
  stopped_by_press "before the benchmark"
  ip netns exec "$ue" "$py" "$src/bench/ui/udp_times.py" 9483 >"$work/udp.txt" 2>"$work/udp.err" &
  sniff_pid=$!
  sleep 1
  kill -0 $sniff_pid || fail "udp_times.py: $(cat "$work/udp.err")"
  : >"$work/cycles.txt"
  for i in $(seq 1 "$DRIVE_BENCH_CYCLES"); do
    t0=$(date +%s%N)
    click ConnectingButton
    painted=$("$py" "$src/bench/ui/wait_painted.py" "$sidecar" 120 ConnectingButtonLabel STOP ConnectionStateLine Connected) ||
      fail "cycle $i: no painted \"Connected\"; shown: $(side texts)"
    echo "$t0 $painted" >>"$work/cycles.txt"
    click ConnectingButton
    text_is ConnectingButtonLabel START 120 || fail "cycle $i: STOP did not bring START back; shown: $(side texts)"
    sleep 2 # the service settles before the next START
  done
  kill $sniff_pid
  wait $sniff_pid 2>/dev/null
  "$py" "$src/bench/ui/connect_report.py" "$work/cycles.txt" "$work/udp.txt" || fail "no figures"
  stop_run
  exit 0
fi

if [ $have_home = 1 ]; then
  # ---- the start-up check connects once the service is ready; STOP ----
  self_connected "start-up"
  shot self-connected "Once the service reported itself ready the screen connected by itself: STOP and \"Connected\", no press."
  [ "$(status_state)" = SessionConnected ] || fail "the service is not connected after the start-up check"
  stopped_by_press "after the start-up check"

  # ---- START -> Starting -> STOP with Connected, the tunnel's route ----
  shot home-start "The home screen, not connected: the round START button, the line \"Not Connected\" under it."
  click ConnectingButton
  text_is ConnectingButtonLabel Starting 20 || fail "START did not turn to Starting; shown: $(side texts)"
  shot starting "The button says \"Starting\" while the service connects."
  text_is ConnectingButtonLabel STOP 120 || fail "no STOP after connecting; shown: $(side texts)"
  text_is ConnectionStateLine Connected 10 || fail "state line when connected: $(side text ConnectionStateLine)"
  shot connected "Connected: the button says STOP, the line \"Connected\", the duration 00:00 counting in the info box."
  [ "$(status_state)" = SessionConnected ] || fail "the service is not connected"
  dns_route | grep -q 'dev talvo' || fail "the session's DNS $dns does not route through an adapter: $(dns_route)"
  ip netns exec "$ue" ping -c 1 -W 5 "$dns" >/dev/null || fail "the session's DNS $dns does not answer a ping"

  # ---- close while connected: the dialog; Escape leaves it, Exit ends with 0 ----
  close_window
  see CloseDialog 20 || fail "no close dialog; shown: $(side texts)"
  side shown CloseDialogWarning || fail "no warning about the open connection; shown: $(side texts)"
  shot close-connected "Over the home screen the dialog \"Are you sure?\" with \"Do you want to exit the app?\" and the red warning that the VPN stays connected; Cancel and Exit."
  key Escape
  gone CloseDialog 10 || fail "Escape did not close the dialog"
  kill -0 "$wpid" || fail "the window ended on Escape"
  close_window
  see CloseDialog 20 || fail "no close dialog the second time"
  click CloseDialogExit
  st=$(window_ended "$wpid") || fail "Exit did not end the window"
  [ "$st" = 0 ] || fail "Exit: status $st"

  # ---- the tunnel outlives the window; a new one learns it from the status ----
  [ "$(status_state)" = SessionConnected ] || fail "the service's session ended with the window"
  dns_route | grep -q 'dev talvo' || fail "the route went with the window: $(dns_route)"
  new_window
  see HomePageNewUIV2 120 || fail "no home screen in the new window; shown: $(side texts)"
  text_is ConnectingButtonLabel STOP 60 || fail "the new window does not show STOP; shown: $(side texts)"
  text_is ConnectionStateLine Connected 10 || fail "the new window's state line: $(side text ConnectionStateLine)"
  # The start-up overlay covers the button until the screen's start-up check
  # reads the service ready from a status (its next 5-s tick after the first
  # status): a click before that is the overlay's, as it is a person's.
  gone StartupOverlay 30 || fail "the start-up overlay stays over the new window; shown: $(side texts)"
  shot reopened-connected "A new window after Exit: STOP and \"Connected\", learnt from the service's status alone (no start-up overlay left)."

  # ---- STOP -> Not Connected, the route gone ----
  click ConnectingButton
  text_is ConnectingButtonLabel START 120 || fail "STOP did not bring START back; shown: $(side texts)"
  text_is ConnectionStateLine "Not Connected" 10 || fail "state line after STOP: $(side text ConnectionStateLine)"
  shot stopped "Disconnected again: START and \"Not Connected\"."
  [ "$(status_state)" = SessionDisconnected ] || fail "the service is still connected"
  dns_route | grep -q 'dev talvo' && fail "the session's route stays after STOP: $(dns_route)"

  # ---- close when not connected, by keys: the focus starts on Cancel; Tab
  # moves it to Exit and on round to Cancel; Space activates the focused one ----
  close_window
  see CloseDialog 20 || fail "no close dialog; shown: $(side texts)"
  side shown CloseDialogWarning && fail "a connection warning while not connected"
  [ "$(side text CloseDialogText)" = "Do you want to exit the Corvanta app" ] ||
    fail "close dialog text: $(side text CloseDialogText)"
  shot close-disconnected "The dialog \"Are you sure?\" with \"Do you want to exit the Corvanta app\"; Cancel and Exit, Cancel tinted: it has the keyboard focus."
  focus_is CloseDialogCancel || fail "the focus is not on Cancel when the dialog opens: $(side focused)"
  key space
  gone CloseDialog 10 || fail "Space on the first focus (Cancel) did not close the dialog"
  kill -0 "$wpid" || fail "the window ended on Cancel by Space"
  close_window
  see CloseDialog 20 || fail "no close dialog the second time; shown: $(side texts)"
  focus_is CloseDialogCancel || fail "the focus is not on Cancel when the dialog opens again: $(side focused)"
  key Tab
  focus_is CloseDialogExit || fail "Tab did not move the focus to Exit: $(side focused)"
  key Tab
  focus_is CloseDialogCancel || fail "a second Tab did not bring the focus back to Cancel: $(side focused)"
  key Tab
  focus_is CloseDialogExit || fail "a third Tab did not move the focus to Exit: $(side focused)"
  shot close-focus-exit "The same dialog after three presses of Tab: Exit tinted, it has the keyboard focus."
  key space
  st=$(window_ended "$wpid") || fail "Space on Exit did not end the window"
  [ "$st" = 0 ] || fail "Exit by Space: status $st"
else
  # The first window goes; the service stays (--keep).
  kill "$wpid"
  window_ended "$wpid" >/dev/null || fail "the window's end was not reported"
fi

# ---- close during the splash: the UI ends at once, status 0 ----
new_window
see SplashPage 30 || fail "no start-up screen in the second window; shown: $(side texts)"
mark=$(lines)
"$py" "$src/tools/edgerun/wm_close.py" "$wid" || fail "wm_close.py"
st=$(window_ended "$wpid") || fail "closing during the start-up did not end the window"
[ "$st" = 0 ] || fail "closing during the start-up: status $st"
side shown HomePageNewUIV2 && fail "the home screen opened before the close ended the window"

# ---- without the token's group: the init-fail dialog names the token ----
new_window --without-group
see InitFailDialog 120 || fail "no init-fail dialog without the token's group; shown: $(side texts)"
line=$(side text tokenLine) || fail "the dialog has no token line; shown: $(side texts)"
for want in "$data/conf/cmd.token" "Permission denied" "group corvanta" "Add your user to the group"; do
  grep -qF "$want" <<<"$line" || fail "the token line lacks \"$want\": $line"
done
shot init-fail "Over the start-up screen a dialog \"Talvo\": the app could not be initialised, and a line naming $data/conf/cmd.token, Permission denied, the group corvanta and what to do; one button Close."
click closeButton
st=$(window_ended "$wpid") || fail "Close did not end the window"
[ "$st" = 0 ] || fail "Close: status $st"

# ---- recovery: the service ended under a window, by a crash or by its reset;
# its manager starts it again and the window comes back by the status alone ----
# recover NAME: the new service process, "servicesIsReady" false then true in
# the terminal's status, the window's statuses going on, and START
# usable again: a START brings "Connected", a STOP "Not Connected".
recover() {
  local name=$1 old=$2 pid= line seen_false=0 applied
  for _ in $(seq 1 60); do
    pid=$(talue_pid)
    [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$pid" != "$old" ] && break
    sleep 1
  done
  [ -n "$pid" ] && [ "$pid" != "$old" ] || fail "$name: the manager did not start the service again"
  applied=$(ui_statuses)
  for _ in $(seq 1 90); do
    line=$(status_lines | grep '^edgerun: status ')
    grep -q '"servicesIsReady":false' <<<"$line" && seen_false=1
    grep -q '"servicesIsReady":true' <<<"$line" && break
    sleep 2
  done
  grep -q '"servicesIsReady":true' <<<"$line" || fail "$name: the restarted service never became ready: $line"
  [ $seen_false = 1 ] || fail "$name: the restarted service never reported \"servicesIsReady\" false"
  for _ in $(seq 1 60); do [ "$(ui_statuses)" -gt "$applied" ] && break; sleep 0.5; done
  [ "$(ui_statuses)" -gt "$applied" ] || fail "$name: the window applies no status from the restarted service"
  text_is ConnectingButtonLabel START 30 || fail "$name: no START after the restart; shown: $(side texts)"
  gone StartupOverlay 30 || fail "$name: the start-up overlay is over the window; shown: $(side texts)"
  shot "$name-restarted" "After the service's $name and its start by its manager: the window shows START and \"Not Connected\" from the new service's status."
  click ConnectingButton
  text_is ConnectingButtonLabel STOP 120 || fail "$name: no STOP after START; shown: $(side texts)"
  text_is ConnectionStateLine Connected 10 || fail "$name: state line: $(side text ConnectionStateLine)"
  shot "$name-connected" "After the $name: START pressed again, STOP and \"Connected\"."
  [ "$(status_state)" = SessionConnected ] || fail "$name: the service is not connected"
  click ConnectingButton
  text_is ConnectingButtonLabel START 120 || fail "$name: STOP did not bring START back; shown: $(side texts)"
}
if [ $have_home = 1 ]; then
  new_window
  see HomePageNewUIV2 120 || fail "no home screen for the recovery; shown: $(side texts)"
  # The service is ready: the new window's start-up check connects; STOP.
  self_connected "recovery"
  stopped_by_press "recovery"
  # The service killed (a crash) while no session is up. (Killed while
  # connected, the restarted service cannot connect yet: its ports stay held
  # by the IKE daemon it started, which inherited its sockets.)
  old=$(talue_pid)
  [ -n "$old" ] && [ "$old" != 0 ] || fail "no service process id"
  kill -9 "$old"
  recover kill "$old"
  # ResetService, as the settings screen sends it: the service ends and its
  # manager starts it again, sending the window no event.
  old=$(talue_pid)
  term reset
  wait_for '^edgerun: .*ResetService\|^edgerun: {' 30 "$mark" || fail "no answer to ResetService"
  recover reset "$old"
  close_window
  see CloseDialog 20 || fail "no close dialog after the recovery; shown: $(side texts)"
  click CloseDialogExit
  st=$(window_ended "$wpid") || fail "Exit did not end the window"
  [ "$st" = 0 ] || fail "Exit: status $st"
fi

stop_run

# ---- the start at scale 1.5 ----
export QT_SCALE_FACTOR=1.5
start_run
find_window
wpid=$(sed -n 's/^edgerun: window started (pid \([0-9]*\).*/\1/p' "$out" | tail -n 1)
geo=$(xwininfo -id "$wid" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
[ "$geo" = 630x960 ] || fail "the window at scale 1.5 is $geo"
see SplashPage 30 || fail "no start-up screen at scale 1.5; shown: $(side texts)"
shot splash-scale-1.5 "The start-up screen at scale 1.5 (630x960): the logo sharp, not a blown-up small picture."
see HomePageNewUIV2 120 || fail "no home screen at scale 1.5; shown: $(side texts)"
shot home-scale-1.5 "The home screen at scale 1.5, its text and edges sharp."
if [ $have_home = 1 ]; then
  # The whole road at scale 1.5, clicks at the sidecar's places times the
  # scale, after the start-up check's own connect has been stopped.
  self_connected "scale 1.5"
  stopped_by_press "scale 1.5"
  click ConnectingButton
  text_is ConnectingButtonLabel Starting 20 || fail "START did not turn to Starting at scale 1.5; shown: $(side texts)"
  shot starting-scale-1.5 "At scale 1.5: the button says \"Starting\", the logo, the power icon and the ring sharp."
  text_is ConnectingButtonLabel STOP 120 || fail "no STOP at scale 1.5; shown: $(side texts)"
  text_is ConnectionStateLine Connected 10 || fail "state line at scale 1.5: $(side text ConnectionStateLine)"
  shot connected-scale-1.5 "At scale 1.5: STOP and \"Connected\", the duration in the info box."
  [ "$(status_state)" = SessionConnected ] || fail "the service is not connected (scale 1.5)"
  click ConnectingButton
  text_is ConnectingButtonLabel START 120 || fail "STOP did not bring START back at scale 1.5; shown: $(side texts)"
  text_is ConnectionStateLine "Not Connected" 10 || fail "state line after STOP at scale 1.5: $(side text ConnectionStateLine)"
  shot stopped-scale-1.5 "At scale 1.5: START and \"Not Connected\" again."
  close_window
  see CloseDialog 20 || fail "no close dialog at scale 1.5; shown: $(side texts)"
  shot close-scale-1.5 "At scale 1.5: the dialog \"Are you sure?\" with Cancel and Exit, its text sharp."
  click CloseDialogExit
  st=$(window_ended "$wpid") || fail "Exit did not end the window at scale 1.5"
  [ "$st" = 0 ] || fail "Exit at scale 1.5: status $st"
fi
stop_run
unset QT_SCALE_FACTOR
echo "ok: the drive ran $n_shot steps; pictures in $pictures"

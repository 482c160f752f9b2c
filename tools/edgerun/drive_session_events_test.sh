#!/usr/bin/env bash
# The home screen of the real window when the network ends or refuses the
# session (tools/edgerun/drive_lib.sh; pictures under
# BUILD_DIR/screenshots/e2e-ui-session-events). One world per simulator
# scenario, since the scenario is the world's:
#   nw-release:once  the session is released: its message, "Stopping", then
#                the service's own reconnect shows "Connected" again (the
#                network releases only the first session: the window learns
#                of the reconnect from its periodic statuses, which could
#                miss a session that the network released a few seconds on);
#   nw-dereg:3   the network deregisters with cause 3: code 414, the
#                credentials message, then the short sign-out to the
#                sign-in screen;
#                the network's deregistration comes 8 s after its accept,
#                so the window shows "Connected" first (the release's event
#                comes once the service has deregistered, seconds later);
#   reg-reject:7 and auth-reject: the registration is refused, the code's
#                message in the snack bar and START again.
# DRIVE_ROWS="nw-release:once auth-reject" runs only those rows.
# Usage: drive_session_events_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=${1:?source dir}
build=${2:?build dir}
DRIVE_NAME=e2e-ui-session-events
# shellcheck source=drive_lib.sh
source "$src/tools/edgerun/drive_lib.sh"

rows=${DRIVE_ROWS:-nw-release:once nw-dereg:3 reg-reject:7 auth-reject}

# home_for SCENARIO [MORE]: a world with that scenario (and MORE of the
# simulator's options), its window on the home screen with the service
# ready; the screen's start-up check connects by itself once it reads the
# service ready, at the same tick that lifts the start-up overlay.
home_for() {
  local from
  from=$(lines)
  rm -f "$sidecar" # the last world's window is gone
  start_run --scenario "register-eaptls $1${2:+ $2}"
  find_window
  wpid=$(sed -n 's/^edgerun: window started (pid \([0-9]*\).*/\1/p' "$out" | tail -n 1)
  see HomePageNewUIV2 120 || fail "$1: no home screen; shown: $(side texts)"
  wait_for '^edgerun: service ready' 180 "$from" || fail "$1: the service never became ready"
  gone StartupOverlay 60 || fail "$1: the start-up overlay stays; shown: $(side texts)"
}
# connected NAME: the start-up check's connect, then STOP and "Connected".
connected() {
  text_is ConnectingButtonLabel STOP 120 || fail "$1: no STOP after the start-up check's connect; shown: $(side texts)"
  text_is ConnectionStateLine Connected 10 || fail "$1: state line: $(side text ConnectionStateLine)"
}
# snack NAME TEXT SECONDS: the snack bar shows TEXT.
snack() { text_is SnackBarText "$2" "$3" || fail "$1: no snack bar \"$2\"; shown: $(side texts)"; }
ui_log() { cat "$root"/ui/log/* 2>/dev/null; }

for row in $rows; do
  case "$row" in
    nw-release:once)
      home_for "$row"
      connected "$row"
      shot nw-release-connected "Connected before the network's release: STOP, \"Connected\", the duration counting."
      snack "$row" "Please check your internet and try again." 180
      shot nw-release-released "The network released the session: the snack bar \"Please check your internet and try again.\" at the bottom; the button stops (\"Stopping\", then START)."
      # The service reconnects by itself; the window learns it from the statuses.
      text_is ConnectingButtonLabel STOP 180 || fail "$row: no reconnect; shown: $(side texts)"
      text_is ConnectionStateLine Connected 10 || fail "$row: state line after the reconnect: $(side text ConnectionStateLine)"
      shot nw-release-reconnected "The service's own reconnect: STOP and \"Connected\" again, nothing pressed."
      ;;
    nw-dereg:3)
      # The deregistration's event reaches the window at once: sent right
      # after the accept, a loaded machine's window can be past "Connected"
      # before a look at it.
      home_for "$row" delay:dereg-req:8000
      connected "$row"
      shot nw-dereg-connected "Connected before the network deregisters the device."
      snack "$row" "Please check your credentials and try to login again" 180
      shot nw-dereg-414 "Deregistered with cause 3 (code 414): the snack bar \"Please check your credentials and try to login again\"; the button stops."
      ui_log | grep -q 'home_page.onDataSessionReleased Logging out user.' || fail "$row: the UI did not take the sign-out road"
      # The short sign-out follows 5 s later and hands the window back to the
      # sign-in screen; the service signed the user out and stays disconnected.
      sleep 6
      [ "$(status_state)" = SessionDisconnected ] || fail "$row: the service is not disconnected"
      see LoginPage 60 || fail "$row: no sign-in screen after the sign-out; shown: $(side texts)"
      [ "$(status_state)" = SessionDisconnected ] || fail "$row: the service connected again"
      shot nw-dereg-after "After the deregistration and the short sign-out: the sign-in screen; the service stays disconnected (no reconnect)."
      ;;
    reg-reject:* | auth-reject)
      name=${row%%:*}
      home_for "$row"
      text_is ConnectingButtonLabel Starting 20 || fail "$row: the start-up check's connect did not show Starting; shown: $(side texts)"
      shot "$name-starting" "The start-up check connects by itself: \"Starting\" while the device registers."
      snack "$row" "Please try again." 120
      shot "$name-message" "The network refused the $( [ "$name" = reg-reject ] && echo registration || echo authentication) (code $( [ "$name" = reg-reject ] && echo 401 || echo 402)): the snack bar \"Please try again.\"; the button stops."
      [ "$(ui_log | grep -c 'home_page.onConnectFailed Error code :')" -ge 1 ] ||
        fail "$row: the UI logged no failed connect"
      text_is ConnectingButtonLabel START 30 || fail "$row: no START after the refusal; shown: $(side texts)"
      shot "$name-start" "After the refusal: START again and \"Not Connected\"; no session."
      ;;
    *) fail "unknown row $row" ;;
  esac
  stop_run
done
echo "ok: the drive ran $n_shot steps; pictures in $pictures"

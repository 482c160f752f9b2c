#!/usr/bin/env bash
# The home screen's side menu on the real window in the simulator's world
# (tools/edgerun/drive_lib.sh; pictures under BUILD_DIR/screenshots/e2e-ui-menu),
# signed in and connected by the screen's start-up check: the menu with the
# user's name and workspace; closing while connected asks with the bold
# warning, and "Exit" ends the window with status 0 while the tunnel stays;
# "Version" opens the release notes; "Logout" while connected shows
# "Logout in-progress..." for its 15 s, the service takes the Logout (its
# status then names no user) and the sign-in screen comes back. One world.
# Usage: drive_menu_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=${1:?source dir}
build=${2:?build dir}
DRIVE_NAME=e2e-ui-menu
# shellcheck source=drive_lib.sh
source "$src/tools/edgerun/drive_lib.sh"

# open_menu: the menu button; the drawer slides in over the scrim.
open_menu() {
  click MenuButton
  see SideMenu 10 || fail "the menu button opened no menu; shown: $(side texts)"
  see MenuRowLogout 10 || fail "no Logout row; shown: $(side texts)"
  sleep 0.5 # the slide (300 ms) ends
}
# home_connected WHAT: a window on the home screen, connected.
home_connected() {
  see HomePageNewUIV2 120 || fail "$1: no home screen; shown: $(side texts)"
  gone StartupOverlay 120 || fail "$1: the start-up overlay stays; shown: $(side texts)"
  text_is ConnectingButtonLabel STOP 120 || fail "$1: not connected; shown: $(side texts)"
  text_is ConnectionStateLine Connected 10 || fail "$1: state line: $(side text ConnectionStateLine)"
}
# status_line: the service's status as the terminal prints it.
status_line() { status_lines | grep '^edgerun: status '; }

start_run
find_window
wpid=$(sed -n 's/^edgerun: window started (pid \([0-9]*\).*/\1/p' "$out" | tail -n 1)
[ -n "$wpid" ] || fail "no window pid"
see HomePageNewUIV2 120 || fail "no home screen after the start-up; shown: $(side texts)"
wait_for '^edgerun: service ready' 180 || fail "the service never became ready"
self_connected "start-up"
[ "$(status_state)" = SessionConnected ] || fail "the service is not connected after the start-up check"

# ---- the menu: the user's name and workspace, the rows ----
open_menu
text_is MenuUserName edgeuser 5 || fail "the menu's name line: $(side text MenuUserName)"
text_is MenuWorkspace "workspace: edge" 5 || fail "the menu's workspace line: $(side text MenuWorkspace)"
for row in Logout Settings Version; do
  text_is "MenuRow$row" "$row" 5 || fail "no row $row; shown: $(side texts)"
done
shot menu "The side menu over the dimmed home screen: the header with \"edgeuser\" and \"workspace: edge\", then the rows Logout, Settings, Version (and the link rows the configuration gives)."
# Escape closes the menu, and so does a tap on the scrim beside the drawer.
key Escape
gone SideMenu 10 || fail "Escape did not close the menu; shown: $(side texts)"
open_menu
xdotool mousemove --window "$wid" 370 320 click 1
gone SideMenu 10 || fail "a tap on the scrim did not close the menu; shown: $(side texts)"

# ---- close while connected: the bold warning; Exit ends the window, the tunnel stays ----
close_window
see CloseDialog 20 || fail "no close dialog; shown: $(side texts)"
side shown CloseDialogWarning || fail "no warning about the open connection; shown: $(side texts)"
shot close-connected "Over the home screen the dialog \"Are you sure?\" with the bold warning that the VPN stays connected; Cancel and Exit."
click CloseDialogExit
st=$(window_ended "$wpid") || fail "Exit did not end the window"
wid=
[ "$st" = 0 ] || fail "Exit: status $st"
[ "$(status_state)" = SessionConnected ] || fail "the session ended with the window"
dns_route | grep -q 'dev talvo' || fail "the tunnel's route went with the window: $(dns_route)"

# ---- Version: the release notes ----
new_window
home_connected "after Exit"
open_menu
click MenuRowVersion
see ReleasesPage 20 || fail "Version opened no release notes; shown: $(side texts)"
gone SideMenu 10 || fail "the menu stays over the release notes"
see ReleasesNotes 20 || fail "the release notes show no text; shown: $(side texts)"
shot release-notes "The release notes: the version as the title and the notes below it, the menu closed."
# The home screen under the notes still answers the close request.
close_window
see CloseDialog 20 || fail "no close dialog over the release notes; shown: $(side texts)"
click CloseDialogExit
st=$(window_ended "$wpid") || fail "Exit over the release notes did not end the window"
wid=
[ "$st" = 0 ] || fail "close on the release notes: status $st"
[ "$(status_state)" = SessionConnected ] || fail "the session ended with the window on the release notes"

# ---- Logout while connected: 15 s of "Logout in-progress...", then the sign-in screen ----
new_window
home_connected "before the sign-out"
open_menu
click MenuRowLogout
see LogoutOverlay 10 || fail "Logout showed no overlay; shown: $(side texts)"
tapped=$(date +%s)
shot logout-in-progress "The home screen under \"Logout in-progress...\" with its spinner, the menu closed."
# The service takes the Logout: the session ends and its status names no user.
signed_out=0
for _ in $(seq 1 10); do
  line=$(status_line)
  grep -q '"State":"SessionDisconnected"' <<<"$line" && grep -q '"supi":""' <<<"$line" && { signed_out=1; break; }
  sleep 1
done
[ $signed_out = 1 ] || fail "the service did not take the Logout: $line"
left=$((tapped + 10 - $(date +%s)))
[ $left -gt 0 ] && sleep $left
side shown LogoutOverlay || fail "the overlay went before 15 s; shown: $(side texts)"
side shown LoginPage && fail "the sign-in screen came before 15 s"
see LoginPage 60 || fail "no sign-in screen after the sign-out; shown: $(side texts)"
gone HomePageNewUIV2 10 || fail "the home screen stays under the sign-in screen"
see workspaceField 60 || fail "no workspace field on the sign-in screen; shown: $(side texts)"
shot signed-out "The sign-in screen after the sign-out: the logo and the card with the workspace field."
grep -q '"auto_login":false' <(tr -d ' ' <"$root/ui/shared_preferences.json") ||
  fail "auto_login is not false after the sign-out: $(cat "$root/ui/shared_preferences.json")"
close_window
see LoginCloseDialog 20 || fail "no exit question on the sign-in screen; shown: $(side texts)"
click LoginCloseDialogExit
st=$(window_ended "$wpid") || fail "Exit on the sign-in screen did not end the window"
wid=
[ "$st" = 0 ] || fail "Exit on the sign-in screen: status $st"

stop_run
echo "ok: the drive ran $n_shot steps; pictures in $pictures"

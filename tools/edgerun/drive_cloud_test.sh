#!/usr/bin/env bash
# The real window against the world's cloud (tools/edgerun/drive_lib.sh; the
# pictures under BUILD_DIR/screenshots/e2e-ui-cloud): the first start reads
# the cloud's configuration without an alert; the service's requested log
# upload reaches the cloud's upload endpoint with the three logs; a newer app
# version offered by the cloud brings the update dialog, and "Skip" goes on to
# the home screen; with the cloud stopped and no cache the alert "Error!"
# shows, and its "Exit App" ends the window with status 0 while the service
# keeps running. One world for all of it.
# Usage: drive_cloud_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=${1:?source dir}
build=${2:?build dir}
DRIVE_NAME=e2e-ui-cloud
# shellcheck source=drive_lib.sh
source "$src/tools/edgerun/drive_lib.sh"

# The home screen uploads the logs the service asks for once its status
# handling does (otherwise that row is left out).
have_upload=0
grep -qs 'home_page:2094' "$src"/ui/pages/*.cpp && have_upload=1

# end_window: the close request, then "Exit" of the close dialog; the window
# ends with status 0.
end_window() {
  close_window
  see CloseDialog 20 || fail "no close dialog; shown: $(side texts)"
  click CloseDialogExit
  local st
  st=$(window_ended "$wpid") || fail "Exit did not end the window"
  wid=
  [ "$st" = 0 ] || fail "Exit: status $st"
}
# ui_log_has TEXT: the window's UI log holds TEXT.
ui_log_has() { cat "$root"/ui/log/*.log 2>/dev/null | grep -qF "$1"; }

if [ $have_upload = 1 ]; then start_run --upload-due; else start_run; fi
find_window
wpid=$(sed -n 's/^edgerun: window started (pid \([0-9]*\).*/\1/p' "$out" | tail -n 1)
[ -n "$wpid" ] || fail "no window pid"

# ---- first start, no cache: the cloud's document is read, no alert ----
see SplashPage 30 || fail "no start-up screen; shown: $(side texts)"
see HomePageNewUIV2 120 || fail "no home screen after the start-up; shown: $(side texts)"
# The parse's last step caches the document's text in the preferences.
cached() {
  "$py" -c 'import json,sys; print(json.load(open(sys.argv[1])).get("global_config_cache_v1", ""))' \
    "$root/ui/shared_preferences.json" 2>/dev/null | grep -q app_version
}
for _ in $(seq 1 120); do cached && break; sleep 0.5; done
cached || fail "the cloud's document was not cached: $(cat "$root/ui/shared_preferences.json")"
gone StartupOverlay 120 || fail "the start-up overlay stays; shown: $(side texts)"
side shown ConfigErrorAlert && fail "the error alert shows on a first start with the cloud up"
side shown UpdateDialog && fail "an update is offered although the cloud offers the window's own version"
# The start-up check read the service ready at the tick that lifted the
# overlay, and connected.
self_connected "first start"
shot first-start "The home screen of edgeuser@edge.corvanta.cloud after a first start with no cached configuration, connected by itself: no \"Error!\" alert and no update dialog over it."
# The later windows start with the service disconnected, as this one did.
stopped_by_press "first start"

# ---- the service asks for a log upload; it reaches the cloud ----
if [ $have_upload = 1 ]; then
  got=0
  for _ in $(seq 1 60); do
    term uploads
    wait_for '^edgerun: uploads [0-9]' 20 "$mark" || fail "no answer to uploads"
    [ "$(tail -n +$((mark + 1)) "$out" | sed -n 's/^edgerun: uploads \([0-9]*\)$/\1/p' | head -n 1)" -ge 1 ] &&
      { got=1; break; }
    sleep 1
  done
  [ $got = 1 ] || fail "no log upload reached the cloud's /diag/upload"
  parts=$(tail -n +$((mark + 1)) "$out" | grep '^edgerun: upload 1 ')
  grep -q 'Content-ID userInfo$' <<<"$parts" || fail "the upload lacks Content-ID userInfo: $parts"
  [ "$(grep -c ' part ' <<<"$parts")" = 2 ] || fail "the upload does not hold two parts: $parts"
  first=$(grep ' part ' <<<"$parts" | head -n 1 | awk '{print $6}')
  [ "$first" = userInfo.json ] || fail "the first part is not userInfo.json: $parts"
  zip=$(grep ' part ' <<<"$parts" | sed -n 2p | awk '{print $NF}')
  [[ "$(basename "$zip")" =~ ^1-windows-[0-9]{4}(-[0-9]{2}){5}\.zip$ ]] || fail "the archive's name: $zip"
  entries=$(unzip -Z1 "$zip" | tr '\n' ' ')
  [ "$entries" = "corvantauiql.log talvo.log corvantaTrayLog.log " ] ||
    [ "$entries" = "corvantauiql.log talvo.log " ] || fail "the archive holds: $entries"
  # The service's log, read from the service's folder by the non-root window.
  unzip -p "$zip" talvo.log | head -c 4096 | cmp -s - <(head -c 4096 "$data/log/talvo.log") ||
    fail "the archive's talvo.log is not the service's log"
  ls "$root"/ui/log/windows-*.zip >/dev/null 2>&1 && fail "the archive stays in the UI's log folder: $(ls "$root/ui/log")"
  [ -f "$root/ui/log/userInfo.json" ] || fail "no userInfo.json beside the UI log"
  shot upload-sent "The home screen after the service's requested log upload reached the cloud (no dialog; the upload runs in the background)."
fi
end_window

# ---- a newer version offered: the update dialog, Skip goes on ----
term "offer 9.9.0"
wait_for '^edgerun: the cloud offers app version 9.9.0' 10 "$mark" || fail "the cloud does not offer 9.9.0"
new_window
see UpdateDialog 120 || fail "no update dialog for 9.9.0; shown: $(side texts)"
text_is UpdateDialogTitle "New Update Available" 5 || fail "the update dialog's title: $(side text UpdateDialogTitle)"
side shown UpdateDialogDownload || fail "no Download in the update dialog; shown: $(side texts)"
side shown UpdateDialogExitApp && fail "a version that is not forced offers Exit App"
shot update-dialog "Over the start-up: the dialog \"New Update Available\" with New Version 9.9.0, Release Date 2026-12-01, What's New? with two numbered lines; Download and Skip."
click UpdateDialogSkip
gone UpdateDialog 20 || fail "Skip did not close the update dialog"
see HomePageNewUIV2 120 || fail "no home screen after Skip; shown: $(side texts)"
gone StartupOverlay 120 || fail "the start-up overlay stays after Skip; shown: $(side texts)"
side shown ConfigErrorAlert && fail "the error alert shows after Skip"
grep -q '"9.9.0"' "$root/ui/shared_preferences.json" || fail "the skipped version was not stored"
shot update-skipped "The home screen after Skip: no dialog left over it."
self_connected "after Skip"
stopped_by_press "after Skip"
end_window

# ---- the cloud stopped, no cache: the alert; Exit App ends only the window ----
term cloud-stop
wait_for '^edgerun: the cloud stopped' 30 "$mark" || fail "the cloud did not stop"
service=$(talue_pid)
[ -n "$service" ] && [ "$service" != 0 ] || fail "no service process id"
new_window
see ConfigErrorAlert 180 || fail "no error alert with the cloud stopped; shown: $(side texts)"
text_is ConfigErrorAlertTitle "Error!" 5 || fail "the alert's title: $(side text ConfigErrorAlertTitle)"
text_is ConfigErrorAlertText "Unable to reach server,Please check your internet connectivity" 5 ||
  fail "the alert's text: $(side text ConfigErrorAlertText)"
shot config-error "The alert \"Error!\" with \"Unable to reach server,Please check your internet connectivity\" and the one button Exit App."
click ConfigErrorAlertExitApp
st=$(window_ended "$wpid") || fail "Exit App did not end the window"
wid= # no picture of a window that is gone
[ "$st" = 0 ] || fail "Exit App: status $st"
[ "$(talue_pid)" = "$service" ] || fail "the service did not keep running when the window ended"
ui_log_has "Global Cache found NUll in exception" || fail "the UI log lacks the failed fetch's line"

stop_run
echo "ok: the drive ran $n_shot steps; pictures in $pictures"

#!/usr/bin/env bash
# The settings screen on the real window against the real service
# (tools/edgerun/drive_lib.sh; pictures under BUILD_DIR/screenshots/e2e-ui-settings).
# First world, no TPM: the menu opens "Settings"; "Enable Debug Logs" on
# reaches talue as LogConfig with level 6; "Upload" sends the logs to the
# cloud's upload endpoint; "Reset Service" shows the wait dialog while talue
# ends with status 1 and its manager starts it again, and the home screen
# recovers by the status alone (START connects). With the test options
# stored, the window again: "Include IPs" -> "Open", an entry typed while
# connected becomes a route through the data adapter in the ue namespace and
# goes with its bin; "Enable HRT" -> "Update" is refused for want of a TPM and
# the switch goes back off. Second world (swtpm as the service's TPM, when
# swtpm is installed): "Update" switches HRT on and, in a window started
# again, off; each closes the screen and signs out.
# Usage: drive_settings_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=${1:?source dir}
build=${2:?build dir}
DRIVE_NAME=e2e-ui-settings
# shellcheck source=drive_lib.sh
source "$src/tools/edgerun/drive_lib.sh"

prefs() { echo "$root/ui/shared_preferences.json"; }
# pref KEY: a stored preference as JSON ("null" when absent).
pref() { "$py" -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])).get(sys.argv[2])))' "$(prefs)" "$1"; }
# set_pref KEY JSON: stores KEY while no window runs (the file keeps its owner).
set_pref() {
  "$py" - "$(prefs)" "$1" "$2" <<'EOF' || fail "could not store $2 under $1"
import json, sys
path, key, value = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
with open(path) as f:
    doc = json.load(f)
doc[key] = value
with open(path, "r+") as f:
    f.seek(0)
    json.dump(doc, f)
    f.truncate()
EOF
}
# end_window: the close request, then "Exit" of the close dialog (the home
# screen's or the sign-in screen's).
end_window() {
  close_window
  local d=
  for _ in $(seq 1 100); do
    side shown CloseDialog && { d=CloseDialog; break; }
    side shown LoginCloseDialog && { d=LoginCloseDialog; break; }
    sleep 0.2
  done
  [ -n "$d" ] || fail "no close dialog; shown: $(side texts)"
  click ${d}Exit
  local st
  st=$(window_ended "$wpid") || fail "Exit did not end the window"
  wid=
  [ "$st" = 0 ] || fail "Exit: status $st"
}
# home_ready: the home screen without its start-up overlay.
home_ready() {
  see HomePageNewUIV2 180 || fail "no home screen; shown: $(side texts)"
  gone StartupOverlay 120 || fail "the start-up overlay stays; shown: $(side texts)"
}
# open_settings: the menu, then its "Settings".
open_settings() {
  click MenuButton
  see MenuRowSettings 20 || fail "the menu did not open; shown: $(side texts)"
  # The menu slides in from the left: the row is clicked once it stands still.
  local at prev=
  for _ in $(seq 1 50); do
    at=$(side centre MenuRowSettings)
    [ -n "$at" ] && [ "$at" = "$prev" ] && [ "${at%% *}" -gt 0 ] && break
    prev=$at
    sleep 0.2
  done
  click MenuRowSettings
  see SettingsPage 20 || fail "no settings screen; shown: $(side texts)"
  text_is AppBarTitle Settings 10 || fail "the settings screen's title: $(side text AppBarTitle)"
  gone SideMenu 10 || fail "the menu stays over the settings screen"
}
# reach NAME: scrolls the settings body until NAME lies inside the window.
reach() {
  local height y
  height=$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p')
  for _ in $(seq 1 20); do
    y=$(side centre "$1" | awk '{print $2}')
    [ -n "$y" ] || fail "no element $1 shown; shown: $(side texts)"
    # Below the top bar and above the window's bottom; the wheel's button 5
    # scrolls down, 4 up.
    [ "$y" -gt 80 ] && [ "$y" -lt $((height - 20)) ] && return 0
    xdotool mousemove --window "$wid" 200 $((height / 2)) click --repeat 3 $([ "$y" -gt 80 ] && echo 5 || echo 4)
    sleep 0.3
  done
  fail "$1 never scrolled into the window; shown: $(side texts)"
}
# toast_is TEXT SECONDS: a toast says TEXT (its lines joined by spaces). A
# toast lasts 2 s, so the sidecar is read by grep and sed, without a python
# start per look.
toast_is() {
  local end=$((SECONDS + $2))
  while [ $SECONDS -le $end ]; do
    [ "$(grep -A4 '"objectName": "ToastText"' "$sidecar" 2>/dev/null |
      sed -n 's/^ *"text": "\(.*\)",\{0,1\}$/\1/p' | head -n 1 |
      sed 's/\\n/ /g; s/\xe2\x80\xa8/ /g; s/\\u2028/ /g; s/  */ /g')" = "$1" ] && return 0
    # A toast whose lines the sidecar breaks otherwise: the screen's own line
    # for the notice it shows, while a toast is up.
    grep -q '"objectName": "ToastText"' "$sidecar" 2>/dev/null &&
      tail -n +$((toast_from + 1)) "$out" | grep -qE "^\[DEBUG\] show(Test|Upload)Message = $1\$" && return 0
    sleep 0.05
  done
  return 1
}
# quick_shot STEP TEXT CHECK...: a picture at once (no wait for a paint), for
# what lasts only a moment; kept (with its INDEX line) only when CHECK still
# passes after it was taken.
quick_shot() {
  local name step=$1 text=$2
  shift 2
  name=$(printf '%02d-%s.png' $((n_shot + 1)) "$step")
  # xwd's raw dump is quick; the PNG is made from it afterwards.
  xwd -silent -id "$wid" -out "$work/quick.xwd" || fail "no picture of step $step"
  if "$@"; then
    convert "$work/quick.xwd" "$shots/$name" || fail "no PNG of step $step"
    n_shot=$((n_shot + 1))
    echo "$name: $text" >>"$shots/INDEX.txt"
    return 0
  fi
  return 1
}
# ring_shown: the upload's ring is shown.
ring_shown() { grep -A1 '"objectName": "UploadRing"' "$sidecar" 2>/dev/null | grep -q '"shown": true'; }
talue_log() { cat "$data"/log/talvo*.log 2>/dev/null; }
# count_uploads: sets n_uploads to the log uploads the world's cloud has
# received (and mark to where its answer starts).
count_uploads() {
  term uploads
  wait_for '^edgerun: uploads [0-9]' 20 "$mark" || fail "no answer to uploads"
  n_uploads=$(tail -n +$((mark + 1)) "$out" | sed -n 's/^edgerun: uploads \([0-9]*\)$/\1/p' | head -n 1)
}
# count_restarts: sets n_restarts to the manager's restarts of the service
# so far (and mark to where its answer starts).
count_restarts() {
  term restarts
  wait_for '^edgerun: restarts [0-9]' 20 "$mark" || fail "no answer to restarts"
  n_restarts=$(tail -n +$((mark + 1)) "$out" | sed -n 's/^edgerun: restarts \([0-9]*\)$/\1/p' | head -n 1)
}
route_of() { ip netns exec "$ue" ip -4 route show "$1" 2>&1; }

# ================= the world without a TPM =================
start_run
find_window
wpid=$(sed -n 's/^edgerun: window started (pid \([0-9]*\).*/\1/p' "$out" | tail -n 1)
[ -n "$wpid" ] || fail "no window pid"
home_ready
wait_for '^edgerun: service ready' 180 || fail "the service never became ready"
# The start-up check connects by itself; the settings rows begin disconnected.
self_connected "start-up"
stopped_by_press "start-up"

# ---- the menu's "Settings" ----
open_settings
text_is SettingsSwitchKnob_debug_logs_enabled off 10 || fail "\"Enable Debug Logs\" does not start off"
side shown SettingsTestOptions && fail "the test options show without \"test_options\" stored"
shot settings "The settings screen under the top bar \"Settings\" with its back arrow: Logs (Enable Debug Logs off, Upload Logs with Upload), Service (Reset Service with Reset), Advanced Features (Enable HRT off); nothing below."

# ---- "Enable Debug Logs" on: LogConfig with level 6 reaches talue ----
click SettingsSwitchKnob_debug_logs_enabled
text_is SettingsSwitchKnob_debug_logs_enabled on 10 || fail "the debug switch did not turn on"
# talue applies the level and keeps it in its record ("loglevel"). Its log
# quotes the request only when it already logs at info: the window's start set
# talue's level to 2, so the record is what shows the request arrived.
record_level() {
  "$py" -c 'import json,sys; print(json.load(open(sys.argv[1])).get("loglevel"))' \
    "$data/conf/talclient.conf" 2>/dev/null
}
for _ in $(seq 1 50); do [ "$(record_level)" = 6 ] && break; sleep 0.2; done
[ "$(record_level)" = 6 ] ||
  fail "talue's record holds loglevel $(record_level), not 6; its log: $(talue_log | grep LogConfig | tail -n 3)"
[ "$(pref log_level)" = 6 ] || fail "\"log_level\" after the switch: $(pref log_level)"
shot debug-on "\"Enable Debug Logs\" switched on (the switch in the accent colour); talue received LogConfig with loglevel 6."

# ---- "Upload": the ring, the notice, the parts at the cloud ----
count_uploads
before=$n_uploads
# The cloud holds its answer 4 s, so the ring stays long enough for a picture.
term "upload-delay 4000"
wait_for '^edgerun: the cloud answers log uploads after 4000 ms' 10 "$mark" || fail "no upload-delay"
toast_from=$(lines)
click SettingsUploadButton
end=$((SECONDS + 20))
until ring_shown || [ $SECONDS -gt $end ]; do sleep 0.05; done
ring_shown || fail "no ring after Upload; shown: $(side texts)"
side shown SettingsUploadButton && fail "the Upload button shows beside the ring"
shot upload-ring "The Upload Logs row with the progress ring in place of Upload (its share, 100.0 once the logs are sent, in the centre) while the cloud holds its answer."
# The notice lasts 2 s: its picture is taken at once.
toast_is "File uploaded successfully." 60 || fail "no \"File uploaded successfully.\"; shown: $(side texts)"
quick_shot uploaded "The notice \"File uploaded successfully.\" at the bottom; the Upload button back in its row." \
  toast_is "File uploaded successfully." 0 || echo "note: the notice ended before its picture"
term "upload-delay 0"
side shown SettingsUploadButton || fail "the Upload button is not back after the upload"
count_uploads
after=$n_uploads
[ "$after" -gt "$before" ] || fail "no upload reached the cloud's /diag/upload ($before before, $after after)"
parts=$(tail -n +$((mark + 1)) "$out" | grep "^edgerun: upload $after part ")
[ "$(wc -l <<<"$parts")" = 2 ] || fail "the settings' upload does not hold two parts: $parts"
grep -q ' userInfo.json ' <<<"$parts" || fail "the upload lacks userInfo.json: $parts"
grep -q '\.zip ' <<<"$parts" || fail "the upload lacks the archive: $parts"

# ---- "Reset Service": the wait, talue ends with 1 and starts again ----
old=$(talue_pid)
[ -n "$old" ] && [ "$old" != 0 ] || fail "no service process id"
count_restarts
restarts=$n_restarts
click SettingsResetButton
see ResetWaitDialog 10 || fail "no wait dialog after Reset; shown: $(side texts)"
text_is ResetWaitText "Resetting the service please wait" 5 || fail "the wait dialog's text: $(side text ResetWaitText)"
first=$(side text ResetWaitCountdown)
[[ "$first" =~ ^0[01]:[0-9]{2}$ ]] || fail "the count-down shows \"$first\""
shot reset-wait "Over the settings screen the wait dialog: the timer icon, the count-down near 01:00 and \"Resetting the service please wait\"."
for _ in $(seq 1 20); do [ "$(side text ResetWaitCountdown)" != "$first" ] && break; sleep 0.5; done
[ "$(side text ResetWaitCountdown)" != "$first" ] || fail "the count-down stands at $first"
for _ in $(seq 1 30); do
  count_restarts
  [ "$n_restarts" -gt "$restarts" ] && break
  sleep 1
done
[ "$n_restarts" -gt "$restarts" ] || fail "the manager reported no end of the service after Reset"
tail -n +$((mark + 1)) "$out" | grep '^edgerun: manager: ' | tail -n 1 |
  grep -q 'service process ended with status 1; starting it again' ||
  fail "the service did not end with status 1: $(tail -n +$((mark + 1)) "$out" | grep '^edgerun: manager: ')"
new=
for _ in $(seq 1 30); do
  new=$(talue_pid)
  [ -n "$new" ] && [ "$new" != 0 ] && [ "$new" != "$old" ] && break
  sleep 1
done
[ -n "$new" ] && [ "$new" != 0 ] && [ "$new" != "$old" ] || fail "no new talue after Reset (was $old, now $new)"
# The dialog closes itself when the count-down ends (60 s from the cloud's
# configuration); a tap outside it does not.
gone ResetWaitDialog 75 || fail "the wait dialog stays past its count-down"
click BackButton
see HomePageNewUIV2 20 || fail "the back arrow did not bring the home screen; shown: $(side texts)"
side shown SettingsPage && fail "the settings screen stays after the back arrow"
# The home screen follows the new service by its status alone: once its
# start-up overlay lifts, START with "Not Connected" (START then connects),
# or STOP with "Connected" where the restarted service or the screen's own
# start-up check connected again.
gone StartupOverlay 150 || fail "the start-up overlay stays after the reset; shown: $(side texts)"
state=
for _ in $(seq 1 120); do
  state="$(side text ConnectingButtonLabel 2>/dev/null)/$(side text ConnectionStateLine 2>/dev/null)"
  [ "$state" = "START/Not Connected" ] || [ "$state" = STOP/Connected ] && break
  sleep 1
done
case $state in
  "START/Not Connected")
    shot reset-recovered "The home screen after the service's reset: START and \"Not Connected\", no alert."
    click ConnectingButton
    text_is ConnectingButtonLabel STOP 180 || fail "START after the reset did not connect; shown: $(side texts)"
    text_is ConnectionStateLine Connected 10 || fail "state line: $(side text ConnectionStateLine)"
    shot reset-connected "After the reset START connected again: STOP and \"Connected\"."
    ;;
  STOP/Connected)
    shot reset-recovered "The home screen after the service's reset, connected again without a press: STOP and \"Connected\", no alert."
    ;;
  *) fail "the home screen settles neither on START nor on STOP after the reset ($state); shown: $(side texts)" ;;
esac
[ "$(status_state)" = SessionConnected ] || fail "the service is not connected"

# ---- the test options stored; the window again, still connected ----
end_window
set_pref test_options true
new_window --keep-prefs
home_ready
text_is ConnectingButtonLabel STOP 120 || fail "the new window does not show the open connection; shown: $(side texts)"
open_settings
see SettingsTestOptions 10 || fail "no test options with \"test_options\" stored; shown: $(side texts)"
reach SettingsOpenButton
text_is SettingsIncludeIpsRowTitle "Include IPs" 5 || fail "no \"Include IPs\" row"
shot settings-test-options "The settings screen scrolled down: Test Options, then Split Tunnel with \"Include IPs\" and Open."

# ---- "Include IPs" -> "Open": an entry becomes a route and goes with its bin ----
entry=10.1.2.0/24
click SettingsOpenButton
see SplitTunnelPage 20 || fail "Open did not bring the split-tunnel screen; shown: $(side texts)"
see EntryField 10 || fail "no entry field; shown: $(side texts)"
side shown SplitTunnelEntry && fail "the list is not empty at the start: $(side texts)"
shot split-empty "The screen \"Include IPs\" with Refresh in the top bar, an empty list, the field \"IP:\" and Insert."
route_of "$entry" | grep -q . && fail "a route for $entry before it was added: $(route_of "$entry")"
click EntryField
focus_is EntryField || fail "the entry field did not take the focus"
xdotool type --delay 40 "$entry"
key Return
text_is SplitTunnelEntry "$entry" 30 || fail "$entry is not listed; shown: $(side texts)"
text_is EntryField "" 5 || fail "the field keeps \"$(side text EntryField)\" after the addition"
for _ in $(seq 1 50); do route_of "$entry" | grep -q 'dev talvo' && break; sleep 0.2; done
route_of "$entry" | grep -q 'dev talvo' || fail "no route for $entry through the adapter: $(route_of "$entry")"
shot split-added "The list holds 10.1.2.0/24 with its bin at the right; the field is empty again. ip route in the ue namespace shows 10.1.2.0/24 dev talvo*."
click DeleteButton
gone SplitTunnelEntry 30 || fail "$entry stays listed after its bin; shown: $(side texts)"
for _ in $(seq 1 50); do route_of "$entry" | grep -q . || break; sleep 0.2; done
route_of "$entry" | grep -q . && fail "the route for $entry stays after its bin: $(route_of "$entry")"
shot split-deleted "The list empty again after the bin; the route is gone from the ue namespace."
click BackButton
see SettingsPage 20 || fail "the back arrow did not bring the settings screen; shown: $(side texts)"

# ---- "Enable HRT" without a TPM: refused, the switch back off ----
reach EnableHrtSwitch
[ "$(side text EnableHrtSwitch)" = off ] || fail "\"Enable HRT\" does not start off"
click EnableHrtSwitch
see HrtDialogUpdate 10 || fail "no HRT dialog; shown: $(side texts)"
shot hrt-dialog "The dialog asking to switch HRT on, with Cancel and Update, over the settings screen."
toast_from=$(lines)
click HrtDialogUpdate
toast_is "Trusted Platform Module is not supported on this system" 30 ||
  fail "no TPMNotSupported toast; shown: $(side texts)"
text_is EnableHrtSwitch off 10 || fail "the HRT switch is not back off"
side shown SettingsPage || fail "the refusal closed the settings screen"
[ "$(pref hrt)" = false ] || fail "\"hrt\" after the refusal: $(pref hrt)"
shot hrt-not-supported "The toast \"Trusted Platform Module is not supported on this system\"; Enable HRT back off; the settings screen stays."
end_window
stop_run

# ================= the world with swtpm as the service's TPM =================
if [ ! -x /usr/bin/swtpm ]; then
  echo "ok: the drive ran $n_shot steps (no swtpm: HRT on and off left out); pictures in $pictures"
  exit 0
fi
# Waits look only at this world's lines (a match early in a long output
# would end the reading pipe early).
world_from=$(lines)
start_run --tpm
wait_for '^edgerun: swtpm is the service' 30 "$world_from" || fail "the world has no software TPM"
find_window
wpid=$(sed -n 's/^edgerun: window started (pid \([0-9]*\).*/\1/p' "$out" | tail -n 1)
home_ready
wait_for '^edgerun: service ready' 180 "$world_from" || fail "the service never became ready"
cp "$(prefs)" "$work/signed-in-prefs.json"
# hrt_update ON|OFF: the switch, "Update", "Success": the toast and the
# screen closing with the sign-out.
hrt_update() {
  local want=$1
  reach EnableHrtSwitch
  click EnableHrtSwitch
  see HrtDialogUpdate 10 || fail "no HRT dialog; shown: $(side texts)"
  toast_from=$(lines)
  click HrtDialogUpdate
  toast_is "HRT is ${want^}d" 60 || fail "no \"HRT is ${want^}d\"; shown: $(side texts)"
}
open_settings
hrt_update enable
shot hrt-enabled "The toast \"HRT is Enabled\" over the settings screen; Enable HRT on."
gone SettingsPage 20 || fail "the settings screen stays after HRT was switched on"
[ "$(pref hrt)" = true ] || fail "\"hrt\" after switching on: $(pref hrt)"
see LoginPage 30 || see HomePageNewUIV2 1 || fail "neither the sign-in nor the home screen after HRT on; shown: $(side texts)"
sleep 1 # the sign-in screen's slide ends
shot hrt-enabled-closed "After HRT was switched on the settings screen closed and the window signs out."
end_window
# The signed-in profile again, now with HRT on.
cp "$work/signed-in-prefs.json" "$(prefs)"
set_pref hrt true
new_window --keep-prefs
home_ready
open_settings
text_is EnableHrtSwitch on 10 || fail "\"Enable HRT\" does not show on with \"hrt\" stored"
hrt_update disable
shot hrt-disabled "The toast \"HRT is Disabled\"; Enable HRT off."
gone SettingsPage 20 || fail "the settings screen stays after HRT was switched off"
[ "$(pref hrt)" = false ] || fail "\"hrt\" after switching off: $(pref hrt)"
end_window
stop_run
echo "ok: the drive ran $n_shot steps; pictures in $pictures"

#!/usr/bin/env bash
# The home screen's server panel and world map on the real window
# (tools/edgerun/drive_lib.sh; the pictures under
# BUILD_DIR/screenshots/e2e-ui-map): the edge server's map picture lies in
# the window's own cache once the first configuration fetch has ended; the
# box names the edge server and keeps it while the idle service's statuses
# come; a click on the box opens the picker "Select your server", typing
# filters it, a pick of Edge One closes it and sends Config, which the
# service takes; START connects to the picked server, whose name the caption
# then shows; while connected a click on the box opens nothing. One world.
# Usage: drive_map_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=${1:?source dir}
build=${2:?build dir}
DRIVE_NAME=e2e-ui-map
# shellcheck source=drive_lib.sh
source "$src/tools/edgerun/drive_lib.sh"

# The world's one server (tools/e2e/harness.h).
server_addr=edge1.corvanta.test
server_title="Edge One"
pic_name=x0.262y0.111.png

# click_text NAME TEXT: a click at the centre of the shown element NAME that
# says TEXT (one of several of that name).
click_text() {
  local xy
  xy=$("$py" -c '
import json, sys
doc = json.load(open(sys.argv[1]))
r = doc.get("devicePixelRatio", 1) or 1
for e in doc.get("elements", []):
    if e.get("shown") and e.get("objectName") == sys.argv[2] and e.get("text") == sys.argv[3]:
        print(round((e["x"] + e["width"] / 2) * r), round((e["y"] + e["height"] / 2) * r))
        sys.exit(0)
sys.exit(1)
' "$sidecar" "$1" "$2") || fail "no element $1 saying \"$2\" shown; shown: $(side texts)"
  # shellcheck disable=SC2086
  xdotool mousemove --window "$wid" $xy click 1
}
# shown_texts NAME: the texts of every shown element NAME, one a line.
shown_texts() {
  "$py" -c '
import json, sys
try:
    doc = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    doc = {}
for e in doc.get("elements", []):
    if e.get("shown") and e.get("objectName") == sys.argv[2]:
        print(e.get("text", ""))
' "$sidecar" "$1"
}
ui_log() { cat "$root"/ui/log/*.log 2>/dev/null; }
# status_field KEY: the value of the text KEY in the service's status.
status_field() { status_lines | sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" | head -n 1; }

start_run
find_window
wpid=$(sed -n 's/^edgerun: window started (pid \([0-9]*\).*/\1/p' "$out" | tail -n 1)
[ -n "$wpid" ] || fail "no window pid"
see HomePageNewUIV2 120 || fail "no home screen after the start-up; shown: $(side texts)"
# The start-up check connects once it reads the service ready; STOP brings
# back the idle screen the rows below start from.
self_connected "start-up"
stopped_by_press "start-up"

# ---- the edge server's map picture, drawn by the first fetch ----
# The start-up's fetch fills the master list before it makes the pictures:
# the edge server is queued for drawing before the first periodic fetch posts.
pic=$root/ui/cache/map/v2/$pic_name
for _ in $(seq 1 60); do [ -s "$pic" ] && break; sleep 0.5; done
[ -s "$pic" ] || fail "no map picture of the edge server in the UI's cache: $(ls -R "$root/ui/cache" 2>&1)"
# The start-up screen opens the root screen once the first fetch has ended,
# pictures included: the picture is older than the root screen's first line.
drawn_first=$("$py" -c '
import datetime, glob, os, re, sys
pic = os.stat(sys.argv[1]).st_mtime
for f in glob.glob(sys.argv[2] + "/*.log"):
    for line in open(f, errors="replace"):
        m = re.match(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+): .*RootPage.build authStatus:AuthStatus.LOGGED_IN", line)
        if m:
            root = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
            print("yes" if pic <= root else "no: picture %.3f s after the root screen" % (pic - root))
            sys.exit(0)
print("no root screen line")
' "$pic" "$root/ui/log")
[ "$drawn_first" = yes ] || fail "the edge server's picture was not made by the first fetch: $drawn_first"
[ "$(stat -c %u "$pic")" = 65534 ] || fail "the map picture is not the window user's"
# Half the built-in world map (1600x800) each way, cut around the marker.
[ "$(identify -format %wx%h "$pic")" = 800x400 ] || fail "the map picture is $(identify -format %wx%h "$pic")"
n_shot=$((n_shot + 1))
cp "$pic" "$shots/$(printf %02d $n_shot)-map-picture-frankfurt.png"
echo "$(printf %02d $n_shot)-map-picture-frankfurt.png: The map picture of the edge server (Frankfurt) that the window drew into its own cache: central Europe, the pennant's foot at the picture's centre." >>"$shots/INDEX.txt"

# ---- the box names the edge server and keeps it while statuses come ----
text_is ServerName "$server_title" 30 || fail "the server box: $(side text ServerName)"
see MapView 10 || fail "no world map box on the home screen; shown: $(side texts)"
before=$(ui_statuses)
for _ in $(seq 1 16); do
  n=$(side text ServerName 2>/dev/null)
  [ "$n" = "$server_title" ] || fail "the idle server box turned to \"$n\""
  sleep 0.5
done
[ "$(ui_statuses)" -gt "$before" ] || fail "no status reached the window while it was idle"
shot home-edge-one "The home screen, not connected: the map box above shows central Europe with the pennant on Frankfurt; the server box under \"Not Connected\" shows the German flag and \"Edge One\"."

# ---- the picker: opened by the box, filtered by typing, closed by a pick ----
click ServerDropdown
see PickerDialog 20 || fail "the server box opened no picker; shown: $(side texts)"
text_is PickerTitle "Select your server" 5 || fail "the picker's title: $(side text PickerTitle)"
rows=$(shown_texts ServerItemName)
grep -qx "$server_title" <<<"$rows" || fail "the picker does not offer $server_title: $rows"
shot server-picker "The picker \"Select your server\" over the home screen: the search field \"Search...\", then \"Smart Location\" with its star and \"Edge One\" with the German flag."
xdotool windowfocus --sync "$wid" 2>/dev/null
click PickerSearch
focus_is PickerSearch || fail "a click into the search field did not focus it (focused: $(side focused))"
xdotool key --delay 80 e d g
text_is PickerSearch edg 10 || fail "the search field: $(side text PickerSearch)"
for _ in $(seq 1 25); do [ "$(shown_texts ServerItemName)" = "$server_title" ] && break; sleep 0.2; done
[ "$(shown_texts ServerItemName)" = "$server_title" ] || fail "\"edg\" leaves: $(shown_texts ServerItemName)"
shot picker-typed "The picker after typing \"edg\": one row left, \"Edge One\" with the German flag; \"Smart Location\" is gone."
configs() { ui_log | grep -c '"action":"Config".*"server":"'"$server_addr"'"'; }
sent=$(configs)
click_text ServerItemName "$server_title"
gone PickerDialog 10 || fail "a pick did not close the picker"
text_is ServerName "$server_title" 10 || fail "the server box after the pick: $(side text ServerName)"
for _ in $(seq 1 50); do [ "$(configs)" -gt "$sent" ] && break; sleep 0.2; done
[ "$(configs)" -gt "$sent" ] || fail "the pick sent no Config naming $server_addr"
"$py" -c 'import json,sys; sys.exit(json.load(open(sys.argv[1])).get("selected_server_ip") != sys.argv[2])' \
  "$root/ui/shared_preferences.json" "$server_addr" || fail "the preference is not the picked server"
[ "$(status_field selected_server_addr)" = "$server_addr" ] || fail "the service's selected server is not the edge server"
see MapView 10 || fail "no world map box after the pick; shown: $(side texts)"
shot server-picked "The home screen after picking Edge One: the server box shows the German flag and \"Edge One\", the map box central Europe with the pennant on Frankfurt."

# ---- START connects to the picked server; the caption names it ----
text_is ConnectingButtonLabel START 60 || fail "no START; shown: $(side texts)"
side shown ConnectedServerCaption && fail "a caption shows before any connection: $(side text ConnectedServerCaption)"
click ConnectingButton
text_is ConnectingButtonLabel STOP 120 || fail "no STOP after connecting; shown: $(side texts)"
text_is ConnectionStateLine Connected 10 || fail "state line when connected: $(side text ConnectionStateLine)"
[ "$(status_field Server)" = "$server_addr" ] || fail "the service's session server: $(status_field Server)"
text_is ConnectedServerCaption "$server_title" 30 || fail "the caption while connected: $(side text ConnectedServerCaption)"
text_is ServerName "$server_title" 5 || fail "the server box while connected: $(side text ServerName)"
shot connected-caption "Connected: STOP and \"Connected\"; the server box \"Edge One\" and under it the caption \"Edge One\", the server the session reached; the map marks Frankfurt."

# ---- while connected a click on the box opens nothing ----
# (Its trace line is below the window's log level; the screen's own tests
# read it.)
click ServerDropdown
sleep 2
side shown PickerDialog && fail "the picker opened while connected"
text_is ConnectingButtonLabel STOP 5 || fail "the click on the box changed the connection; shown: $(side texts)"
shot connected-box-click "Still connected after a click on the server box: no picker over the home screen."

stop_run
echo "ok: the drive ran $n_shot steps; pictures in $pictures"

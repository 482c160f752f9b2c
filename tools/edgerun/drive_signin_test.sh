#!/usr/bin/env bash
# The real window signing in from an empty profile in the simulator's world
# (tools/edgerun/drive_lib.sh; the pictures under
# BUILD_DIR/screenshots/e2e-ui-signin), as a person does it with the keyboard:
# the workspace "Zoë" typed (it reaches the sign-in API percent-encoded from
# UTF-8) and Tab runs Continue; the user name typed and Tab runs Next; the code
# panel and "Verify"; the certificate step against the real talue (its
# GetUserCertificate enrols through the fake cloud); "Login Successful"; the
# home screen, which connects by itself; STOP, then START to "Connected". Then the preferences and loginDetails.txt
# the sign-in left. A second window on the sign-in screen: the close request
# asks "Are you sure?", Escape and Cancel each close the question; Shift+Tab
# from the workspace field reaches "Continue", where Enter and Space run it as a
# click does; the browser sign-in of a workspace of kind 9 through a stand-in
# xdg-open (it records the address and fetches it, as a browser would) ends in
# the home screen. A third window: "Exit" on the sign-in screen ends it with
# status 0 and the service keeps running. One world for all of it.
# Usage: drive_signin_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=${1:?source dir}
build=${2:?build dir}
DRIVE_NAME=e2e-ui-signin
# shellcheck source=drive_lib.sh
source "$src/tools/edgerun/drive_lib.sh"

# The window's sign-in folder, in its own temporary folder.
signin_dir=$utmp/Corvanta

# pref KEY: the window's stored preference as JSON ("null" when missing).
pref() {
  "$py" -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])).get(sys.argv[2])))' \
    "$root/ui/shared_preferences.json" "$1" 2>/dev/null
}
# api_saw PATH: the sign-in API received a GET of the raw PATH. The terminal
# reads commands once the service is ready (its IKE daemon's install and start
# take about 30 s), which a fast window can reach the API before.
api_saw() {
  wait_for '^edgerun: service ready' 180 || fail "the service never became ready"
  term api
  wait_for '^edgerun: api end' 30 "$mark" || fail "no answer to the api command"
  tail -n +$((mark + 1)) "$out" | grep -qxF "edgerun: api GET $1"
}
# on_view NAME SECONDS: waits until the element NAME's centre lies inside the
# window (the panels beside the shown one are laid out off its edges).
on_view() {
  local x
  for _ in $(seq 1 $(($2 * 5))); do
    x=$(side centre "$1" 2>/dev/null | cut -d' ' -f1)
    [ -n "$x" ] && [ "$x" -gt 0 ] && [ "$x" -lt 420 ] && return 0
    sleep 0.2
  done
  return 1
}
# type_into NAME TEXT: a click into the field NAME of the active window, what
# it held selected and erased, then TEXT as keystrokes, one key a character
# (letters and digits by their own keysyms, "ë" and "-" by their names);
# typed again once when the field does not show TEXT.
type_into() {
  local keys=() c i
  for ((i = 0; i < ${#2}; i++)); do
    c=${2:i:1}
    case "$c" in
      ë) keys+=(ediaeresis) ;;
      -) keys+=(minus) ;;
      *) keys+=("$c") ;;
    esac
  done
  xdotool windowfocus --sync "$wid" 2>/dev/null
  click "$1"
  focus_is "$1" || fail "a click into $1 did not give it the keyboard focus (focused: $(side focused))"
  xdotool key ctrl+a BackSpace
  xdotool key --delay 80 "${keys[@]}"
  # A key without a keycode of its own ("ë") is typed through a keycode that
  # xdotool maps for the moment; a window that has not yet read the new map
  # drops that key. Once is enough to retype.
  text_is "$1" "$2" 5 && return 0
  echo "typing \"$2\" into $1 again (it shows \"$(side text "$1")\")"
  xdotool key ctrl+a BackSpace
  xdotool key --delay 80 "${keys[@]}"
}

# The stand-in browser: the window opens addresses with xdg-open, first on its
# PATH. It records each address and fetches it with the cloud's CA (from the
# window's deployment settings), as a browser signing the user in would.
mkdir -m 0755 "$work/bin"
mkdir -m 0777 "$work/browser"
cat >"$work/bin/xdg-open" <<XDG
#!/bin/sh
echo "\$1" >>"$work/browser/opened"
ca=\$(sed -n 's/.*"extraCaFile": *"\([^"]*\)".*/\1/p' "\$TALVO_DATA/conf/ui_settings.json")
code=\$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 --cacert "\$ca" "\$1")
echo "\$code \$1" >>"$work/browser/fetched"
XDG
chmod 0755 "$work/bin/xdg-open"
export PATH=$work/bin:$PATH

# success_shot STEP TEXT: once "Login Successful" shows and the 800-ms switch
# has ended (its snapshot layer hidden again), a picture of it. The root
# replaces the screen 2 s after the switch began, which a loaded machine's
# polling can miss: the window's process is held (SIGSTOP) for the picture, so
# what it last painted stays on the X server, and goes on at once after it.
success_shot() {
  text_is loginDoneText "Login Successful" 180 || fail "no \"Login Successful\"; shown: $(side texts)"
  gone successSwitch 10 || fail "the success switch does not end; shown: $(side texts)"
  [ "$(cat "/proc/$wpid/comm" 2>/dev/null)" = talclient ] || fail "the window's process is not $wpid"
  kill -STOP "$wpid"
  if ! side shown loginDoneText; then
    kill -CONT "$wpid"
    fail "the home screen came before the picture of \"Login Successful\""
  fi
  n_shot=$((n_shot + 1))
  local name ok=0
  name=$(printf '%02d-%s.png' "$n_shot" "$1")
  import -window "$wid" "$shots/$name" && ok=1
  kill -CONT "$wpid"
  [ $ok = 1 ] || fail "no picture of step $1"
  echo "$name: $2" >>"$shots/INDEX.txt"
}
# sign_out: the profile signed out with the automatic sign-in off, so the next
# window starts on the sign-in screen with its fields empty.
sign_out() {
  "$py" - "$root/ui/shared_preferences.json" <<'PY' || fail "could not sign the profile out"
import json, sys
p = sys.argv[1]
d = json.load(open(p))
d["is_verified_20210908"] = False
d["auto_login"] = False
json.dump(d, open(p, "w"))
PY
}

start_run --signed-out
find_window
wpid=$(sed -n 's/^edgerun: window started (pid \([0-9]*\).*/\1/p' "$out" | tail -n 1)
[ -n "$wpid" ] || fail "no window pid"
[ "$(pref is_verified_20210908)" = true ] && fail "the profile is not empty: signed in already"

# ---- from the start-up screen to the sign-in screen ----
see SplashPage 30 || fail "no start-up screen; shown: $(side texts)"
see LoginPage 120 || fail "no sign-in screen after the start-up; shown: $(side texts)"
# No sign-in files: the automatic sign-in finds nothing and the fields show.
see workspaceField 30 || fail "no workspace field; shown: $(side texts)"
gone silentBox 30 || fail "\"Login in progress...\" stays; shown: $(side texts)"
shot signin "The sign-in screen of an empty profile: the logo, the instruction and the card with the empty workspace field, \"New User\" and \"Continue\"."

# ---- the workspace typed, Tab runs Continue ----
type_into workspaceField "Zoë"
text_is workspaceField "Zoë" 10 || fail "the workspace field: $(side text workspaceField)"
shot workspace "The workspace field, focused (blue frame), holds \"Zoë\" as typed; the card's figures put the text off the window's left edge, so no letter shows (the sidecar holds the text)."
key Tab
see usernameField 30 || fail "Tab did not run Continue; shown: $(side texts)"
api_saw "/tenant/sso_status/Zo%C3%AB/v3" || fail "the workspace did not reach the API percent-encoded from UTF-8"

# ---- the user name typed, Tab runs Next: the code panel ----
type_into usernameField edgeuser
text_is usernameField edgeuser 10 || fail "the user name field: $(side text usernameField)"
shot username "The card taller: the workspace greyed out, the user name field with \"edgeuser\", \"Back\" and \"Next\"."
key Tab
on_view verifyButton 30 || fail "Tab did not run Next to the code panel; shown: $(side texts)"
sleep 1 # the 700-ms scroll to the code panel ends
shot code "The code panel: the field for the code, a grey \"Resend\" with its countdown and \"Verify\"."
type_into otpField 123456
text_is otpField 123456 10 || fail "the code field: $(side text otpField)"

# ---- Verify: the certificate step against the real talue ----
click verifyButton
# "Login Successful" shows for the 2 s before the root's home screen.
success_shot success "\"Login Successful\" with a white circle and a green check mark on the dark slate card."
term events
wait_for '"EventID":"GetUserCertificateSuccess"' 30 "$mark" || fail "talue sent no GetUserCertificateSuccess"

# ---- the home screen 2 s later, START to Connected ----
see HomePageNewUIV2 30 || fail "no home screen after the sign-in; shown: $(side texts)"
gone LoginPage 10 || fail "the sign-in screen stays under the home screen"
# The start-up check connects by itself once it reads the service ready; STOP
# brings START for the press below.
self_connected "after the sign-in" 180
shot self-connected "The home screen after the sign-in connected by itself once the service was ready: STOP and \"Connected\"."
stopped_by_press "after the sign-in"
shot home "The home screen after the sign-in: the round START button and \"Not Connected\"."
click ConnectingButton
text_is ConnectingButtonLabel STOP 180 || fail "no STOP after connecting; shown: $(side texts)"
text_is ConnectionStateLine Connected 10 || fail "state line when connected: $(side text ConnectionStateLine)"
shot connected "Connected after signing in: the button says STOP, the line \"Connected\"."
[ "$(status_state)" = SessionConnected ] || fail "the service is not connected"

# ---- what the sign-in left behind ----
[ "$(pref is_verified_20210908)" = true ] || fail "is_verified: $(pref is_verified_20210908)"
[ "$(pref private_cert)" = true ] || fail "private_cert: $(pref private_cert)"
ap=$(pref auth_process)
case "$ap" in '"LoginProcess.AUTO_LOGIN"' | '"LoginProcess.MANUAL_LOGIN"') ;; *) fail "auth_process: $ap" ;; esac
[ "$(pref username)" != null ] || fail "no user name stored"
[ "$(cat "$signin_dir/loginDetails.txt" 2>/dev/null)" = '{"workspace":"Zoë","userName":"edgeuser"}' ] ||
  fail "loginDetails.txt: $(cat "$signin_dir/loginDetails.txt" 2>&1)"
[ "$(stat -c %u "$signin_dir/loginDetails.txt")" = 65534 ] || fail "loginDetails.txt is not the window user's"

# ---- a window on the sign-in screen: the close request asks first ----
click ConnectingButton # STOP: back to a disconnected service
text_is ConnectingButtonLabel START 120 || fail "STOP did not disconnect; shown: $(side texts)"
close_window
see CloseDialog 20 || fail "no close dialog on the home screen; shown: $(side texts)"
click CloseDialogExit
st=$(window_ended "$wpid") || fail "Exit did not end the home screen's window"
[ "$st" = 0 ] || fail "Exit on the home screen: status $st"
# ---- a second window on the sign-in screen: the close request asks first ----
sign_out
new_window
see LoginPage 120 || fail "the signed-out window does not start on the sign-in screen; shown: $(side texts)"
see workspaceField 30 || fail "no workspace field; shown: $(side texts)"
gone silentBox 30 || fail "\"Login in progress...\" stays; shown: $(side texts)"
# The close request comes while the window is not active (nothing was clicked
# yet); Escape, once the window has the keyboard, still closes the question.
close_window
see LoginCloseDialog 20 || fail "no exit question on the sign-in screen; shown: $(side texts)"
text_is LoginCloseDialogTitle "Are you sure?" 5 || fail "the question: $(side text LoginCloseDialogTitle)"
text_is LoginCloseDialogText "Do you want to exit the Talvo app" 5 || fail "its text: $(side text LoginCloseDialogText)"
shot exit-question "Over the dimmed sign-in screen the white dialog \"Are you sure?\", \"Do you want to exit the Talvo app\", Cancel and Exit."
key Escape
gone LoginCloseDialog 10 || fail "Escape did not close the question (focused: $(side focused))"
see workspaceField 5 || fail "the sign-in screen is gone after Escape"
kill -0 "$wpid" || fail "the window ended on Escape"
shot exit-escaped "Escape closed the question: the sign-in screen with its empty workspace field runs on."
close_window
see LoginCloseDialog 20 || fail "no exit question the second time; shown: $(side texts)"
click LoginCloseDialogCancel
gone LoginCloseDialog 10 || fail "Cancel did not close the question"
see workspaceField 5 || fail "the sign-in screen is gone after Cancel"
kill -0 "$wpid" || fail "the window ended on Cancel"

# ---- Shift+Tab reaches Continue; Enter runs it as a click does ----
type_into workspaceField nosuch
text_is workspaceField nosuch 10 || fail "the workspace field: $(side text workspaceField)"
key shift+Tab
focus_is nextButton || fail "Shift+Tab from the workspace field did not reach Continue (focused: $(side focused))"
shot continue-focused "The workspace field holds \"nosuch\" (its first letters off the left edge); \"Continue\" has the keyboard focus (a dark frame)."
key Return
see ToastText 10 || fail "no answer shown to the unknown workspace; shown: $(side texts)"
api_saw "/tenant/sso_status/nosuch/v3" || fail "Enter on Continue sent no workspace check"
shot continue-enter "Enter on the focused Continue checked \"nosuch\": the API refused it and a dark toast says \"Unable to process the request now. Please try after some time or contact support\"; the fields stay."

# ---- a browser sign-in (workspace kind 9), Space on the focused Continue ----
type_into workspaceField edge-sso
text_is workspaceField edge-sso 10 || fail "the workspace field: $(side text workspaceField)"
key shift+Tab
focus_is nextButton || fail "Shift+Tab did not reach Continue (focused: $(side focused))"
key space
text_is verificationMessage "Please wait authentication is in progress..." 30 ||
  fail "no waiting message of the browser sign-in; shown: $(side texts)"
api_saw "/tenant/sso_status/edge-sso/v3" || fail "Space on Continue sent no workspace check"
on_view verificationMessage 10 || fail "the verification panel did not scroll in"
sleep 1 # the 700-ms scroll ends
shot browser-wait "The verification panel: \"Step 1 / 2  : User Verification\", the spinner, the countdown a few seconds under 10:00, \"Please wait authentication is in progress...\" and Cancel."
# 1 s later the redirect address goes to the browser, which fetches it.
for _ in $(seq 1 100); do [ -s "$work/browser/fetched" ] && break; sleep 0.2; done
opened=$(cat "$work/browser/opened" 2>/dev/null)
[ "$opened" = "https://api.corvanta.cloud/sso/login/edge-trans-3" ] || fail "the browser was asked to open: $opened"
grep -qxF "200 $opened" "$work/browser/fetched" || fail "the browser's fetch: $(cat "$work/browser/fetched")"
# The poll sees the transaction signed in (status 3): the certificate step.
success_shot browser-success "After the browser sign-in: \"Login Successful\" with the check mark on the dark slate card."
see HomePageNewUIV2 30 || fail "no home screen after the browser sign-in; shown: $(side texts)"
gone LoginPage 10 || fail "the sign-in screen stays under the home screen"
[ "$(pref is_verified_20210908)" = true ] || fail "is_verified after the browser sign-in: $(pref is_verified_20210908)"
shot browser-home "The home screen after the browser sign-in, still under its start-up overlay \"Please wait configuring services\"."
# Its start-up check connects once it reads the service ready; STOP leaves
# the service disconnected for the windows after this one.
self_connected "after the browser sign-in"
stopped_by_press "after the browser sign-in"
close_window
see CloseDialog 20 || fail "no close dialog on the home screen; shown: $(side texts)"
click CloseDialogExit
st=$(window_ended "$wpid") || fail "Exit did not end the second window"
[ "$st" = 0 ] || fail "Exit on the home screen: status $st"

# ---- a third window: Exit on the sign-in screen ----
sign_out
new_window
see LoginPage 120 || fail "the signed-out window does not start on the sign-in screen; shown: $(side texts)"
see workspaceField 30 || fail "no workspace field; shown: $(side texts)"
close_window
see LoginCloseDialog 20 || fail "no exit question on the third window; shown: $(side texts)"
click LoginCloseDialogExit
st=$(window_ended "$wpid") || fail "Exit did not end the window"
[ "$st" = 0 ] || fail "Exit on the sign-in screen: status $st"
[ -n "$(talue_pid)" ] || fail "the service did not keep running after the window's Exit"
[ "$(status_state)" = SessionDisconnected ] || fail "the service's state after the Exit"

stop_run
echo "ok: the drive ran $n_shot steps; pictures in $pictures"

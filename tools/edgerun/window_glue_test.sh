#!/usr/bin/env bash
# edgerun's window glue, with a stand-in window (window_probe.py) in place of
# talclient:
#   1. --keep --signed-in --window-user 65534: the window runs as that user
#      with the token's group, its folders its own (0700), the deployment
#      settings pointing at the fake cloud, the signed-in preferences, the
#      service's variables not passed on; it reads the token and its Init is
#      answered on 127.0.0.1:9384 through edgerun's event tap, while edgerun's
#      own record has the event too. The window's end leaves the world;
#      "window --without-group" starts a window that cannot read the token;
#      "reset" restarts the service (a new talue process answers); "quit"
#      removes everything.
#   2. without --keep, as root: the world goes when the window ends.
# Usage: window_glue_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=${1:?source dir}
build=${2:?build dir}

if [ "$(id -u)" != 0 ]; then
  [ -n "${CI:-}" ] && { echo "FAIL: needs root"; exit 1; }
  echo "skipped: needs root"
  exit 0
fi

work=$(mktemp -d /tmp/window-glue-test-XXXXXX)
chmod 755 "$work"
install -m 0755 "$src/tools/edgerun/window_probe.py" "$work/probe.py"
run_pid=
out=
fail() {
  echo "FAIL: $*"
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -INT "$run_pid"
    wait "$run_pid"
  fi
  echo "---- output ----"
  cat "$out"
  exit 1
}
trap 'exec 3>&- 2>/dev/null; rm -rf "$work"' EXIT

edgerun=$(find "$build" -type f -executable -name edgerun -not -path "*/CMakeFiles/*" | head -n 1)
[ -n "$edgerun" ] || { echo "FAIL: edgerun is not built"; exit 1; }
# The install step makes the token's group.
group_line=$("$src/talue/service/app/install-group.sh" | tail -n 1)
gid=${group_line##* }

# start NAME ARGS...: edgerun with its input on a fifo (fd 3).
start() {
  out=$work/$1.out
  shift
  rm -f "$work/in"
  mkfifo "$work/in"
  "$edgerun" "$@" <"$work/in" >"$out" 2>&1 &
  run_pid=$!
  exec 3>"$work/in"
}
# wait_for PATTERN SECONDS: a line of the output matching PATTERN.
wait_for() {
  for _ in $(seq 1 $(($2 * 5))); do
    grep -q "$1" "$out" && return 0
    kill -0 $run_pid 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
count() { grep -c "$1" "$out"; }
# The report of the window with pid $1 (up to 90 s: it waits for Init's answer).
report() {
  local f=$ui/probe-$1.json
  for _ in $(seq 1 450); do [ -f "$f" ] && break; sleep 0.2; done
  [ -f "$f" ] || fail "window $1 wrote no report"
  cat "$f"
}
# jq-less field access: field JSON EXPR (a Python expression on `r`).
field() { /usr/bin/python3 -c "import json,sys; r=json.load(sys.stdin); print(($2),)" <<<"$1"; }
window_pid() { sed -n 's/^edgerun: window started (pid \([0-9]*\).*/\1/p' "$out" | sed -n "${1}p"; }
# finish: quit, and nothing of the world is left.
finish() {
  echo quit >&3
  exec 3>&-
  for _ in $(seq 1 300); do kill -0 $run_pid 2>/dev/null || break; sleep 0.2; done
  kill -0 $run_pid 2>/dev/null && fail "still running 60 s after quit"
  wait $run_pid || fail "exit status $?"
  check_gone
}
check_gone() {
  grep -q '^edgerun: done' "$out" || fail "did not end cleanly"
  ip netns list | grep -qw "$ue" && fail "namespace $ue is left"
  [ -e "$root" ] && fail "the world's folder $root is left"
  run_pid=
}

# ---- 1. a user's window, kept world ----
start keep --keep --signed-in --window-user 65534 --window -- /usr/bin/python3 "$work/probe.py"
wait_for '^edgerun: world ready' 120 || fail "the world never came up"
ue=$(sed -n 's/^  ue namespace \([^ ]*\) .*/\1/p' "$out")
data=$(sed -n 's/^  data folder \([^ ]*\) .*/\1/p' "$out")
root=${data%/data}
ui=$root/ui
wait_for '^edgerun: window started' 10 || fail "no window started"
w1=$(window_pid 1)
r=$(report "$w1")
echo "window 1: $r"
[ "$(field "$r" 'r["uid"], r["gid"]')" = "(65534, 65534)" ] || fail "window's user and group: $r"
[ "$(field "$r" "$gid in r['groups']")" = True ] || fail "the token's group $gid is not among the window's groups"
[ "$(field "$r" 'r["env"]["CORVANTA_EVENT_PORT"], r["env"]["CORVANTA_REGISTRY"]')" = "(None, None)" ] ||
  fail "the service's variables reached the window"
[ "$(field "$r" 'r["env"]["TALVO_DATA"], r["env"]["CORVANTA_UI_DATA"]')" = "('$data', '$ui')" ] ||
  fail "the window's folders"
for d in ui_dir xdg_dir; do
  [ "$(field "$r" "r['$d']['mode'], r['$d']['uid']")" = "('0o700', 65534)" ] || fail "$d: $(field "$r" "r['$d']")"
done
want_settings="{'subscriberApiHost': 'https://api.corvanta.cloud', 'configApiBase': 'https://client.corvanta.cloud/', \
'accountDomain': 'corvanta.cloud', 'smartLocationHost': 'smart.corvanta.cloud', 'extraCaFile': '$root/cloud/ca.pem', \
'reachabilityResolvers': ['127.0.0.1', '127.0.0.1', '127.0.0.1'], 'pingTarget': '127.0.0.1'}"
[ "$(field "$r" 'dict(sorted(r["settings"].items(), key=lambda kv: ["subscriberApiHost", "configApiBase", "accountDomain", "smartLocationHost", "extraCaFile", "reachabilityResolvers", "pingTarget"].index(kv[0])))')" = "$want_settings" ] ||
  fail "ui_settings.json: $(field "$r" 'r["settings"]')"
[ "$(field "$r" 'r["ca_readable"]')" = True ] || fail "the window cannot read the cloud's CA"
# The user as the code workspace "edge" signs them in, so the name's workspace
# and the window's account domain agree.
[ "$(field "$r" 'r["prefs"]')" = "{'username': 'edgeuser@edge.corvanta.cloud', 'supi': 'edgeuser@corvanta.test', \
'selected_server_ip': 'edge1.corvanta.test', 'is_verified_20210908': True}" ] || fail "preferences: $(field "$r" 'r["prefs"]')"
[ "$(field "$r" 'r["smart_location"]')" = 203.0.113.5 ] || fail "smart.corvanta.cloud: $(field "$r" 'r["smart_location"]')"
[ "$(field "$r" 'r["token"], r["init"]')" = "('ok', 'UeInitSuccess')" ] ||
  fail "token and Init through the tap: $(field "$r" 'r["token"], r["init"]')"
# The terminal takes commands once the IKE daemon's service is ready.
wait_for '^edgerun: commands:' 180 || fail "the run never took commands"
echo events >&3
wait_for '"UeInitSuccess"' 30 || fail "edgerun's own record lacks the window's Init"

# The window ends; the world, the service and the tap stay.
kill "$w1"
wait_for "^edgerun: window ended (pid $w1, status" 30 || fail "the window's end was not reported"
echo status >&3
wait_for '^edgerun: status {' 90 || fail "no status after the window ended"
kill -0 $run_pid 2>/dev/null || fail "the run ended with the window despite --keep"
pid_before=$(sed -n 's/^edgerun: talue pid \([0-9]*\) .*/\1/p' "$out" | tail -n 1)

# A window without the token's group cannot read it.
echo "window --without-group" >&3
wait_for '^edgerun: window started (pid [0-9]*, user 65534, without' 30 || fail "no second window"
w2=$(window_pid 2)
r=$(report "$w2")
[ "$(field "$r" "$gid in r['groups']")" = False ] || fail "the second window has the group"
[ "$(field "$r" 'r["token"], r["init"]')" = "('Permission denied', 'not sent')" ] ||
  fail "token without the group: $(field "$r" 'r["token"], r["init"]')"
kill "$w2"
wait_for "^edgerun: window ended (pid $w2, status" 30 || fail "the second window's end was not reported"

# reset: the service answers, ends and its manager starts a new one.
echo reset >&3
wait_for '^edgerun: {.*"status":"OK"' 30 || fail "ResetService not answered"
new_pid=
for _ in $(seq 1 12); do
  sleep 5
  n=$(count '^edgerun: talue pid ')
  echo status >&3
  for _ in $(seq 1 300); do [ "$(count '^edgerun: talue pid ')" -gt "$n" ] && break; sleep 0.2; done
  p=$(sed -n 's/^edgerun: talue pid \([0-9]*\) .*/\1/p' "$out" | tail -n 1)
  if [ -n "$p" ] && [ "$p" != 0 ] && [ "$p" != "$pid_before" ] &&
    tail -n 3 "$out" | grep -q '^edgerun: status {.*"State":"SessionDisconnected"'; then
    new_pid=$p
    break
  fi
done
[ -n "$new_pid" ] || fail "no new talue answered after reset (before: $pid_before)"
finish
echo "ok: kept world, user window, tap, reset"

# ---- 2. without --keep the world goes with the window ----
start plain --window -- /usr/bin/python3 "$work/probe.py"
wait_for '^edgerun: world ready' 120 || fail "the world never came up"
ue=$(sed -n 's/^  ue namespace \([^ ]*\) .*/\1/p' "$out")
data=$(sed -n 's/^  data folder \([^ ]*\) .*/\1/p' "$out")
root=${data%/data}
ui=$root/ui
wait_for '^edgerun: window started' 10 || fail "no window started"
w1=$(window_pid 1)
r=$(report "$w1")
[ "$(field "$r" 'r["uid"], r["token"], r["init"]')" = "(0, 'ok', 'UeInitSuccess')" ] || fail "root's window: $r"
kill "$w1"
for _ in $(seq 1 300); do kill -0 $run_pid 2>/dev/null || break; sleep 0.2; done
kill -0 $run_pid 2>/dev/null && fail "the run outlived its window without --keep"
wait $run_pid || fail "exit status $?"
check_gone
echo "ok: the world went with the window"

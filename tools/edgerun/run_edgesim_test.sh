#!/usr/bin/env bash
# scripts/run --edgesim --no-window on an existing build: the world comes up,
# talue answers GetStatus inside the ue namespace, `events` lists events only,
# and "quit" ends the run
# leaving no namespace, hosts folder or process of the run behind.
# Usage: run_edgesim_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=${1:?source dir}
build=${2:?build dir}

run_pid=
fail() {
  echo "FAIL: $*"
  # A run still going is ended the way a person ends it (Ctrl-C), so that it
  # removes what it made.
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -INT "$run_pid"
    wait "$run_pid"
  fi
  echo "---- output ----"
  cat "$out"
  exit 1
}
if [ "$(id -u)" != 0 ]; then
  # Network namespaces need root; CI always runs as root.
  [ -n "${CI:-}" ] && { echo "FAIL: needs root"; exit 1; }
  echo "skipped: needs root"
  exit 0
fi

work=$(mktemp -d /tmp/run-edgesim-test-XXXXXX)
out=$work/out
mkfifo "$work/in"
trap 'exec 3>&- 2>/dev/null; rm -rf "$work"' EXIT

RUN_NO_BUILD=1 RUN_BUILD_DIR="$build" "$src/scripts/run" --edgesim --no-window <"$work/in" >"$out" 2>&1 &
run_pid=$!
exec 3>"$work/in"

# Waits up to $2 seconds for a line matching $1 in the output.
wait_for() {
  for _ in $(seq 1 $(($2 * 5))); do
    grep -q "$1" "$out" && return 0
    kill -0 $run_pid 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

wait_for '^edgerun: world ready' 120 || fail "the world never came up"
ue=$(sed -n 's/^  ue namespace \([^ ]*\) .*/\1/p' "$out")
edge=$(sed -n 's/^  edge namespace \([^ ]*\)$/\1/p' "$out")
[ -n "$ue" ] && [ -n "$edge" ] || fail "no namespace names printed"
ip netns list | grep -qw "$ue" || fail "ue namespace $ue does not exist while running"
[ -f "/etc/netns/$ue/hosts" ] || fail "no hosts file for $ue"

echo status >&3
wait_for '^edgerun: status {' 90 || fail "talue never answered GetStatus"
grep '^edgerun: status {' "$out" | grep -q '"State":"SessionDisconnected"' || fail "unexpected status"
pids=$(ip netns pids "$ue")
[ -n "$pids" ] || fail "nothing runs in $ue"
# While it waited for the service it said what for; `events` lists events,
# not the answers to the GetStatus requests of that wait.
grep -q "^edgerun: waiting for the IKE daemon's install and start" "$out" || fail "no word of what it waits for"
echo events >&3
wait_for '^\({\|edgerun: no events yet\)' 30 || fail "events printed nothing"
sleep 1
grep -q 'GetStatusSuccess' "$out" && fail "events lists the answers to GetStatus"

echo quit >&3
exec 3>&-
for _ in $(seq 1 300); do kill -0 $run_pid 2>/dev/null || break; sleep 0.2; done
kill -0 $run_pid 2>/dev/null && fail "still running 60 s after quit"
wait $run_pid
rc=$?
[ $rc = 0 ] || fail "exit status $rc"
grep -q '^edgerun: done' "$out" || fail "did not end cleanly"
ip netns list | grep -qw -e "$ue" -e "$edge" && fail "a namespace is left: $(ip netns list | grep -w -e "$ue" -e "$edge")"
[ -e "/etc/netns/$ue" ] && fail "/etc/netns/$ue is left"
# A process that was killed lingers as a zombie until init reaps it, and a
# sanitized program's exit (its leak check) can take many seconds on a loaded
# machine: each gets as long as the run itself had to end.
alive() { [ -e "/proc/$1" ] && ! grep -q '^[^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
for p in $pids; do
  for _ in $(seq 1 300); do alive "$p" || break; sleep 0.2; done
  alive "$p" && fail "process $p ($(cat /proc/$p/comm 2>/dev/null)) of the run is left"
done
echo "ok: world $ue/$edge came up, talue answered GetStatus, nothing left"

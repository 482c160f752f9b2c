#!/bin/sh
# Stops the IKE daemon's service charon-svc: SIGTERM to the process its state
# file names, only while that process is still the one recorded (same start
# time), and waits up to 5 s for it to end.
state="${TALVO_DATA:-/var/lib/corvanta}/services/charon-svc.state"
[ -r "$state" ] || exit 0
pid=$(sed -n 's/.*"pid":\([0-9][0-9]*\).*/\1/p' "$state")
start=$(sed -n 's/.*"start_time":\([0-9][0-9]*\).*/\1/p' "$state")
[ -n "$pid" ] && [ "$pid" -gt 0 ] || exit 0
[ -r "/proc/$pid/stat" ] || exit 0
# Field 22 of the stat line: the 20th after the command name's ")".
now=$(sed 's/^.*) //' "/proc/$pid/stat" | cut -d' ' -f20)
[ "$now" = "$start" ] || exit 0
kill -TERM "$pid" || exit 1
i=0
while [ -r "/proc/$pid/stat" ] && [ $i -lt 50 ]; do
  case $(sed 's/^.*) //' "/proc/$pid/stat" | cut -d' ' -f1) in Z) break ;; esac
  sleep 0.1
  i=$((i + 1))
done
exit 0

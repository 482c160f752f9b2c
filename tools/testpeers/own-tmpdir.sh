#!/bin/sh
# Runs a test program with a temporary folder of its own, made fresh in the
# one it was given (TMPDIR, else /tmp) with that folder's permissions, and
# removed after. Tests that keep files under a fixed name in TMPDIR (the
# sign-in folder, say) then start clean and never meet another copy of
# themselves running at the same time.
#   own-tmpdir.sh PROGRAM [ARGS...]
base=${TMPDIR:-/tmp}
dir=$(mktemp -d "$base/run.XXXXXX") || exit 1
chmod --reference="$base" "$dir"
# The program goes with this script: ctest ends a test that runs past its
# time-out by killing the process it started, which is this one.
TMPDIR=$dir setpriv --pdeathsig KILL "$@"
status=$?
rm -rf "$dir"
exit $status

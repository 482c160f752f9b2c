#!/bin/sh
# Stops the system's IKE service before a connect. This platform has none:
# the marker file in the data folder's run folder stands for "stopped".
set -e
dir="${TALVO_DATA:-/var/lib/corvanta}/run"
mkdir -p "$dir"
: > "$dir/IKEEXT.stopped"

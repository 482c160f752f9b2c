#!/bin/sh
# Starts the system's IKE service again after a session. This platform has
# none: the marker file of STOP_IKEEXT.sh is removed.
set -e
rm -f "${TALVO_DATA:-/var/lib/corvanta}/run/IKEEXT.stopped"

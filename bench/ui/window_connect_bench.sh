#!/usr/bin/env bash
# The connect time a user sees on the real window, beside the service's own:
# the window drive's world (tools/edgerun/drive_window_test.sh: Xvfb, the
# simulator's world, talue, the window as uid 65534) runs CYCLES cycles of a
# START click to the painted "Connected" (the time the sidecar showing it was
# written, after that paint) and a STOP back to START. udp_times.py stamps, on
# the ue namespace's loopback, the Connect request reaching the service and
# "SessionConnected" leaving it (and the tap's relay to the window), so each
# cycle gives what the user sees, the service's own time and the difference,
# the UI's share; connect_report.py prints them with the median and the
# spread. A benchmark for a person to run and read, never a pass/fail test.
#
# Usage (as root, after a full build):
#   bench/ui/window_connect_bench.sh [CYCLES] [BUILD_DIR]    (default 10, build-test)
# or: cmake --build build-test --target ui_window_connect_bench
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
cycles=${1:-10}
build=${2:-$src/build-test}
[ "$(id -u)" = 0 ] || { echo "window_connect_bench: needs root (network namespaces)" >&2; exit 1; }
DRIVE_BENCH_CYCLES=$cycles exec bash "$src/tools/edgerun/drive_window_test.sh" "$src" "$(cd "$build" && pwd)"

#!/usr/bin/env bash
# The road benchmark on two trees in one run: registration start to
# PDU-ESTABLISHED and the peer-wait share, before and after a change, on the
# same machine at the same time.
#
#   bench/road/compare_trees.sh <before-rev> <after-rev> [rounds]
#
# Each revision is exported (git archive) and built optimised under
# ${ROAD_COMPARE_DIR:-/tmp/road-compare-$USER}/<rev>; the two programs then run
# in turns, `rounds` times each (default 2), each turn ROAD_BENCH_RUNS roads
# (default 10) of both forms, so that a change of the machine's load falls on
# both trees alike. The table gives, per tree and form, the median over all
# turns of each turn's median total, peer time, peer share (peer / (total -
# pauses)) and pauses, and the load average before and after. Needs root and
# charon-systemd, as the benchmark does; the JSON of every turn stays in the
# folder.
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,17p' "$0"; exit 2; }
cd "$(dirname "$0")/../.."
before=$(git rev-parse --short "$1")
after=$(git rev-parse --short "$2")
rounds=${3:-2}
out=${ROAD_COMPARE_DIR:-/tmp/road-compare-${USER:-root}}
mkdir -p "$out"

build() {
  local rev=$1 src="$out/$1/src" bld="$out/$1/build"
  if [ ! -x "$bld/bench/road/ueapp_road_bench" ]; then
    rm -rf "$src" && mkdir -p "$src"
    git archive "$rev" | tar -x -C "$src"
    (cd "$src" && CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=time_macros \
      cmake -S . -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANTA_BENCH=ON -DCORVANTA_TESTS=ON >/dev/null &&
      cmake --build "$bld" -j"${ROAD_COMPARE_JOBS:-3}" --target ueapp_road_bench >/dev/null)
  fi
  echo "$bld/bench/road/ueapp_road_bench"
}
exe_before=$(build "$before")
exe_after=$(build "$after")

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for r in $(seq 1 "$rounds"); do
  for t in before after; do
    rev=$before exe=$exe_before
    [ $t = after ] && rev=$after exe=$exe_after
    echo "round $r: $t ($rev)" >&2
    "$exe" --benchmark_out="$out/$t-$r.json" --benchmark_out_format=json >"$out/$t-$r.txt" 2>&1
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$out" "$rounds" "$before" "$after" "$load_before" "$load_after" <<'EOF'
import json, statistics, sys
out, rounds, before, after, lb, la = sys.argv[1], int(sys.argv[2]), *sys.argv[3:7]
rows = {}
for t in ("before", "after"):
    for r in range(1, rounds + 1):
        for b in json.load(open(f"{out}/{t}-{r}.json"))["benchmarks"]:
            name = b["name"].split("/")[0].replace("BM_Road", "")
            if b.get("error_occurred"):
                print(f"{t} round {r} {name}: {b.get('error_message')}")
                continue
            rows.setdefault((t, name), []).append(b)
print(f"load average before {lb}, after {la}; {rounds} turn(s) of each tree")
print("| tree | form | total median s | peer median s | peer p99 s | peer share | pauses s |")
print("|---|---|---|---|---|---|---|")
for (t, name), bs in sorted(rows.items(), key=lambda kv: (kv[0][1], kv[0][0] != "before")):
    med = lambda k: statistics.median(b[k] for b in bs)
    total, peer, pauses = med("total_median_s"), med("peer_median_s"), med("pauses_median_s")
    share = peer / (total - pauses) if total > pauses else float("nan")
    rev = before if t == "before" else after
    print(f"| {t} ({rev}) | {name} | {total:.3f} | {peer:.3f} | {med('peer_p99_s'):.3f} | {share:.0%} | {pauses:.3f} |")
EOF

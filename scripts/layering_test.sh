#!/usr/bin/env bash
# The layering check passes on the tree as built, and fails, naming the
# breach, on a throw-away copy with one include planted in each checked layer
# (in product code: one of tools/ and one of a testing/ folder) and a
# cloud-side library and libcurl planted in the service's link line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=${1:?source folder}
build=${2:?build folder}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$here/layering-check" "$src" "$build"

fail() { echo "FAIL: $*"; echo "--- output:"; cat "$work/out"; exit 1; }

mkdir -p "$work/src/platform/sub" "$work/src/parsers/nas" "$work/b" "$work/src/ueapp/app/testing" "$work/src/tools/x"
printf '#include "common/base/error.h"\n#include "common/utils/logger/log.h"\n' > "$work/src/platform/ok.cpp"
printf '#include "tools/testpeers/require.h"\n' > "$work/src/platform/ok_test.cpp"
printf '#include "common/base/error.h"\n#include "talmw/talerrors/talerrors.h"\n#include "talmw/tracer/span.h"\n' \
  > "$work/src/parsers/nas/ok.cpp"
printf '#include <vector>\n  #include "ueapp/app/session.h"\n' > "$work/src/platform/sub/planted.h"
printf '#include "tools/fakecloud/fakecloud.h"\n' > "$work/src/ueapp/app/planted.cpp"
printf '#include "ueapp/app/testing/road_world.h"\n' > "$work/src/ueapp/app/planted.h"
printf '#include "tools/fakecloud/fakecloud.h"\n#include "ueapp/app/testing/test_util.h"\n' \
  | tee "$work/src/ueapp/app/testing/ok.h" "$work/src/ueapp/app/ok_test.cpp" "$work/src/tools/x/ok.h" >/dev/null
printf '#include "common/utils/shell.h"\n' > "$work/src/parsers/nas/planted.cpp"
printf 'build talue/talue: LINK x.o\n  LINK_LIBRARIES = a/libueapp.a  talmw/sessdb/libsessdb.a /usr/lib/libhiredis.so /usr/lib/x86_64-linux-gnu/libcurl.so\n' \
  > "$work/b/build.ninja"

if "$here/layering-check" "$work/src" "$work/b" > "$work/out" 2>&1; then fail "planted breaches passed"; fi
grep -q 'platform/sub/planted.h includes "ueapp/app/session.h"' "$work/out" || fail "platform breach not named"
grep -q 'parsers/nas/planted.cpp includes "common/utils/shell.h"' "$work/out" || fail "NAS breach not named"
grep -q 'ueapp/app/planted.cpp includes "tools/fakecloud/fakecloud.h"' "$work/out" || fail "tools/ include not named"
grep -q 'ueapp/app/planted.h includes "ueapp/app/testing/road_world.h"' "$work/out" || fail "testing/ include not named"
grep -q 'talue links sessdb' "$work/out" || fail "sessdb not named"
grep -q 'talue links hiredis' "$work/out" || fail "hiredis not named"
grep -q 'talue links libcurl' "$work/out" || fail "libcurl not named"
if grep -q 'ok\.cpp\|ok\.h\|ok_test' "$work/out"; then fail "an allowed include was named"; fi
grep -q '7 breach(es)' "$work/out" || fail "count of breaches"
echo "layering_test: passed"

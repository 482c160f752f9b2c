#!/usr/bin/env bash
# Runs a throw-away ctest project of three tests (one that fails once and then
# passes, one steady, one skipped) the way scripts/test runs the suite, and
# checks the verdict scripts/ctest-summary prints for it; then a fourth test
# that always fails must fail the verdict and be named, with its output.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

write_project() {
  cat > "$work/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.25)
project(verdict NONE)
enable_testing()
add_test(NAME steady COMMAND true)
add_test(NAME once_then_passes COMMAND sh -c "if [ -e \${CMAKE_BINARY_DIR}/ran ]; then exit 0; fi; touch \${CMAKE_BINARY_DIR}/ran; exit 1")
add_test(NAME skipped_one COMMAND sh -c "exit 77")
set_tests_properties(skipped_one PROPERTIES SKIP_RETURN_CODE 77)
$1
CM
  rm -rf "$work/b"
  cmake -S "$work" -B "$work/b" > /dev/null
}

fail() { echo "FAIL: $*"; echo "--- verdict:"; cat "$work/verdict"; exit 1; }

write_project ""
ctest --test-dir "$work/b" --output-on-failure -j 3 --repeat until-pass:2 > "$work/log" 2>&1 || true
status=0
"$here/ctest-summary" "$work/log" > "$work/verdict" || status=$?
[ "$status" -eq 0 ] || fail "verdict status $status for a run without a failure"
grep -qx 'tests: 2 passed, 0 failed, 1 skipped' "$work/verdict" || fail "closing line"
grep -qx 'flaky: 1 (once_then_passes)' "$work/verdict" || fail "flaky line"
grep -qx '  skipped_one' "$work/verdict" || fail "skipped test not named"
[ "$(tail -n 1 "$work/verdict")" = 'flaky: 1 (once_then_passes)' ] || fail "flaky line is not last"

write_project 'add_test(NAME always_fails COMMAND sh -c "echo FAIL! the-reason; echo the-last-line; exit 1")'
ctest --test-dir "$work/b" --output-on-failure -j 4 --repeat until-pass:2 > "$work/log" 2>&1 || true
status=0
"$here/ctest-summary" "$work/log" > "$work/verdict" || status=$?
[ "$status" -eq 1 ] || fail "verdict status $status for a run with a failure"
grep -qx 'tests: 2 passed, 1 failed, 1 skipped' "$work/verdict" || fail "closing line with a failure"
grep -qx '  always_fails' "$work/verdict" || fail "failed test not named"
grep -qx '  | FAIL! the-reason' "$work/verdict" || fail "failed test's telling line not shown"
grep -qx '  | the-last-line' "$work/verdict" || fail "failed test's last line not shown"
grep -q 'the-reason' <(sed -n '/passed only when run again/,$p' "$work/verdict") && fail "output of the passing flaky test shown"
[ "$(tail -n 1 "$work/verdict")" = 'flaky: 1 (once_then_passes)' ] || fail "flaky line is not last with a failure"
echo "ctest verdict: ok"

#!/usr/bin/env bash
# scripts/resolv-guard on a throw-away file: the same file passes; changed
# bytes, a file made a link, a link pointed elsewhere and a removed file fail,
# naming the file.
set -uo pipefail
src=${1:?source dir}
guard=$src/scripts/resolv-guard
work=$(mktemp -d /tmp/resolv-guard-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
f=$work/resolv.conf
fail() { echo "FAIL: $*"; exit 1; }

# Each row: how the file is laid out, then what a test does to it; "same"
# rows must pass.
lay_file() { rm -f "$f"; printf 'nameserver 192.0.2.1\nsearch lan' >"$f"; }
lay_link() { rm -f "$f"; printf 'nameserver 192.0.2.2\n' >"$work/target"; ln -s "$work/target" "$f"; }
rows=(
  "lay_file@:@same"
  "lay_file@printf 'nameserver 192.0.2.1\nsearch lan\n' >\"\$f\"@changed"
  "lay_file@printf 'nameserver 10.45.0.53\n' | cat - \"\$f\" >\"\$f.new\" && mv \"\$f.new\" \"\$f\"@changed"
  "lay_file@cp \"\$f\" \"\$work/target\" && rm \"\$f\" && ln -s \"\$work/target\" \"\$f\"@changed"
  "lay_file@rm \"\$f\"@changed"
  "lay_link@:@same"
  "lay_link@printf 'nameserver 192.0.2.2\n' >\"\$work/other\" && ln -sfn \"\$work/other\" \"\$f\"@changed"
  "lay_link@printf 'nameserver 10.45.0.53\n' >\"\$work/target\"@changed"
)
for row in "${rows[@]}"; do
  IFS=@ read -r lay act want <<<"$row"
  $lay
  "$guard" record "$f" "$work/state" || fail "record: $row"
  eval "$act"
  out=$("$guard" check "$f" "$work/state" 2>&1)
  rc=$?
  if [ "$want" = same ]; then
    [ $rc = 0 ] || fail "unchanged file failed: $row: $out"
  else
    [ $rc != 0 ] || fail "change not seen: $row"
    case "$out" in *"$f changed"*) ;; *) fail "the failure does not name the file: $out" ;; esac
  fi
done
echo "ok: ${#rows[@]} rows"

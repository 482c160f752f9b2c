#!/usr/bin/env bash
# The install step of the token's group, on a throw-away group of its own:
# the first run makes the group and, through sudo, adds the calling user; a
# second run changes nothing and says only the group line; without sudo no
# user is added. The group is removed at the end.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ]; then
  [ -n "${CI:-}" ] && { echo "FAIL: needs root"; exit 1; }
  echo "skipped: needs root"
  exit 0
fi
export CORVANTA_UI_GROUP=cvtest$$
trap 'groupdel "$CORVANTA_UI_GROUP" 2>/dev/null' EXIT
fail() { echo "FAIL: $*"; exit 1; }
member() { id -nG "$1" | tr ' ' '\n' | grep -qx "$CORVANTA_UI_GROUP"; }

out=$(env -u SUDO_USER "$here/install-group.sh") || fail "without sudo: exit $?"
grep -q "^install-group: made the group $CORVANTA_UI_GROUP$" <<<"$out" || fail "group not made: $out"
grep -q "added" <<<"$out" && fail "a user was added without sudo: $out"
gid=$(getent group "$CORVANTA_UI_GROUP" | cut -d: -f3)
[ -n "$gid" ] || fail "no group $CORVANTA_UI_GROUP"
[ "$gid" -lt 1000 ] || fail "not a system group: gid $gid"
[ "$(tail -n 1 <<<"$out")" = "group $CORVANTA_UI_GROUP gid $gid" ] || fail "last line: $out"

out=$(SUDO_USER=nobody "$here/install-group.sh") || fail "through sudo: exit $?"
grep -q "made the group" <<<"$out" && fail "made the group twice: $out"
grep -q "^install-group: added nobody to $CORVANTA_UI_GROUP " <<<"$out" || fail "nobody not added: $out"
member nobody || fail "nobody is not in $CORVANTA_UI_GROUP"

out=$(SUDO_USER=nobody "$here/install-group.sh") || fail "again: exit $?"
[ "$out" = "group $CORVANTA_UI_GROUP gid $gid" ] || fail "a second run changed something: $out"
echo "ok: group made once, the sudo user added once"

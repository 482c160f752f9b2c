#!/bin/sh
# The install step of the token's group: the service's command token is
# readable by this group (CORVANTA_UI_GROUP, default corvanta), so a desktop
# user in it can run the window. Makes the group when it is missing and, run
# through sudo, adds the user who called sudo to it (the membership counts
# from that user's next login; a window started for them at once needs its
# groups taken afresh, as `setpriv --init-groups` does). Needs root.
# Prints "group GROUP gid GID"; nothing else changes when all is in place.
# Usage: install-group.sh
set -eu
group=${CORVANTA_UI_GROUP:-corvanta}
if ! getent group "$group" >/dev/null; then
  groupadd --system "$group"
  echo "install-group: made the group $group"
fi
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  if ! id -nG "$SUDO_USER" | tr ' ' '\n' | grep -qx "$group"; then
    usermod -aG "$group" "$SUDO_USER"
    echo "install-group: added $SUDO_USER to $group (counts from the next login)"
  fi
fi
echo "group $group gid $(getent group "$group" | cut -d: -f3)"

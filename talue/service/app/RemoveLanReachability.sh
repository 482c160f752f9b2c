#!/bin/sh
# Run by the service when a session comes up and "allow_lan_traffic" is on.
# The name follows the service's command for this moment and reads the other
# way round: what it does is keep the local network reachable while the
# tunnel is up. For every IPv4 subnet of the physical interfaces (those that
# carry a default route; TUN devices are left out) it adds two routes, one for
# each half of the subnet, through that interface. They are more specific than
# the subnet itself, so they win over the tunnel's private-network routes.
# Every route made here carries the route protocol 158, so that
# AddLanReachability.sh removes these routes and no others.
set -u
PROTO=158
devs=$(ip -4 route show default | sed -n 's/.* dev \([^ ]*\).*/\1/p' | sort -u)
status=0
ip -4 route flush proto "$PROTO" 2>/dev/null  # a second run starts afresh
for dev in $devs; do
  [ -e "/sys/class/net/$dev/tun_flags" ] && continue
  for net in $(ip -4 route show dev "$dev" proto kernel scope link | awk '{print $1}'); do
    halves=$(echo "$net" | awk -F'[./]' '
      NF == 5 && $5 < 32 {
        n = (($1 * 256 + $2) * 256 + $3) * 256 + $4
        len = $5 + 1
        size = 2 ^ (32 - len)
        for (h = 0; h < 2; h++) {
          m = n + h * size
          printf "%d.%d.%d.%d/%d\n", int(m / 16777216) % 256, int(m / 65536) % 256, int(m / 256) % 256, m % 256, len
        }
      }')
    for half in $halves; do
      ip -4 route add "$half" dev "$dev" proto "$PROTO" || status=1
    done
  done
done
exit $status

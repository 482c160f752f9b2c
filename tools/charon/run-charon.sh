#!/bin/sh
# Starts a strongSwan charon with its own configuration and its VICI socket on
# tcp://127.0.0.1:PORT, in the foreground; Ctrl-C or kill ends it.
#   tools/charon/run-charon.sh PORT [DIR]
set -eu
port=${1:?usage: run-charon.sh PORT [DIR]}
dir=${2:-$(mktemp -d)}
mkdir -p "$dir"
cat >"$dir/strongswan.conf" <<CONF
charon {
  port = 0
  port_nat_t = 0
  install_routes = no
  routing_table = 0
  load = random nonce openssl pem pkcs1 pkcs8 x509 pubkey revocation constraints kdf hmac sha1 sha2 aes gcm kernel-netlink socket-default vici updown
  plugins { vici { socket = tcp://127.0.0.1:$port } }
  filelog { main { path = $dir/charon.log
    default = 1
    flush_line = yes } }
  syslog { daemon { default = -1 } }
}
CONF
echo "charon: config and log in $dir; swanctl --version --daemon --uri tcp://127.0.0.1:$port" >&2
STRONGSWAN_CONF="$dir/strongswan.conf" exec /usr/sbin/charon-systemd

#!/bin/sh
# Lays out the service's application folder:
#   bin/charon-svc      a link to the IKE daemon's program (CHARON_PROGRAM,
#                       default /usr/sbin/charon-systemd)
#   STOP_IKEEXT.sh, START_IKEEXT.sh, STOP_IPSEC.sh
#   AddLanReachability.sh, RemoveLanReachability.sh
#   conf/strongswan.conf  the daemon's configuration template
#   certs/              the certificates of CERTS_DIR, when given
# Usage: install-app.sh APP_DIR [CERTS_DIR]
set -eu
app=${1:?usage: install-app.sh APP_DIR [CERTS_DIR]}
certs=${2:-}
src=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$app/bin" "$app/conf" "$app/certs"
ln -sfn "${CHARON_PROGRAM:-/usr/sbin/charon-systemd}" "$app/bin/charon-svc"
for s in STOP_IKEEXT.sh START_IKEEXT.sh STOP_IPSEC.sh AddLanReachability.sh RemoveLanReachability.sh; do
  install -m 0755 "$src/$s" "$app/$s"
done
install -m 0644 "$src/conf/strongswan.conf" "$app/conf/strongswan.conf"
if [ -n "$certs" ] && [ -d "$certs" ]; then
  cp -R "$certs/." "$app/certs/"
fi

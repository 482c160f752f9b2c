#!/bin/sh
# Run by the service when a session ends and "allow_lan_traffic" is on. The
# name follows the service's command for this moment and reads the other way
# round: it takes away the local-network routes RemoveLanReachability.sh made
# when the session came up (route protocol 158), and nothing else.
set -u
ip -4 route flush proto 158
exit 0

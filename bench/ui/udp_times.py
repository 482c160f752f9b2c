#!/usr/bin/python3
"""Stamps the service's datagrams on the loopback of the namespace it runs in
(run it there with `ip netns exec`), as root: one line per datagram of
interest, "<ns since the epoch> <kind> <UDP destination port>":

  connect    the window's Connect request arriving at the service's command port
  connected  a "SessionConnected" event leaving the service (to the event tap)
  relayed    the same event passed on by the tap to the window's port 9384

Usage: udp_times.py COMMAND_PORT   (the service's command port, 9483)
Ends on SIGTERM or SIGINT.
"""
import re
import signal
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
UI_PORT = 9384
CONNECT = re.compile(rb'"action"\s*:\s*"Connect"')
CONNECTED = re.compile(rb'"EventID"\s*:\s*"SessionConnected"')


def main(argv):
    command_port = int(argv[1]) if len(argv) > 1 else 9483
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind(("lo", 0))
    while True:
        frame, addr = s.recvfrom(65535)
        now = time.time_ns()
        # On the loopback each datagram is seen going out and coming in: once is enough.
        if addr[2] == PACKET_OUTGOING or len(frame) < 14 + 20 + 8:
            continue
        ip = frame[14:]
        if ip[0] >> 4 != 4 or ip[9] != 17:  # IPv4, UDP
            continue
        ihl = (ip[0] & 0x0F) * 4
        _, dport = struct.unpack("!HH", ip[ihl:ihl + 4])
        payload = ip[ihl + 8:]
        kind = None
        if dport == command_port and CONNECT.search(payload):
            kind = "connect"
        elif CONNECTED.search(payload):
            kind = "relayed" if dport == UI_PORT else "connected"
        if kind:
            print(now, kind, dport, flush=True)


if __name__ == "__main__":
    try:
        main(sys.argv)
    except KeyboardInterrupt:
        pass

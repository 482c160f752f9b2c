#!/usr/bin/python3
"""The window's connect benchmark's figures from its two records:

  CYCLES  one line per cycle: "<click ns> <painted ns>" (the START click, and
          the time of the sidecar that first showed STOP and "Connected")
  UDP     udp_times.py's lines: "<ns> connect|connected|relayed <port>"

For each cycle: what the user sees (click to painted "Connected"), the
service's own time (the Connect request's arrival to the "SessionConnected"
event leaving it), and the difference, the UI's share (the press's 120 ms
delay, the request's sending, the tap's relay, the event's handling and the
paint). Prints each cycle and the median, the spread (min, max, interquartile
range) of each figure, in milliseconds.

Usage: connect_report.py CYCLES UDP
"""
import statistics
import sys


def quartiles(xs):
    if len(xs) < 2:
        return xs[0], xs[0]
    q = statistics.quantiles(xs, n=4, method="inclusive")
    return q[0], q[2]


def main(argv):
    cycles = [tuple(map(int, l.split())) for l in open(argv[1]) if l.strip()]
    udp = []
    for l in open(argv[2]):
        p = l.split()
        if len(p) >= 2:
            udp.append((int(p[0]), p[1]))
    udp.sort()
    rows = []
    for i, (click, painted) in enumerate(cycles, 1):
        after = [(t, k) for t, k in udp if click <= t <= painted]
        req = next((t for t, k in after if k == "connect"), None)
        sent = next((t for t, k in after if k == "connected" and req is not None and t >= req), None)
        relayed = next((t for t, k in after if k == "relayed" and sent is not None and t >= sent), None)
        seen = (painted - click) / 1e6
        if req is None or sent is None:
            print(f"cycle {i}: seen {seen:.1f} ms; the service's datagrams were not seen", file=sys.stderr)
            continue
        service = (sent - req) / 1e6
        row = {"seen": seen, "service": service, "ui": seen - service,
               "click to request": (req - click) / 1e6}
        if relayed is not None:
            row["relay"] = (relayed - sent) / 1e6
            row["relayed to painted"] = (painted - relayed) / 1e6
        rows.append(row)
        print(f"cycle {i}: " + ", ".join(f"{k} {v:.1f} ms" for k, v in row.items()))
    if not rows:
        print("no cycle with the service's datagrams")
        return 1
    print(f"{len(rows)} cycles (ms)            median      min      max      q1      q3")
    for key in rows[0]:
        xs = [r[key] for r in rows if key in r]
        q1, q3 = quartiles(xs)
        print(f"  {key:<24} {statistics.median(xs):8.1f} {min(xs):8.1f} {max(xs):8.1f} {q1:7.1f} {q3:7.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

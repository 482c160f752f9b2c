#!/usr/bin/python3
"""Asks an X window to close, as a window manager does when the user clicks
the title bar's close button: a WM_PROTOCOLS client message carrying
WM_DELETE_WINDOW. A virtual X server without a window manager has nobody else
to ask.

Usage: wm_close.py WINDOW_ID   (decimal or 0x hexadecimal, as xdotool and
xwininfo print it; DISPLAY names the server). Debian's python3 with
python3-xlib runs it (/usr/bin/python3: another python3 may come first on PATH).
"""
import sys

from Xlib import X, display
from Xlib.protocol import event


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    wid = int(argv[1], 0)
    d = display.Display()
    win = d.create_resource_object("window", wid)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    offered = win.get_wm_protocols() or []
    if delete not in offered:
        print(f"wm_close: window {wid:#x} does not take WM_DELETE_WINDOW", file=sys.stderr)
        return 1
    msg = event.ClientMessage(window=win, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    win.send_event(msg, event_mask=X.NoEventMask)
    d.sync()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

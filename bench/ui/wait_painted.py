#!/usr/bin/python3
"""Waits until the window's sidecar (CORVANTA_UI_SIDECAR) shows the element
NAME with the text TEXT, and prints the time that sidecar was written, in ns
since the epoch: the window writes it once the paint that shows the change
has ended, and only when something shown changed, so its time is the paint's.

Usage: wait_painted.py SIDECAR SECONDS NAME TEXT [NAME TEXT ...]
Exit status 1 when it does not come within SECONDS.
"""
import json
import os
import sys
import time


def shows(doc, want):
    texts = {e.get("objectName"): e.get("text") for e in doc.get("elements", []) if e.get("shown")}
    return all(texts.get(name) == text for name, text in want)


def main(argv):
    path, limit = argv[1], float(argv[2])
    want = list(zip(argv[3::2], argv[4::2]))
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            before = os.stat(path).st_mtime_ns
            with open(path) as f:
                doc = json.load(f)
            # The same version of the file from stat to read (it is replaced whole).
            if os.stat(path).st_mtime_ns == before and shows(doc, want):
                print(before)
                return 0
        except (OSError, ValueError):
            pass
        time.sleep(0.002)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

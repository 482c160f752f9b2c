#!/usr/bin/python3
"""Reads the window's sidecar (CORVANTA_UI_SIDECAR: each named element's
objectName, class, geometry, text and whether it is shown) for a driver of
the real window.

Usage:
  sidecar_query.py FILE shown NAME        exit 0 when an element NAME is shown
  sidecar_query.py FILE text NAME         the text of the shown element NAME
  sidecar_query.py FILE centre NAME       "X Y": its centre in window pixels
  sidecar_query.py FILE texts             every shown element's name and text
  sidecar_query.py FILE focused           the name of the shown element with the keyboard focus
An element is named by its objectName, or by "text=TEXT" for the shown
element whose text is TEXT. A missing or half-written file counts as showing
nothing.
"""
import json
import sys


def find(doc, name):
    for e in doc.get("elements", []):
        if not e.get("shown"):
            continue
        if name.startswith("text="):
            if e.get("text") == name[5:]:
                return e
        elif e.get("objectName") == name:
            return e
    return None


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(argv[1]) as f:
            doc = json.load(f)
    except (OSError, ValueError):
        doc = {}
    what = argv[2]
    if what == "texts":
        for e in doc.get("elements", []):
            if e.get("shown"):
                print(f'{e["objectName"]} ({e["class"]}): {e.get("text", "")!r}')
        return 0
    if what == "focused":
        for e in doc.get("elements", []):
            if e.get("shown") and e.get("focused"):
                print(e["objectName"])
                return 0
        return 1
    e = find(doc, argv[3])
    if e is None:
        return 1
    if what == "shown":
        return 0
    if what == "text":
        print(e.get("text", ""))
        return 0
    if what == "centre":
        ratio = doc.get("devicePixelRatio", 1) or 1
        print(round((e["x"] + e["width"] / 2) * ratio), round((e["y"] + e["height"] / 2) * ratio))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

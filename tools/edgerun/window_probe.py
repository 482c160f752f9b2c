#!/usr/bin/python3
"""A stand-in for the window program in edgerun's world: reports what a
window would find there and speaks to the service as the window does.

It writes $CORVANTA_UI_DATA/probe-<pid>.json with its user, groups and
environment, the modes and owners of its folders, the deployment settings and
preferences it can read, the address smart.corvanta.cloud resolves to, and
whether it could read the command token (once the service made it). With the token it sends Init to
127.0.0.1:9483 and waits (up to 60 s) on the window's event port
127.0.0.1:9384 for "UeInitSuccess". Every datagram that reaches the event
port is appended to $CORVANTA_UI_DATA/probe-<pid>.events. It then runs until
it is ended (SIGTERM).
"""
import json
import os
import signal
import socket
import stat
import sys
import time


def folder(path):
    try:
        st = os.stat(path)
    except OSError as e:
        return {"error": e.strerror}
    return {"mode": oct(stat.S_IMODE(st.st_mode)), "uid": st.st_uid}


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        return {"error": str(e)}


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    ui = os.environ.get("CORVANTA_UI_DATA", "")
    data = os.environ.get("TALVO_DATA", "")
    base = os.path.join(ui, f"probe-{os.getpid()}")
    events = open(base + ".events", "a", buffering=1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 9384))

    report = {
        "uid": os.getuid(),
        "gid": os.getgid(),
        "groups": os.getgroups(),
        "env": {k: os.environ.get(k) for k in ("TALVO_DATA", "CORVANTA_UI_DATA", "XDG_RUNTIME_DIR", "HOME",
                                               "CORVANTA_EVENT_PORT", "CORVANTA_REGISTRY")},
        "ui_dir": folder(ui),
        "xdg_dir": folder(os.environ.get("XDG_RUNTIME_DIR", "")),
        "settings": read_json(os.path.join(data, "conf", "ui_settings.json")),
        "prefs": read_json(os.path.join(ui, "shared_preferences.json")),
    }
    try:
        report["smart_location"] = socket.gethostbyname("smart.corvanta.cloud")
    except OSError as e:
        report["smart_location"] = str(e)
    ca = report["settings"].get("extraCaFile", "")
    report["ca_readable"] = bool(ca) and os.access(ca, os.R_OK)
    token = None
    token_file = os.path.join(data, "conf", "cmd.token")
    # The service makes the token at its start, which may come after ours.
    end = time.monotonic() + 60
    while not os.path.exists(token_file) and time.monotonic() < end:
        time.sleep(0.2)
    try:
        with open(token_file) as f:
            token = f.read().strip()
        report["token"] = "ok"
    except OSError as e:
        report["token"] = e.strerror

    report["init"] = "not sent"
    if token:
        req = json.dumps({"action": "Init", "appversion": "1.0.0", "token": token}).encode()
        end = time.monotonic() + 60
        sock.settimeout(1)
        while time.monotonic() < end and report["init"] != "UeInitSuccess":
            # The command loop answers once the service is up; Init again
            # until it does, as the splash screen does.
            out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            out.sendto(req, ("127.0.0.1", 9483))
            out.close()
            stop = time.monotonic() + 5
            while time.monotonic() < stop:
                try:
                    msg = sock.recv(65536)
                except socket.timeout:
                    continue
                events.write(msg.decode(errors="replace") + "\n")
                if b'"UeInitSuccess"' in msg:
                    report["init"] = "UeInitSuccess"
                    break
    with open(base + ".json.tmp", "w") as f:
        json.dump(report, f)
    os.rename(base + ".json.tmp", base + ".json")

    sock.settimeout(None)
    while True:
        events.write(sock.recv(65536).decode(errors="replace") + "\n")


if __name__ == "__main__":
    main()

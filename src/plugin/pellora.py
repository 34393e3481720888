"""Pellora's helper for plugins.

A plugin talks to the daemon over its own standard input and output, one
JSON object per line. It has no network and no access to the daemon's
socket. Print nothing else to standard output: use log() or standard error.
"""
import json
import sys

_line = sys.stdin.readline()
_first = json.loads(_line) if _line.strip() else {}
_params = _first.get("params") or {}


def params():
    """The parameters of this run, defaults filled in."""
    return dict(_params)


def _send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def call(name, **args):
    """Asks the daemon for data; raises RuntimeError when the call fails."""
    _send({"call": name, "args": args})
    reply = json.loads(sys.stdin.readline())
    if "error" in reply:
        raise RuntimeError(name + ": " + str(reply["error"]))
    return reply.get("result")


def log(*values):
    """Adds a line to the run's logs."""
    _send({"log": " ".join(str(v) for v in values)})


def emit(data):
    """Hands the daemon the data for the scene; call it once, with a dict."""
    _send({"data": data})

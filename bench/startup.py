#!/usr/bin/env python3
"""Time from exec of `run` to the first /healthz 200 on an empty data directory, and the resident
and dirty memory of the idle station a few seconds later (Rss and Private_Dirty of smaps_rollup:
clean private pages count or not depending on what else maps the same libraries, dirty ones are
the station's own).

With --workspace the data directory is in a workspace (its cloud on a refused port) with one Slack
connect, whose Web API is a loopback stand-in here that answers auth.test at once and refuses
the Socket Mode connection, so that the connect keeps retrying meanwhile.

Usage: bench/startup.py [--workspace] [path to orvane-station] [runs]"""
import http.client
import http.server
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

from run_support import answer_json

args = [a for a in sys.argv[1:] if a != "--workspace"]
workspace = "--workspace" in sys.argv[1:]
binary = args[0] if len(args) > 0 else "build/release/station/orvane-station"
runs = int(args[1]) if len(args) > 1 else 20
env = dict(os.environ, NO_COLOR="1")


class Slack(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        method = self.path.rsplit("/", 1)[-1]
        if method == "auth.test":
            answer = {"ok": True, "team": "Acme", "team_id": "T1", "user_id": "UBOT"}
        elif method == "apps.connections.open":
            answer = {"ok": False, "error": "not_here"}
        else:
            answer = {"ok": True}
        answer_json(self, answer)

    def log_message(self, *_):
        pass


def lay_out_workspace(data):
    os.makedirs(os.path.join(data, "mesh"))
    with open(os.path.join(data, "mesh", "cloud.json"), "w") as f:
        json.dump({"origin": "http://127.0.0.1:9", "station": "s1", "workspace": "w1", "workspace_name": "Acme",
                   "name": "laptop", "relay_url": "http://127.0.0.1:9/relay", "grant_keys": []}, f)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"connects": [{"id": "c1", "slack": {"appToken": "xapp-1-a", "botToken": "xoxb-1"},
                                 "bind": {"runtime": "claude"}}]}, f)


if workspace:
    slack = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Slack)
    threading.Thread(target=slack.serve_forever, daemon=True).start()
    env["ORVANE_SLACK_API"] = f"http://127.0.0.1:{slack.server_address[1]}"
    env.pop("TOVIK_SLACK_API", None)
# A binary linked moments ago has its pages dirty in the page cache until they are written back,
# and smaps counts those as the process's dirty pages: write them back first.
os.sync()
times = []
rss = None
for i in range(runs):
    with tempfile.TemporaryDirectory() as d:
        os.mkdir(os.path.join(d, "app"))
        if workspace:
            lay_out_workspace(os.path.join(d, "data"))
        ports = os.path.join(d, "data", "run", "ports.json")
        start = time.perf_counter()
        p = subprocess.Popen([binary, "run", "--app", os.path.join(d, "app"), "--data", os.path.join(d, "data"),
                              "--port", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        while True:
            try:
                with open(ports) as f:
                    text = f.read()
                if text.endswith("\n"):
                    port = int("".join(c for c in text if c.isdigit()))
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
                    c.request("GET", "/healthz")
                    if c.getresponse().status == 200:
                        break
            except (OSError, ValueError, http.client.HTTPException):
                pass
            time.sleep(0.0005)
        times.append(time.perf_counter() - start)
        if i == runs - 1:
            time.sleep(3)
            with open(f"/proc/{p.pid}/smaps_rollup") as f:
                fields = {line.split(":")[0]: line.split(":")[1].strip() for line in f if ":" in line}
            rss = f"{fields.get('Rss')} resident, {fields.get('Private_Dirty')} dirty"
        p.send_signal(signal.SIGTERM)
        p.wait()
times.sort()
print(f"exec to first healthy /healthz: median {times[len(times) // 2] * 1000:.1f} ms, "
      f"best {times[0] * 1000:.1f} ms ({runs} runs)")
print(f"memory of the idle station: {rss}")

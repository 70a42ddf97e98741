#!/usr/bin/env python3
"""The station on the mesh, as a process: its idle resident memory with the mesh bound, registered
at one relay and one keeper held (against the same station out of a workspace, which binds no
mesh: the difference is the mesh's share), and the time from a restart of its relay to "held on
this relay" again.

Usage: bench/mesh_idle.py [path to orvane-station] [path to orvane-relay] [restarts]"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

from run_support import read, wait_for

binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/station/orvane-station"
relay_bin = sys.argv[2] if len(sys.argv) > 2 else "build/release/mesh/orvane-relay"
restarts = int(sys.argv[3]) if len(sys.argv) > 3 else 5
env = dict(os.environ, NO_COLOR="1")
# The station's lines read "<time> info orvane: held on this relay relay=…": the logger's name
# stands between the level and the message.
HELD = ": held on this relay"
DROPPED = ": not held on this relay"


def line_time(log, part, n):
    """The time of the n-th line (from 0) of the station's log that holds `part`."""
    lines = [line for line in read(log).splitlines() if part in line]
    return datetime.fromisoformat(lines[n].split()[0].replace("Z", "+00:00"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line.split()[1] for line in f if line.startswith("VmRSS")))


def start_relay(d, port=0):
    out = os.path.join(d, f"relay-{time.monotonic_ns()}.out")
    p = subprocess.Popen([relay_bin, "--listen", f"127.0.0.1:{port}"], stdout=open(out, "w"),
                         stderr=subprocess.STDOUT, env=env)
    wait_for(lambda: read(out).find("\n") > 0, 10)
    return p, read(out).split("\n", 1)[0]


def station(d, relay_url):
    data = os.path.join(d, "data")
    os.makedirs(os.path.join(data, "mesh"), exist_ok=True)
    os.makedirs(os.path.join(d, "app"), exist_ok=True)
    if relay_url:
        record = {"origin": "http://127.0.0.1:9", "station": "s", "workspace": "w", "workspace_name": "W",
                  "name": "n", "relay_url": relay_url, "relay_urls": [], "grant_keys": None, "peers": [],
                  "revocations": []}
        path = os.path.join(data, "mesh", "cloud.json")
        with open(path, "w") as f:
            json.dump(record, f)
        os.chmod(path, 0o600)
    log = os.path.join(d, "station.out")
    p = subprocess.Popen([binary, "run", "--app", os.path.join(d, "app"), "--data", data, "--port", "0"],
                         stdout=open(log, "w"), stderr=subprocess.STDOUT, env=env)
    return p, log


def idle_rss(with_mesh):
    with tempfile.TemporaryDirectory() as d:
        relay, url = start_relay(d) if with_mesh else (None, "")
        p, log = station(d, url)
        ok = wait_for(lambda: (HELD in read(log)) if with_mesh else ("ports.json" in read(log) or
                      os.path.exists(os.path.join(d, "data", "run", "ports.json"))))
        time.sleep(5)
        rss = rss_kib(p.pid)
        p.send_signal(signal.SIGTERM)
        p.wait()
        if relay:
            relay.kill()
        return ok, rss


def restart_times():
    times = []
    with tempfile.TemporaryDirectory() as d:
        relay, url = start_relay(d)
        port = int(url.rsplit(":", 1)[1])
        p, log = station(d, url)
        wait_for(lambda: read(log).count(HELD) == 1)
        for i in range(restarts):
            # Measured by the station's own line times, so that the relay's start (which the
            # keeper does not wait for) and this script's polling do not count.
            killed = datetime.now(timezone.utc)
            relay.kill()
            relay.wait()
            relay, _ = start_relay(d, port)
            if not wait_for(lambda: read(log).count(HELD) == i + 2, 120):
                times.append(None)
                break
            dropped_at = line_time(log, DROPPED, i)
            held_at = line_time(log, HELD, i + 1)
            times.append(((dropped_at - killed).total_seconds(), (held_at - killed).total_seconds()))
        p.send_signal(signal.SIGTERM)
        p.wait()
        relay.kill()
    return times


ok, with_mesh = idle_rss(True)
_, without = idle_rss(False)
print(f"idle resident memory: {with_mesh / 1024:.1f} MiB with the mesh bound, registered and held "
      f"({'held' if ok else 'NOT held'}); {without / 1024:.1f} MiB out of a workspace; "
      f"the mesh's share {(with_mesh - without) / 1024:.1f} MiB")
for t in restart_times():
    if t is None:
        print("relay killed and restarted at once: NOT held again within 120 s")
        continue
    seen, held = t
    print(f"relay killed and restarted at once: the keeper saw the drop after {seen * 1000:.0f} ms, "
          f"held again after {held * 1000:.0f} ms")

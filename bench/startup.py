#!/usr/bin/env python3
"""Time from exec of `run` to the first /healthz 200 on an empty data directory, and the resident
and dirty memory of the idle station a few seconds later (Rss and Private_Dirty of smaps_rollup:
clean private pages count or not depending on what else maps the same libraries, dirty ones are
the station's own).

Usage: bench/startup.py [path to orvane-station] [runs]"""
import http.client
import os
import signal
import subprocess
import sys
import tempfile
import time

binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/station/orvane-station"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
env = dict(os.environ, NO_COLOR="1")
# A binary linked moments ago has its pages dirty in the page cache until they are written back,
# and smaps counts those as the process's dirty pages: write them back first.
os.sync()
times = []
rss = None
for i in range(runs):
    with tempfile.TemporaryDirectory() as d:
        os.mkdir(os.path.join(d, "app"))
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

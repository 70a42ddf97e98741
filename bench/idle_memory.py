#!/usr/bin/env python3
"""The idle station's memory through `orvane-station run`, for each binary given, alternately,
round after round (medians at the end):

  rest       out of a workspace, once the start's work has settled: the update check (against a
             loopback HTTPS stand-in of the vendors' origin, which the check's TLS set-up refuses:
             the trust store is loaded, as a real check loads it), the HTTP client's quiet close,
             the first look at the free memory (which lets go of the loaded pages the start
             touched) and a minute of rest after it, in which the station maps again the code its
             rest runs
  workspace  in a workspace whose mesh is registered and held at a local relay (a TLS handshake
             with it), settled the same way

Each reports Rss and Private_Dirty of smaps_rollup and the thread count; with --maps, the
mappings of the last round's processes over 256 KiB resident, by file (anonymous ones together).

Usage: bench/idle_memory.py [--rounds N] [--settle S] [--maps] [orvane-station ...]
       (default: build/release/station/orvane-station; the relay from build/release/mesh)"""
import http.server
import json
import os
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from run_support import answer_json, read, wait_for

argv = sys.argv[1:]


def option(name, default):
    if name in argv:
        i = argv.index(name)
        value = argv[i + 1]
        del argv[i:i + 2]
        return value
    return default


rounds = int(option("--rounds", "3"))
# The HTTP client closes after 10 s without a transfer and the memory is looked at every 30 s; the
# first look lets go of the loaded pages, and what rest maps again shows only over the next minute.
settle = float(option("--settle", "95"))
show_maps = "--maps" in argv
argv = [a for a in argv if a != "--maps"]
binaries = argv or ["build/release/station/orvane-station"]
relay_bin = os.environ.get("ORVANE_RELAY", "build/release/mesh/orvane-relay")
HELD = ": held on this relay"


class Registry(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        answer_json(self, {"version": "1.0.0"})

    def log_message(self, *_):
        pass


def vendor_origin(d):
    """A loopback HTTPS server with a certificate of its own, which the station does not trust."""
    key, cert = os.path.join(d, "key.pem"), os.path.join(d, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Registry)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"https://127.0.0.1:{server.server_address[1]}"


def memory(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        fields = {line.split(":")[0]: int(line.split()[1]) for line in f if line.endswith("kB\n")}
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return fields["Rss"], fields["Private_Dirty"], threads


def mappings(pid):
    by = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if not parts[0].endswith(":"):
                path = parts[5] if len(parts) > 5 else ""
                # Thread stacks and the allocator's other heaps are anonymous mappings too.
                name = "[anon]" if not path or path == "[stack]" else os.path.basename(path)
                by.setdefault(name, [0, 0])
            elif parts[0] == "Rss:":
                by[name][0] += int(parts[1])
            elif parts[0] == "Private_Dirty:":
                by[name][1] += int(parts[1])
    return sorted(((v[0], v[1], k) for k, v in by.items() if v[0] >= 256), reverse=True)


def one_run(binary, origin, workspace):
    with tempfile.TemporaryDirectory() as d:
        data = os.path.join(d, "data")
        os.makedirs(os.path.join(data, "mesh"))
        os.makedirs(os.path.join(d, "app"))
        relay = None
        if workspace:
            out = os.path.join(d, "relay.out")
            relay = subprocess.Popen([relay_bin, "--listen", "127.0.0.1:0"], stdout=open(out, "w"),
                                     stderr=subprocess.STDOUT)
            wait_for(lambda: "\n" in read(out), 10)
            record = {"origin": "http://127.0.0.1:9", "station": "s", "workspace": "w", "workspace_name": "W",
                      "name": "n", "relay_url": read(out).split("\n", 1)[0], "relay_urls": [], "grant_keys": None,
                      "peers": [], "revocations": []}
            path = os.path.join(data, "mesh", "cloud.json")
            with open(path, "w") as f:
                json.dump(record, f)
            os.chmod(path, 0o600)
        log = os.path.join(d, "station.out")
        env = dict(os.environ, NO_COLOR="1", ORVANE_VENDOR_ORIGIN=origin)
        p = subprocess.Popen([binary, "run", "--app", os.path.join(d, "app"), "--data", data, "--port", "0"],
                             stdout=open(log, "w"), stderr=subprocess.STDOUT, env=env)
        up = wait_for(lambda: os.path.exists(os.path.join(data, "run", "ports.json")))
        if workspace:
            up = up and wait_for(lambda: HELD in read(log))
        time.sleep(settle)
        result = memory(p.pid) if up else None
        maps = mappings(p.pid) if up and show_maps else []
        p.send_signal(signal.SIGTERM)
        p.wait()
        if relay:
            relay.kill()
            relay.wait()
        return result, maps


def main():
    # A binary linked moments ago has its pages dirty in the page cache until they are written
    # back, and smaps counts those as the process's dirty pages: write them back first.
    os.sync()
    with tempfile.TemporaryDirectory() as d:
        origin = vendor_origin(d)
        results = {(b, w): [] for b in binaries for w in (False, True)}
        last_maps = {}
        for r in range(rounds):
            for workspace in (False, True):
                for b in binaries:
                    got, maps = one_run(b, origin, workspace)
                    results[(b, workspace)].append(got)
                    last_maps[(b, workspace)] = maps
                    where = "workspace" if workspace else "rest"
                    text = f"{got[0] / 1024:.1f} MiB resident, {got[1] / 1024:.1f} MiB dirty, {got[2]} threads" \
                        if got else "did not come up"
                    print(f"round {r + 1} {where:9} {b}: {text}", flush=True)
        print("medians:")
        for (b, workspace), runs in results.items():
            runs = [x for x in runs if x]
            if not runs:
                continue
            where = "workspace" if workspace else "rest"
            print(f"  {where:9} {b}: {statistics.median(x[0] for x in runs) / 1024:.1f} MiB resident, "
                  f"{statistics.median(x[1] for x in runs) / 1024:.1f} MiB dirty, "
                  f"{statistics.median(x[2] for x in runs):.0f} threads")
        for (b, workspace), maps in last_maps.items():
            if not maps:
                continue
            print(f"mappings ({'workspace' if workspace else 'rest'}, {b}): resident KiB, dirty KiB")
            for rss, dirty, name in maps:
                print(f"  {rss:6d} {dirty:6d}  {name}")


main()

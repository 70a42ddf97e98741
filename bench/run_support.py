"""What the benchmark scripts that run `orvane-station` share: polling with a limit, reading a
file that may not be there yet, and a loopback stand-in's JSON answer."""
import json
import time


def wait_for(pred, limit=60.0, every=0.002):
    """Asks `pred` again and again until it holds (True) or `limit` seconds passed (False)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(every)
    return False


def read(path):
    """The file's text, or "" while it is not there."""
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def answer_json(handler, value, status=200):
    """Answers an http.server request with `value` as JSON, keeping the connection open."""
    body = json.dumps(value).encode()
    handler.send_response(status)
    handler.send_header("content-type", "application/json")
    handler.send_header("content-length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)

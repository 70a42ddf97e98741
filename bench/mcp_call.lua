-- wrk: the requests an MCP client (the official TypeScript SDK) sends for a tools/call of the
-- trivial tool "echo", byte for byte, on keep-alive connections. MCP_TOKEN is the bearer token;
-- MCP_TOOL and MCP_ARGS (JSON) call another tool instead; MCP_PING=1 sends pings.
wrk.method = "POST"
wrk.path = "/mcp"
wrk.headers["mcp-protocol-version"] = "2025-11-25"
wrk.headers["Authorization"] = "Bearer " .. (os.getenv("MCP_TOKEN") or "")
wrk.headers["content-type"] = "application/json"
wrk.headers["accept"] = "application/json, text/event-stream"
wrk.headers["accept-language"] = "*"
wrk.headers["sec-fetch-mode"] = "cors"
wrk.headers["user-agent"] = "node"
wrk.headers["accept-encoding"] = "gzip, deflate"

local tool = os.getenv("MCP_TOOL") or "echo"
local args = os.getenv("MCP_ARGS") or '{"text":"hi"}'
local ping = os.getenv("MCP_PING") == "1"
local id = 0
request = function()
  id = id + 1
  local body = '{"method":"tools/call","params":{"name":"' .. tool .. '","arguments":' .. args .. '},"jsonrpc":"2.0","id":' .. id .. '}'
  if ping then body = '{"method":"ping","jsonrpc":"2.0","id":' .. id .. '}' end
  return wrk.format(nil, nil, nil, body)
end

done = function(summary, latency, requests)
  local failed = summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.timeout
  io.write(string.format("RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d failed=%d max_us=%d connect=%d " ..
    "read=%d write=%d timeout=%d status=%d\n", summary.requests, summary.duration, latency:percentile(50),
    latency:percentile(99), failed, latency.max, summary.errors.connect, summary.errors.read, summary.errors.write,
    summary.errors.timeout, summary.errors.status))
end

-- wrk: the request the helper script's curl sends for `orvane-job notify build done`, on
-- keep-alive connections. JOB_TOKEN is the job's token.
wrk.method = "POST"
wrk.path = "/jobs/notify"
wrk.headers["Authorization"] = "Bearer " .. (os.getenv("JOB_TOKEN") or "")
wrk.headers["content-type"] = "text/plain; charset=utf-8"
wrk.headers["user-agent"] = "curl/7.88.1"
wrk.headers["accept"] = "*/*"
wrk.body = "build done"

done = function(summary, latency, requests)
  local failed = summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.timeout
  io.write(string.format("RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d failed=%d\n", summary.requests,
    summary.duration, latency:percentile(50), latency:percentile(99), failed))
end

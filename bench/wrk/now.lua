-- Asks for the feed as a display does (identified, keep-alive) and prints
-- the request rate and the 99th percentile latency in one line each.
wrk.method = "GET"
wrk.path = "/now"
wrk.headers["X-Vantro-Display"] = "wrk;0.0;;oled"
wrk.headers["Connection"] = "keep-alive"

done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  io.write(string.format("requests/s: %.0f\n", summary.requests / secs))
  io.write(string.format("p99 latency: %.2f ms\n", latency:percentile(99) / 1000))
  io.write(string.format("errors: %d\n", summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.status + summary.errors.timeout))
end

-- Asks for the feed as a display that keeps its copy does: the copy's tag in
-- If-None-Match (the first script argument), so each answer is a 304.
-- Prints the same lines as now.lua.
wrk.method = "GET"
wrk.path = "/now"
wrk.headers["X-Vantro-Display"] = "wrk;0.0;;oled"
wrk.headers["Connection"] = "keep-alive"

local req
init = function(args)
  wrk.headers["If-None-Match"] = args[1]
  req = wrk.format()
end

request = function()
  return req
end

done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  io.write(string.format("requests/s: %.0f\n", summary.requests / secs))
  io.write(string.format("p99 latency: %.2f ms\n", latency:percentile(99) / 1000))
  io.write(string.format("errors: %d\n", summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.status + summary.errors.timeout))
end

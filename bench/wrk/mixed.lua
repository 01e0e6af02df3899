-- A mixed load as displays and browsers make it: the feed (identified as a
-- display), each cached cover in turn, the text line. Arguments: how many
-- answers each wrk thread waits for before it stops, then the paths to cycle.
local paths, stopAfter, answers, n = {}, 0, 0, 0

init = function(args)
  stopAfter = tonumber(args[1])
  for i = 2, #args do paths[#paths + 1] = args[i] end
end

request = function()
  n = n + 1
  return wrk.format("GET", paths[(n % #paths) + 1], {["X-Vantro-Display"] = "bench-mixed;1.0;;strip"})
end

response = function(status, headers, body)
  answers = answers + 1
  if answers >= stopAfter then wrk.thread:stop() end
end

done = function(summary, latency, requests)
  io.write(string.format("requests: %d\n", summary.requests))
  io.write(string.format("errors: %d\n", summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.status + summary.errors.timeout))
end

-- wrk script: every request asks for one random 1 MiB range (aligned to 1 MiB) of the file.
-- BENCH_PATH is the URL path, BENCH_FILE_SIZE the file's size in bytes, BENCH_API_KEY an
-- optional key sent as X-API-Key.
local path = os.getenv("BENCH_PATH")
local size = tonumber(os.getenv("BENCH_FILE_SIZE"))
local key = os.getenv("BENCH_API_KEY")
local piece = 1048576
local pieces = math.floor(size / piece)
local counter = 0

function setup(thread)
    counter = counter + 1
    thread:set("seed", counter)
end

function init(args)
    math.randomseed(seed or 1)
end

function request()
    local first = math.random(0, pieces - 1) * piece
    local headers = { ["Range"] = "bytes=" .. first .. "-" .. (first + piece - 1) }
    if key and key ~= "" then headers["X-API-Key"] = key end
    return wrk.format("GET", path, headers)
end

function done(summary, latency, requests)
    io.write(string.format("BENCH requests=%d bytes=%d errors_status=%d duration_us=%d p50_us=%d p99_us=%d\n",
        summary.requests, summary.bytes, summary.errors.status, summary.duration,
        latency:percentile(50), latency:percentile(99)))
end

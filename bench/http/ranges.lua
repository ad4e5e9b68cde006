-- wrk script: every request asks for 1 MiB of the 64 MiB file at a random
-- offset; half the offsets are page-aligned, half land anywhere, so both the
-- zero-copy fast path and the unaligned path are exercised.
local fileSize = 64 * 1024 * 1024
local chunk = 1024 * 1024
local threadCount = 0

function setup(thread)
    threadCount = threadCount + 1
    thread:set("id", threadCount)
end

function init(args)
    -- Each thread has its own Lua state; seed them apart.
    math.randomseed(os.time() * 1000 + (id or 0))
end

function request()
    local offset
    if math.random(2) == 1 then
        offset = math.random(0, (fileSize - chunk) / 4096) * 4096
    else
        offset = math.random(0, fileSize - chunk)
    end
    return wrk.format("GET", wrk.path, {Range = "bytes=" .. offset .. "-" .. (offset + chunk - 1)})
end

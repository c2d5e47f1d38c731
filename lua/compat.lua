-- Makes VMs newer than 5.1 look like 5.1 where the library relies on it.
local version = tonumber(string.match(_VERSION, "^Lua ([0-9%.]+)$") or "5.1")

if version and version > 5.1 then
    local running = coroutine.running
    -- 5.1 meaning: nil on the main thread (ko.wait relies on it).
    coroutine.running = function()
        local co, ismain = running()
        if ismain then return nil end
        return co
    end
    rawset(_G, "unpack", table.unpack)
    rawset(_G, "loadstring", load)
end

-- ko._traceback: turns every script error into the text the engine logs, and keeps
-- a copy of it in log.txt on desktop platforms.
local marker = "__coroutine__"
local desktop = {windows = true, osx = true, linux = true}

local function error_value_text(msg)
    local t = type(msg)
    if t == "string" or t == "number" then return msg end
    local mt = getmetatable(msg)
    if type(mt) == "table" and mt.__tostring then
        local ok, s = pcall(tostring, msg)
        if ok and type(s) == "string" then return s end
    end
    return "(error object is a " .. t .. " value)"
end

-- The text after the last marker, or nil when there is none.
local function after_last_marker(msg)
    local last
    local from = 1
    while true do
        local s, e = string.find(msg, marker, from, true)
        if not s then break end
        last = e
        from = e + 1
    end
    if last then return string.sub(msg, last + 1) end
    return nil
end

function ko._traceback(msg, thread)
    msg = error_value_text(msg)
    if type(msg) == "string" then
        -- Already handled by ko.step_action and raised again behind the marker.
        local inner = after_last_marker(msg)
        if inner then return inner end
    end

    local text
    if thread then
        -- A dead coroutine's stack starts at the failing function, level 0.
        text = debug.traceback(thread, msg, 0)
    else
        text = debug.traceback(msg, 2)
    end
    if type(text) ~= "string" then text = tostring(text) end
    -- Native frames: "[C]", or LuaJIT's "[builtin#N]" for its fast functions.
    text = string.gsub(text, "\n\t%[C%]:[^\n]*", "")
    text = string.gsub(text, "\n\t%[builtin#%d+%]:[^\n]*", "")
    text = string.gsub(text, "\nstack traceback:$", "")
    text = string.gsub(text, "\t", "    ")

    if desktop[ko.platform] and ko.app_data_dir then
        local f = io.open(ko.app_data_dir .. "log.txt", "w")
        if f then
            f:write(text, "\n")
            f:close()
        end
        -- The error stays in log.txt: later log() calls append to it.
        ko._log_file_started = true
    end
    return text
end

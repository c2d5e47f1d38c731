-- ko.save_state and ko.load_state: one named Lua value, as Lua source or JSON, in a
-- file of the data directory, the iOS preferences or the page's local storage.
local G = _G
local setfenv = rawget(G, "setfenv")
local load52 = not setfenv and rawget(G, "load")

-- A JavaScript string literal that stores any bytes exactly: backslash and quote
-- escaped, and every line terminator (U+2028 and U+2029 end lines in JS source too).
-- Other control bytes are left alone: a table miss keeps the match.
local js_escapes = {["\\"] = "\\\\", ["\""] = "\\\"", ["\n"] = "\\n", ["\r"] = "\\r", ["\0"] = "\\x00"}
local function js_string(s)
    s = string.gsub(s, "[%c\\\"]", js_escapes)
    s = string.gsub(s, "\226\128\168", "\\u2028")
    s = string.gsub(s, "\226\128\169", "\\u2029")
    return "\"" .. s .. "\""
end

local function save_path(name) return ko.app_data_dir .. name .. ".sav" end

-- Returns true, or nil and the message it logged.
function ko.save_state(name, state, format)
    format = format or "lua"
    local text
    if format == "lua" then
        text = "return " .. table.tostring(state)
    elseif format == "json" then
        text = ko.to_json(state)
    else
        error("unknown format: " .. tostring(format), 2)
    end
    if ko.platform == "html" then
        ko.eval_js("localStorage.setItem(" .. js_string(name) .. ", " .. js_string(text) .. ")")
        return true
    elseif ko.platform == "ios" then
        ko.ios_store_pref(name, text)
        return true
    end
    local path = save_path(name)
    local done, step, reason = ko._write_save(path, text)
    if done then return true end
    local msg = string.format("error %s '%s'\n%s", step, path, reason)
    log("%s", msg)
    return nil, msg
end

-- What a "lua" save may use: the value constructors that table.tostring writes.
local function save_env()
    return {vec2 = vec2, vec3 = vec3, vec4 = vec4, mat2 = mat2, mat3 = mat3, mat4 = mat4, quat = quat}
end

-- What running a save's chunk may cost, by the length of its text. The text that
-- table.tostring writes runs in less than one instruction and a dozen bytes per byte
-- of it, and in milliseconds; a chunk that loops or builds strings is stopped long
-- before it costs seconds or more than a few times its file in memory.
local function instruction_bound(len) return 1000000 + 16 * len end
local function byte_bound(len) return 4194304 + 64 * len end
local function time_bound(len) return 2 + 2 * len / 1048576 end
local bound_reasons = {["instruction limit reached"] = true, ["memory limit reached"] = true,
                       ["time limit reached"] = true}

-- A save can come from someone else (a shared file): no bytecode, no globals, and
-- bounded work, memory and time. Returns the value, or false and the reason for a bound.
local function run_lua_save(text, name)
    if string.sub(text, 1, 1) == "\27" then error("binary chunk refused", 0) end
    local chunk, err
    if setfenv then
        chunk, err = loadstring(text, "=" .. name)
        if chunk then setfenv(chunk, save_env()) end
    else
        chunk, err = load52(text, "=" .. name, "t", save_env())
    end
    if not chunk then error(err, 0) end
    local len = #text
    local ok, value = ko._run_bounded(chunk, instruction_bound(len), byte_bound(len), time_bound(len))
    if ok then return value end
    if bound_reasons[value] then return false, value end
    error(value, 0)
end

local function read_save(name)
    if ko.platform == "html" then
        return ko.eval_js("localStorage.getItem(" .. js_string(name) .. ")")
    elseif ko.platform == "ios" then
        return ko.ios_retrieve_pref(name)
    end
    local f = io.open(save_path(name), "r")
    if not f then return nil end
    local text = f:read("*a")
    f:close()
    return text
end

local function load_value(name, format)
    local text = read_save(name)
    if text == nil then return nil end
    if format == "lua" then
        local value, bound = run_lua_save(text, name)
        if value == false and bound then
            local where = (ko.platform == "html" or ko.platform == "ios") and name or save_path(name)
            log("%s", string.format("error loading '%s'\n%s", where, bound))
            return nil
        end
        return value
    end
    local value, err = ko.parse_json(text)
    if value == nil and err then error("error parsing JSON while loading " .. name .. ":\n" .. err, 0) end
    return value
end

function ko.load_state(name, format)
    format = format or "lua"
    if format ~= "lua" and format ~= "json" then error("unknown save format: " .. tostring(format), 2) end
    local ok, value = pcall(load_value, name, format)
    if not ok then return nil end
    return value
end

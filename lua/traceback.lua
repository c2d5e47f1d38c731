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

-- The error text the page shows now, and the last one logged: an action failing every
-- step must not rebuild the page, rewrite the file and flood the error stream each time.
local shown_text, printed_text
-- A page that could not be built where the error was caught, tried again next step.
local pending_page

local function log_file_path()
    if desktop[ko.platform] and ko.app_data_dir then return ko.app_data_dir .. "log.txt" end
    return nil
end

local function write_log_file(text)
    local path = log_file_path()
    if not path then return end
    local f = io.open(path, "w")
    if f then
        f:write(text, "\n")
        f:close()
    end
    -- The error stays in log.txt: later log() calls append to it.
    ko._log_file_started = true
end

local function page_text(text)
    local t = "ERROR:\n\n" .. text .. "\n\n"
    if ko.support_email then
        t = t .. "\nPlease send a screenshot of this error to " .. tostring(ko.support_email) .. ".\n"
    end
    local path = log_file_path()
    if path then
        t = t .. "\nA copy of this error has been saved to " .. path .. ".\n\nPress ESC to close the application.\n"
    end
    return t
end

local function build_page(win, text)
    local W, H = win.pixel_width, win.pixel_height
    win.clear_color = vec4(0, 0, 1, 1)
    local scene = ko.bind{P = math.ortho(0, W, 0, H, -1, 1)}
    scene:append(ko.translate(10, H - 10) ^ ko.text(page_text(text), vec4(1, 1, 1, 1), "left", "top"))
    scene:action(function()
        if win:key_pressed("escape") then win:close() end
    end)
    win.scene = scene
end

local function show_page(text)
    local win = ko._main_window
    if not win then return end
    pending_page = text
    if pcall(build_page, win, text) then pending_page = nil end
end

-- Before the failed scene runs again: a page left over from an error caught without
-- stack to spare, or one the native handler had to trace by itself. Registered by
-- setup.lua, which runs after this script.
function ko._error_page_pre_frame()
    local untraced = rawget(ko, "_untraced_error")
    if untraced ~= nil then
        ko._untraced_error = nil
        if type(untraced) == "string" then
            untraced = string.gsub(untraced, "\t", "    ")
            if untraced ~= shown_text then
                shown_text = untraced
                write_log_file(untraced)
                pending_page = untraced
            end
        end
    end
    if pending_page and ko._main_window then
        local text = pending_page
        pending_page = nil
        pcall(build_page, ko._main_window, text)
    end
end

-- Logged by the native caller unless false: a text already logged is not logged again.
local function once(text)
    if text == printed_text then return false end
    printed_text = text
    return text
end

-- The traceback of an error caught by the engine only to clean up and raise it again
-- (ko.buffer_pool): taken where it was raised, while that stack still exists.
local kept_msg, kept_text

local function strip_native_frames(text)
    -- Native frames: "[C]", or LuaJIT's "[builtin#N]" for its fast functions.
    text = string.gsub(text, "\n\t%[C%]:[^\n]*", "")
    text = string.gsub(text, "\n\t%[builtin#%d+%]:[^\n]*", "")
    return text
end

-- True when the stack of text is the outer part of the stack of story.
local function is_outer_part(text, story)
    local now = string.match(text, "\nstack traceback:(.*)$")
    return now ~= nil and (now == "" or string.sub(story, -#now) == now)
end

-- The kept traceback, when it is the story of this error: the same message, and the
-- stack seen now is the outer part of the kept one. Either way it is used up.
local function kept_story(msg, text)
    local story, story_msg = kept_text, kept_msg
    kept_msg, kept_text = nil, nil
    if story and msg == story_msg and is_outer_part(text, story) then return story end
    return text
end

local function keep(msg)
    local story, story_msg = kept_text, kept_msg
    kept_msg, kept_text = nil, nil
    -- No room after a stack overflow: trying would fail and replace the error.
    if type(msg) ~= "string" or string.sub(msg, -14) == "stack overflow" then return end
    -- From the frame that raised it: above are keep, pcall and the handler.
    local text = debug.traceback(msg, 4)
    if type(text) ~= "string" then return end
    text = strip_native_frames(text)
    -- An inner pool has kept the longer story already when an outer one sees the error.
    if story and msg == story_msg and is_outer_part(text, story) then text = story end
    kept_msg, kept_text = msg, text
end

-- The error the handler was given, until it returns: when it runs out of stack the
-- pool asks for it (calling the handler with nil) and raises it in place of its own.
local given

-- The message handler of ko.buffer_pool's protected call: hands the error on as it is.
function ko._keep_traceback(msg)
    if msg == nil then
        local m = given
        given = nil
        return m
    end
    given = msg
    pcall(keep, msg)
    given = nil
    return msg
end

function ko._traceback(msg, thread)
    msg = error_value_text(msg)
    if type(msg) == "string" then
        -- Already handled by ko.step_action and raised again behind the marker; only
        -- the outermost caller, the native handler, prints it.
        local inner = after_last_marker(msg)
        if inner then
            if thread then return inner end
            return once(inner)
        end
    end

    local text
    if thread then
        -- A dead coroutine's stack starts at the failing function, level 0.
        text = debug.traceback(thread, msg, 0)
    else
        text = debug.traceback(msg, 2)
    end
    if type(text) ~= "string" then text = tostring(text) end
    text = kept_story(msg, strip_native_frames(text))
    text = string.gsub(text, "\nstack traceback:$", "")
    text = string.gsub(text, "\t", "    ")

    if text ~= shown_text then
        shown_text = text
        -- The file first: building the page may fail for want of stack.
        write_log_file(text)
        show_page(text)
    end
    if thread then return text end
    return once(text)
end

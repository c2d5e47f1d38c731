-- Socket objects without a peer: argument checks, closing, fields, and the port a
-- collected listener gives back.

local function tcp() return ko.socket("inet", "stream", "tcp") end

-- A free port: binding a listener to it works.
local function listener()
    for _ = 1, 200 do
        local port = math.random(20000, 60000)
        local s = tcp()
        if pcall(s.bind, s, port) then
            s:listen(4)
            return s, port
        end
        s:close()
    end
    error("no free port")
end

local function message(fn, ...)
    local ok, err = pcall(fn, ...)
    if ok then return "no error" end
    return (string.gsub(tostring(err), "^[^:]*:%d+: ", ""))
end

test("ko.socket checks domain, type and protocol in order", function()
    local rows = {
        {{"inet6", "stream", "tcp"}, "unsupported socket domain: inet6"},
        {{"inet", "raw", "tcp"}, "unsupported socket type: raw"},
        {{"inet", "stream", "sctp"}, "unsupported socket protocol: sctp"},
        {{{}, "stream", "tcp"}, "missing argument 1 (domain)"},
        {{"inet", true, "tcp"}, "missing argument 2 (type)"},
        {{"inet", "stream", print}, "missing argument 3 (protocol)"},
        {{5, "stream", "tcp"}, "unsupported socket domain: 5"},
    }
    for _, r in ipairs(rows) do
        expect_eq(message(ko.socket, r[1][1], r[1][2], r[1][3]), r[2])
    end
    expect_eq(message(ko.socket, "inet", "stream"), "expecting at least 3 arguments")
    local u = ko.socket("inet", "dgram", "udp")
    u:close()
end)

test("methods check their object and their arguments", function()
    local s = tcp()
    expect_eq(message(s.send, 5, "x"), "expecting a value of type 'socket' at position 1 (got 'number')")
    expect_eq(message(s.send, s), "expecting at least 2 arguments")
    expect_eq(message(s.recv), "expecting at least 1 argument")
    expect_eq(message(s.send, s, 42), "invalid argument of type number")
    expect_eq(message(s.send, s, {}), "invalid argument of type table")
    expect_eq(message(s.bind, s, 70000), "port must be between 0 and 65535")
    expect_eq(message(s.bind, s, -1), "port must be between 0 and 65535")
    expect_true(string.find(message(s.bind, s, "x"), "number expected", 1, true), message(s.bind, s, "x"))
    s:close()
end)

test("a closed socket refuses sending and receiving; closing twice is harmless", function()
    local s = tcp()
    s:close()
    s:close()
    expect_eq(message(s.send, s, "x"), "invalid socket")
    expect_eq(message(s.recv, s), "invalid socket")
    expect_eq(message(s.listen, s, 1), "listen failed")
    expect_eq(message(s.accept, s), "accept failed")
    expect_eq(message(s.bind, s, 0), "bind failed")
end)

test("fields cannot be set on a socket; unknown ones read as nil", function()
    local s = tcp()
    expect_eq(message(function() s.name = 1 end), "cannot set field 'name' of a socket")
    expect_eq(message(function() s.send = 1 end), "cannot set field 'send' of a socket")
    expect_eq(s.name, nil)
    expect_eq(type(s.recv), "function")
    s:close()
end)

test("a collected listener frees its port", function()
    local s, port = listener()
    local again = tcp()
    expect_eq(message(again.bind, again, port), "bind failed")
    again:close()
    s = nil
    collectgarbage()
    collectgarbage()
    local fresh = tcp()
    fresh:bind(port)
    fresh:listen(1)
    fresh:close()
end)

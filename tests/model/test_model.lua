-- ko.load_obj as a game uses it: views over the returned buffer with the stride and
-- offsets it gives, and errors raised with the bare message.

local function write_temp(text)
    local path = os.tmpname()
    local f = assert(io.open(path, "wb"))
    f:write(text)
    f:close()
    return path
end

test("a textured, lit triangle as attribute views", function()
    local path = write_temp(table.concat({
        "# one triangle",
        "v 0 0 0", "v 2 0 0", "v 0 2 0",
        "vt 0 0", "vt 1 0", "vt 0 1",
        "vn 0 0 1",
        "f 1/1/1 2/2/1 3/3/1",
    }, "\r\n"))
    local buf, stride, noff, toff = ko.load_obj("@" .. path)
    os.remove(path)
    expect_eq(#buf, 96)
    expect_eq(stride, 32)
    expect_eq(noff, 12)
    expect_eq(toff, 24)
    local vert = buf:view("vec3", 0, stride)
    local norm = buf:view("vec3", noff, stride)
    local uv = buf:view("vec2", toff, stride)
    expect_eq(#vert, 3)
    expect_eq(vert[2].x, 2)
    expect_eq(vert[3].y, 2)
    expect_eq(norm[3].z, 1)
    expect_eq(uv[2].x, 1)
    expect_eq(uv[3].y, 1)
end)

test("plain positions give no offsets", function()
    local path = write_temp("v 1 2 3\nv 4 5 6\nv 7 8 9\nf 3 2 1")
    local buf, stride, noff, toff = ko.load_obj("@" .. path)
    os.remove(path)
    expect_eq(stride, 12)
    expect_eq(noff, nil)
    expect_eq(toff, nil)
    expect_eq(select("#", ko.load_obj("@" .. write_temp("v 0 0 0\nf 1 1 1\n"))), 4)
    local f = buf:view("float")
    expect_eq(f[1], 7)
    expect_eq(f[9], 3)
end)

test("errors carry only the message", function()
    local path = write_temp("v 0 0 0\nf 1 1 1 1\n")
    local ok, err = pcall(ko.load_obj, "@" .. path)
    os.remove(path)
    expect_eq(ok, false)
    expect_eq(err, "@" .. path .. ": sorry, only triangle faces are currently supported (f0=4)")
    path = write_temp("v 0 0 0\nf 1 1 2\n")
    ok, err = pcall(ko.load_obj, "@" .. path)
    os.remove(path)
    expect_eq(err, "@" .. path .. ": missing vertex in face 1, vertex 3")
    ok, err = pcall(ko.load_obj, "missing.obj")
    expect_eq(ok, false)
    expect_true(err:find("missing.obj", 1, true) and not err:find("test_model", 1, true), err)
    expect_error("expecting at least 1 argument", ko.load_obj)
    expect_error("bad argument #1", ko.load_obj, {})
end)

test("parameter-space vertices are logged and skipped", function()
    local path = write_temp("v 0 0 0\nvp 1 1\nf 1 1 1\n")
    local lines, ok = test_capture_log(ko.load_obj, "@" .. path)
    os.remove(path)
    expect_true(ok)
    expect_eq(#lines, 1)
    expect_eq(lines[1], "@" .. path .. ":2: WARNING: ignoring parameter space vertices")
end)

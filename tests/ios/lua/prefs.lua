-- Preferences kept on the device (store 0) and in iCloud (store 1), as a game's
-- save code uses them.
local DEVICE, CLOUD = 0, 1

local function reset()
    fake_kv_clear()
    fake_set("cloud", true)
    fake_set("unix_time", 1000)
    fake_clear()
end

test("storing writes the bytes and a timestamp into both stores", function()
    reset()
    ko.ios_store_pref("save", "level 3")
    for _, store in ipairs{DEVICE, CLOUD} do
        local kind, bytes = fake_kv_get(store, "save")
        expect_eq(kind, "data")
        expect_eq(bytes, "level 3")
        local tkind, t = fake_kv_get(store, "save_timestamp")
        expect_eq(tkind, "number")
        expect_eq(t, 1000)
    end
    expect_eq(ko.ios_retrieve_pref("save"), "level 3")
end)

test("the same bytes again keep both timestamps; different bytes renew them", function()
    reset()
    ko.ios_store_pref("save", "a\0b")
    fake_set("unix_time", 2000)
    fake_clear()
    ko.ios_store_pref("save", "a\0b")
    expect_eq(#fake_calls("kv_set"), 0)
    expect_eq(select(2, fake_kv_get(DEVICE, "save_timestamp")), 1000)
    ko.ios_store_pref("save", "a\0c")
    expect_eq(#fake_calls("kv_set"), 4)
    expect_eq(select(2, fake_kv_get(DEVICE, "save_timestamp")), 2000)
    expect_eq(select(2, fake_kv_get(CLOUD, "save_timestamp")), 2000)
    expect_eq(select(2, fake_kv_get(CLOUD, "save")), "a\0c")
end)

test("a byte buffer stores its bytes; a freed one is refused", function()
    reset()
    ko.ios_store_pref("zeros", ko.buffer(3))
    expect_eq(ko.ios_retrieve_pref("zeros"), "\0\0\0")
    -- One read from a resource has its data allocated apart; it is a buffer all the same.
    local b = ko.load_buffer("blob.bin")
    expect_eq(#b, 4)
    ko.ios_store_pref("buf", b)
    expect_eq(ko.ios_retrieve_pref("buf"), "wxyz")
    ko.ios_store_pref("num", 42)
    expect_eq(ko.ios_retrieve_pref("num"), "42")
    expect_error("expecting a string or non-empty buffer in position 2", ko.ios_store_pref, "k", {})
    expect_error("expecting a string or non-empty buffer in position 2", ko.ios_store_pref, "k", ko.buffer(0))
    expect_error("expecting a string or non-empty buffer in position 2", ko.ios_store_pref, "k", nil)
    expect_error("expecting a string or non-empty buffer in position 2", ko.ios_store_pref, "k", freed_buffer)
    expect_eq(fake_kv_get(DEVICE, "k"), "none")
end)

test("retrieving chooses the newer store, a tie going to the device", function()
    local cases = {
        {"newer cloud wins", 10, 20, "cloud"},
        {"newer device wins", 20, 10, "device"},
        {"a tie goes to the device", 15, 15, "device"},
        {"only a cloud timestamp", nil, 5, "cloud"},
        {"only a device timestamp", 5, nil, "device"},
        {"no timestamps: the device value", nil, nil, "device"},
    }
    for _, c in ipairs(cases) do
        reset()
        fake_kv_put(DEVICE, "k", "data", "device")
        fake_kv_put(CLOUD, "k", "data", "cloud")
        if c[2] then fake_kv_put(DEVICE, "k_timestamp", "number", c[2]) end
        if c[3] then fake_kv_put(CLOUD, "k_timestamp", "number", c[3]) end
        expect_eq(ko.ios_retrieve_pref("k"), c[4], c[1])
    end
    reset()
    expect_eq(ko.ios_retrieve_pref("k"), nil, "nothing stored")
    -- Without an iCloud store only the device counts.
    fake_kv_put(DEVICE, "k", "data", "device")
    fake_kv_put(CLOUD, "k", "data", "cloud")
    fake_kv_put(CLOUD, "k_timestamp", "number", 99)
    fake_set("cloud", false)
    expect_eq(ko.ios_retrieve_pref("k"), "device")
end)

test("text comes back as its UTF-8 bytes, another type as nil", function()
    reset()
    fake_kv_put(DEVICE, "t", "text", "caf\195\169")
    expect_eq(ko.ios_retrieve_pref("t"), "caf\195\169")
    fake_kv_put(DEVICE, "o", "other", "x")
    expect_eq(ko.ios_retrieve_pref("o"), nil)
    fake_kv_put(DEVICE, "n", "number", 7)
    expect_eq(ko.ios_retrieve_pref("n"), nil)
end)

test("an older save from this device does not replace a newer one from another", function()
    reset()
    -- This device saved "old" at 100; another device later saved "new" at 200.
    fake_kv_put(DEVICE, "save", "data", "old")
    fake_kv_put(DEVICE, "save_timestamp", "number", 100)
    fake_kv_put(CLOUD, "save", "data", "new")
    fake_kv_put(CLOUD, "save_timestamp", "number", 200)
    fake_set("unix_time", 300)
    -- The game stores what it reads: nothing to write.
    ko.ios_store_pref("save", ko.ios_retrieve_pref("save"))
    expect_eq(#fake_calls("kv_set"), 0)
    -- Storing the device's old bytes is a new save: both stores take it with a fresh time.
    ko.ios_store_pref("save", "old")
    expect_eq(select(2, fake_kv_get(CLOUD, "save")), "old")
    expect_eq(select(2, fake_kv_get(CLOUD, "save_timestamp")), 300)
    expect_eq(ko.ios_retrieve_pref("save"), "old")
end)

test("argument errors come before any store is touched", function()
    reset()
    expect_error("expecting a string in position 1", ko.ios_store_pref, 1, "x")
    expect_error("expecting a string in position 1", ko.ios_retrieve_pref, {})
    expect_error("", ko.ios_store_pref, "only a key")
    expect_error("", ko.ios_retrieve_pref)
    expect_eq(#fake_calls(""), 0)
end)

-- The names a script can reach: returns the names a reference must document, and the
-- set of every name that exists (inherited ones included), both as "owner.name" or, for
-- an engine global, the bare name. Names beginning with "_" are internal.

-- What the three VMs' standard libraries hold; anything else the engine added.
local standard = {
    _G = "assert collectgarbage dofile error gcinfo getfenv getmetatable ipairs load loadfile loadstring module " ..
         "newproxy next pairs pcall print rawequal rawget rawlen rawset require select setfenv setmetatable " ..
         "tonumber tostring type unpack xpcall _G _VERSION coroutine debug io math os package string table bit " ..
         "jit arg",
    math = "abs acos asin atan atan2 ceil cos cosh deg exp floor fmod frexp huge ldexp log log10 max min mod modf " ..
           "pi pow rad random randomseed sin sinh sqrt tan tanh",
    table = "concat foreach foreachi getn insert maxn move pack remove setn sort unpack",
}
local function set_of(words)
    local s = {}
    for w in words:gmatch("%S+") do s[w] = true end
    return s
end
for k, v in pairs(standard) do standard[k] = set_of(v) end

local required, exists = {}, {}
local function add(name, needed)
    exists[name] = true
    if needed then required[#required + 1] = name end
end
local function public(k)
    return type(k) == "string" and k:sub(1, 1) ~= "_"
end

for k, v in pairs(_G) do
    -- A module table (ko, mathv, utf8) is documented by its names, not itself.
    if public(k) and not standard._G[k] then add(k, type(v) ~= "table") end
end
for _, lib in ipairs{"math", "table"} do
    for k in pairs(_G[lib]) do
        if public(k) and not standard[lib][k] then add(lib .. "." .. k, true) end
    end
end
for _, lib in ipairs{"ko", "mathv", "utf8"} do
    for k in pairs(_G[lib]) do
        if public(k) then add(lib .. "." .. k, true) end
    end
end

-- A metatable's own names are those its parent does not hold with the same value;
-- the rest are documented once, on the parent. Typed views share the view's page.
local registry = _metatable_registry
local function parent(mt) return rawget(mt, "_parent_mt") end
local function page_of(name)
    if name:match("_view$") then return "view" end
    return name
end
for name, mt in pairs(registry) do
    local owner = page_of(name)
    for k, v in pairs(mt) do
        if public(k) and k ~= "tname" then
            local p = parent(mt)
            local inherited = false
            while p do
                if rawget(p, k) ~= nil then
                    inherited = rawget(p, k) == v or page_of(rawget(p, "tname") or "") == owner
                    break
                end
                p = parent(p)
            end
            if owner ~= name and rawget(registry.view, k) ~= nil then inherited = true end
            add(owner .. "." .. k, not inherited)
            -- What a child or a typed view holds can be documented on any ancestor.
            local q = parent(mt)
            while q do
                local qname = rawget(q, "tname")
                if type(qname) == "string" then exists[page_of(qname) .. "." .. k] = true end
                q = parent(q)
            end
        end
    end
end

-- Metatable names are owners of documented names; an owner with no public names still counts.
local owners = {ko = true, mathv = true, math = true, table = true, utf8 = true, conf = true}
for name in pairs(registry) do owners[page_of(name)] = true end

-- A name required twice (a typed view's own copy) is asked for once.
table.sort(required)
local unique = {}
for i, n in ipairs(required) do
    if n ~= required[i - 1] then unique[#unique + 1] = n end
end
return unique, exists, owners

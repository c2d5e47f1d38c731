-- Text, sprites and bitmap fonts: fonts and sprite tables over textures, text laid
-- out as one quad per character, and sprites as a single quad.
local floor = math.floor
local type, tostring, error, pairs, ipairs, setmetatable = type, tostring, error, pairs, ipairs, setmetatable
local byte = string.byte
local utf8_len, utf8_codes = utf8.len, utf8.codes

local vertex_spec = {"vert", "vec2", "uv", "vec2"}

-- Row by row the characters of the default font's grid cells (code page 437); the
-- space stands for codes 0, 32 and 255, and the last one wins.
local default_font_key = table.concat{
    " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼\n",
    " !\"#$%&'()*+,-./0123456789:;<=>?\n",
    "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_\n",
    "`abcdefghijklmnopqrstuvwxyz{|}~⌂\n",
    "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒ\n",
    "áíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐\n",
    "└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀\n",
    "αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■ \n",
}

-- ---- fonts and sprite tables ----

function ko.load_bitmap_font(filename, key, embedded)
    local texture
    if embedded then
        texture = ko.texture2d(ko._load_embedded_image(filename))
    else
        texture = ko.texture2d(filename)
    end
    local cells = {}
    local row, col, columns = 1, 1, 0
    for _, c in utf8_codes(key) do
        if c == 10 then
            if col - 1 > columns then columns = col - 1 end
            row, col = row + 1, 1
        else
            cells[c] = {row, col}
            col = col + 1
        end
    end
    if col - 1 > columns then columns = col - 1 end
    local rows = col == 1 and row - 1 or row
    local dx, dy = texture.width / columns, texture.height / rows
    local ds, dt = 1 / columns, 1 / rows
    local chars = {}
    for c, cell in pairs(cells) do
        local s1, t1 = (cell[2] - 1) * ds, (rows - cell[1]) * dt
        chars[c] = {x1 = 0, y1 = 0, x2 = dx, y2 = dy, s1 = s1, t1 = t1, s2 = s1 + ds, t2 = t1 + dt, advance = dx}
    end
    return {line_height = dy, is_premult = false, is_font = true, chars = chars, texture = texture}
end

function ko.load_sprite_grid(filename, width, height)
    -- a zero or NaN size would make the counts endless or meaningless
    if type(width) ~= "number" or type(height) ~= "number" or not (width > 0) or not (height > 0) then
        error("sprite grid cell size must be positive", 2)
    end
    local texture = ko.texture2d(filename)
    local tw, th = texture.width, texture.height
    local rows, columns = floor(th / height), floor(tw / width)
    local grid = {}
    if rows < 1 or columns < 1 then return grid end
    local dx, dy = tw / columns, th / rows
    for row = 1, rows do
        local cells = {}
        for col = 1, columns do
            cells[col] = {
                texture = texture, x1 = 0, y1 = 0, x2 = dx, y2 = dy,
                s1 = (col - 1) / columns, s2 = col / columns,
                t1 = (rows - row) / rows, t2 = (rows - row + 1) / rows,
                width = dx, height = dy,
            }
        end
        grid[row] = cells
    end
    return grid
end

ko.ascii_color_map = {
    W = vec4(1, 1, 1, 1), w = vec4(0.75, 0.75, 0.75, 1),
    K = vec4(0, 0, 0, 1), k = vec4(0.5, 0.5, 0.5, 1),
    R = vec4(1, 0, 0, 1), r = vec4(0.5, 0, 0, 1),
    Y = vec4(1, 1, 0, 1), y = vec4(0.5, 0.5, 0, 1),
    G = vec4(0, 1, 0, 1), g = vec4(0, 0.5, 0, 1),
    C = vec4(0, 1, 1, 1), c = vec4(0, 0.5, 0.5, 1),
    B = vec4(0, 0, 1, 1), b = vec4(0, 0, 0.5, 1),
    M = vec4(1, 0, 1, 1), m = vec4(0.5, 0, 0.5, 1),
    O = vec4(1, 0.5, 0, 1), o = vec4(0.5, 0.25, 0, 1),
}

local function ascii_sprite(str, level)
    local red, green, blue, alpha = {}, {}, {}, {}
    for ch, color in pairs(ko.ascii_color_map) do
        local code = byte(ch)
        red[code], green[code], blue[code], alpha[code] = color.x * 255, color.y * 255, color.z * 255, color.w * 255
    end
    local rows, width = {}, nil
    local current = {}
    for i = 1, #str do
        local b = byte(str, i)
        if b == 10 then
            if width == nil then
                width = #current
            elseif #current ~= width then
                error("all rows must have the same width", level + 1)
            end
            rows[#rows + 1] = current
            current = {}
        elseif b ~= 13 and b ~= 32 and b ~= 9 then
            current[#current + 1] = b
        end
    end
    if #current > 0 then
        if width ~= nil and #current ~= width then error("all rows must have the same width", level + 1) end
        width = #current
        rows[#rows + 1] = current
    end
    width = width or 0
    local height = #rows
    local bytes, j = {}, 0
    for r = height, 1, -1 do
        local row = rows[r]
        for c = 1, width do
            local b = row[c]
            bytes[j + 1], bytes[j + 2] = red[b] or 0, green[b] or 0
            bytes[j + 3], bytes[j + 4] = blue[b] or 0, alpha[b] or 0
            j = j + 4
        end
    end
    local buffer = ko.buffer(4 * width * height)
    if j > 0 then buffer:view("ubyte"):set(bytes) end
    local texture = ko.texture2d(ko.image_buffer(buffer, width, height))
    return {texture = texture, s1 = 0, t1 = 0, s2 = 1, t2 = 1, x1 = 0, y1 = 0, x2 = width, y2 = height,
            width = width, height = height}
end

local sprite_cache = {}

local function convert_sprite_source(source, level)
    local kind = type(source)
    if kind == "table" then return source end
    if kind ~= "string" then error("unexpected " .. kind .. " in argument position 1", level + 1) end
    local sprite = sprite_cache[source]
    if sprite then return sprite end
    if string.find(source, "\n", 1, true) then
        sprite = ascii_sprite(source, level + 1)
    else
        local texture = ko.texture2d(source)
        local w, h = texture.width, texture.height
        sprite = {texture = texture, s1 = 0, t1 = 0, s2 = 1, t2 = 1, x1 = 0, y1 = 0, x2 = w, y2 = h,
                  width = w, height = h}
    end
    sprite_cache[source] = sprite
    return sprite
end

function ko._convert_sprite_source(source)
    local sprite = convert_sprite_source(source, 2)
    return sprite
end

-- The atlas answers "texture" and the entries by name; the entries live apart from
-- data's own fields, so an image named like a field cannot change them.
function ko._init_fonts(data, imgfile, embedded)
    local entries = {}
    for _, entry in ipairs(data) do
        local filename = entry.filename
        local base = string.match(filename, "([^/:\\]*)$")
        local name = string.match(base, "^(.*)%.[^.]*$")
        if not name then
            error("invalid " .. (entry.is_font and "font" or "image") .. " filename: " .. filename, 2)
        end
        if entry.is_font then
            entry.line_height = entry.size
            name = name .. entry.size
        end
        entry.is_premult = data.is_premult
        entries[name] = entry
    end
    local minfilter, magfilter = data.minfilter, data.magfilter
    local texture
    local function ensure_texture()
        if not texture then
            local t
            if embedded then
                t = ko.texture2d(ko._load_embedded_image(imgfile))
            else
                t = ko.texture2d(imgfile)
            end
            if minfilter ~= nil then t.minfilter = minfilter end
            if magfilter ~= nil then t.magfilter = magfilter end
            texture = t
        end
        return texture
    end
    return setmetatable({}, {__index = function(_, key)
        if key == "texture" then return ensure_texture() end
        local entry = entries[key]
        if entry ~= nil then entry.texture = ensure_texture() end
        return entry
    end})
end

-- ---- text ----

local function default_font()
    local font = ko.default_font
    if font == nil then
        font = ko.load_bitmap_font("lua/default_font.png", default_font_key, true)
        ko.default_font = font
    end
    return font
end

-- Index k (from 0) of the quads is (4k+1, 4k+2, 4k+3), (4k+1, 4k+3, 4k+4).
local function text_indices(n)
    local t, j = {}, 0
    for k = 0, n - 1 do
        local b = 4 * k
        t[j + 1], t[j + 2], t[j + 3] = b + 1, b + 2, b + 3
        t[j + 4], t[j + 5], t[j + 6] = b + 1, b + 3, b + 4
        j = j + 6
    end
    if 6 * n < 65536 then return ko.ushort_elem_array(t) end
    return ko.uint_elem_array(t)
end

-- Code points of s, checked first so a bad string changes nothing.
local function code_points(s, level)
    local n, bad = utf8_len(s)
    if n == nil then error("invalid UTF-8 in text at byte " .. bad, level + 1) end
    local codes, i = {}, 0
    for _, c in utf8_codes(s) do
        i = i + 1
        codes[i] = c
    end
    return codes, n
end

local function no_space(level)
    error("font has no glyph for the space character", level + 1)
end

local function row_start(halign, w)
    if halign == "center" then return -floor(w / 2) end
    if halign == "right" then return -w end
    return 0
end

-- Positions and texture coordinates as flat tables, and the size of the box.
local function layout(font, codes, n, halign, valign, level)
    local chars, lh = font.chars, font.line_height
    local fallback = chars[0] or chars[32]
    local widths, rows = {0}, 1
    for i = 1, n do
        local c = codes[i]
        if c == 10 then
            rows = rows + 1
            widths[rows] = 0
        else
            local g = chars[c] or fallback
            if not g then no_space(level + 1) end
            widths[rows] = widths[rows] + g.advance
        end
    end
    local width = 0
    for r = 1, rows do
        if widths[r] > width then width = widths[r] end
    end
    local height = lh * rows
    local x = row_start(halign, widths[1])
    local y
    if valign == "center" then
        y = floor(height / 2) - lh
    elseif valign == "bottom" then
        y = height - lh
    else
        y = -lh
    end
    local pos, uv, j = {}, {}, 0
    local row = 1
    for i = 1, n do
        local c = codes[i]
        if c == 10 then
            local space = chars[32]
            if not space then no_space(level + 1) end
            y = y - lh
            row = row + 1
            x = row_start(halign, widths[row])
            for k = j + 1, j + 8, 2 do
                pos[k], pos[k + 1] = x, y
            end
            local s1, t1, s2, t2 = space.s1, space.t1, space.s2, space.t2
            uv[j + 1], uv[j + 2], uv[j + 3], uv[j + 4] = s1, t2, s1, t1
            uv[j + 5], uv[j + 6], uv[j + 7], uv[j + 8] = s2, t1, s2, t2
        else
            local g = chars[c] or fallback
            local x1, y1, x2, y2 = x + g.x1, y + g.y1, x + g.x2, y + g.y2
            pos[j + 1], pos[j + 2], pos[j + 3], pos[j + 4] = x1, y2, x1, y1
            pos[j + 5], pos[j + 6], pos[j + 7], pos[j + 8] = x2, y1, x2, y2
            local s1, t1, s2, t2 = g.s1, g.t1, g.s2, g.t2
            uv[j + 1], uv[j + 2], uv[j + 3], uv[j + 4] = s1, t2, s1, t1
            uv[j + 5], uv[j + 6], uv[j + 7], uv[j + 8] = s2, t1, s2, t2
            x = x + g.advance
        end
        j = j + 8
    end
    return pos, uv, width, height
end

-- Indices never change once made, so nodes of one capacity share them.
local shared_indices = {}

local function text_views(n)
    local indices = shared_indices[n]
    if not indices then
        indices = text_indices(n)
        shared_indices[n] = indices
    end
    return ko.struct_array(4 * n, vertex_spec), indices
end

-- The native copy of a font's glyphs, made once per chars table; false when the table
-- holds something the native layout does not take (the script's layout does).
local glyph_tables = setmetatable({}, {__mode = "k"})
local layout_text = ko._layout_text
local halign_codes = {center = 1, right = 2}
local valign_codes = {center = 1, bottom = 2}

local function glyphs_of(font)
    local chars = font.chars
    if type(chars) ~= "table" or type(font.line_height) ~= "number" then return false end
    local t = ko._glyph_table(chars, glyph_tables[chars])
    glyph_tables[chars] = t
    return t
end

function ko.text(font, str, color, halign, valign)
    if type(font) ~= "table" then
        font, str, color, halign, valign = default_font(), font, str, color, halign
    end
    if not font.is_font then error("expecting a font in position 1", 2) end
    if type(color) == "string" then
        color, halign, valign = nil, color, halign
    end
    color = color or vec4(1)
    halign = halign or "center"
    valign = valign or "center"
    if type(str) ~= "string" then str = tostring(str) end
    if str == "" then str = " " end
    local glyphs = glyphs_of(font)
    local hcode, vcode = halign_codes[halign] or 0, valign_codes[valign] or 0
    local capacity, views, indices, width, height
    if glyphs then
        local n, bad = layout_text(glyphs, str, font.line_height, hcode, vcode)
        if n == nil then error("invalid UTF-8 in text at byte " .. bad, 2) end
        if n == false then no_space(2) end
        capacity = n
        views, indices = text_views(capacity)
        local _
        _, width, height = layout_text(glyphs, str, font.line_height, hcode, vcode, views.vert, views.uv)
    else
        local codes, n = code_points(str, 2)
        local pos, uv
        pos, uv, width, height = layout(font, codes, n, halign, valign, 2)
        capacity = n
        views, indices = text_views(capacity)
        views.vert:set(pos)
        views.uv:set(uv)
    end
    local bind = ko.bind{vert = views.vert, uv = views.uv, tex = font.texture, color = color}
    local draw = ko.draw("triangles", indices)
    local premult = font.is_premult
    local node = ko.blend(premult and "premult" or "alpha")
        ^ ko.use_program(premult and ko.shaders.premult_texturecolor2d or ko.shaders.texturecolor2d)
        ^ bind ^ draw
    node:tag("text")

    function node.get_text()
        return str
    end
    -- Everything that can fail runs before the node changes; the same text again
    -- changes nothing.
    function node.set_text(_, value)
        local s = tostring(value)
        if s == str then return end
        if glyphs then
            local lh = font.line_height
            local m, w, h = layout_text(glyphs, s, lh, hcode, vcode, views.vert, views.uv)
            if m == nil then error("invalid UTF-8 in text at byte " .. w, 2) end
            if m == false then no_space(2) end
            if w == nil then
                local new_views, new_indices = text_views(m)
                m, w, h = layout_text(glyphs, s, lh, hcode, vcode, new_views.vert, new_views.uv)
                bind.vert = new_views.vert
                bind.uv = new_views.uv
                draw.elements = new_indices
                views, capacity = new_views, m
            end
            draw.count = 6 * m
            str, width, height = s, w, h
            return
        end
        local new_codes, m = code_points(s, 2)
        local new_pos, new_uv, w, h = layout(font, new_codes, m, halign, valign, 2)
        if m > capacity then
            local new_views, new_indices = text_views(m)
            bind.vert = new_views.vert
            bind.uv = new_views.uv
            draw.elements = new_indices
            views, capacity = new_views, m
        end
        if m > 0 then
            views.vert:set(new_pos)
            views.uv:set(new_uv)
        end
        draw.count = 6 * m
        str, width, height = s, w, h
    end
    function node.get_color()
        return bind.color
    end
    function node.set_color(_, value)
        bind.color = value
    end
    function node.get_width()
        return width
    end
    function node.get_height()
        return height
    end
    return node
end

-- ---- sprites ----

local function sprite_quad(img, halign, valign)
    local w, h = img.width, img.height
    local xo = halign == "center" and -w / 2 or (halign == "right" and -w or 0)
    local yo = valign == "center" and -h / 2 or (valign == "top" and -h or 0)
    local x1, y1, x2, y2 = img.x1 + xo, img.y1 + yo, img.x2 + xo, img.y2 + yo
    local s1, t1, s2, t2 = img.s1, img.t1, img.s2, img.t2
    return {x1, y2, x1, y1, x2, y1, x2, y2}, {s1, t2, s1, t1, s2, t1, s2, t2}
end

-- The alignments as the native builder takes them, and back.
local sprite_halign_codes = {center = 1, right = 2}
local sprite_valign_codes = {center = 1, top = 2}
local sprite_halign_names = {[0] = "left", "center", "right"}
local sprite_valign_names = {[0] = "bottom", "center", "top"}

-- Views for a box the native builder does not take (a field that is not a number): the
-- script's arithmetic, with its errors, into views of the sprite's own.
local function own_sprite_views(img, hcode, vcode)
    local pos, uv = sprite_quad(img, sprite_halign_names[hcode], sprite_valign_names[vcode])
    local views = ko.struct_array(4, vertex_spec)
    views.vert:set(pos)
    views.uv:set(uv)
    return views
end

-- The views to hand the native side when it had none for a quad: it answered nil for a
-- box that is not all numbers (views of the sprite's own, filled here), false for a quad
-- not seen yet (new views it fills and keeps for the sprites to come).
local function sprite_views_for(answer, img, hcode, vcode)
    if answer == nil then return own_sprite_views(img, hcode, vcode), false end
    return ko.struct_array(4, vertex_spec), true
end

local retarget_sprite

-- Writing source, for every sprite: converts the value, then the native side points the
-- node at the new quad.
local function set_sprite_source(node, value)
    local new_img = convert_sprite_source(value, 2)
    local done, hcode, vcode = retarget_sprite(node, new_img, value)
    if done then return end
    local views, fill = sprite_views_for(done, new_img, hcode, vcode)
    retarget_sprite(node, new_img, value, views.vert, views.uv, fill)
end

local new_sprite
new_sprite, retarget_sprite = ko._sprite_functions(set_sprite_source, ko.rect_indices())

-- Sprites of one quad share its views; the first one makes them.
function ko.sprite(source, color, halign, valign)
    local img = convert_sprite_source(source, 2)
    if type(color) == "string" then
        color, halign, valign = nil, color, halign
    end
    local hcode = sprite_halign_codes[halign or "center"] or 0
    local vcode = sprite_valign_codes[valign or "center"] or 0
    local premult = img.is_premult
    local program = premult and ko.shaders.premult_texturecolor2d or ko.shaders.texturecolor2d
    local node = new_sprite(source, img, color, hcode, vcode, premult, program)
    if node then return node end
    local views, fill = sprite_views_for(node, img, hcode, vcode)
    return new_sprite(source, img, color, hcode, vcode, premult, program, views.vert, views.uv, fill)
end

-- Reports what reaches the touch entry points of the script library.
local win = ko.window{}
for _, phase in ipairs{"begin", "move", "end"} do
    local name = "_touch_" .. phase
    local original = ko[name]
    ko[name] = function(w, id, x, y, nx, ny, px, py, force)
        ko.log(string.format("touch %s %s %g %g force %g same window %s", phase, tostring(id), x, y, force,
            tostring(w == win)))
        return original(w, id, x, y, nx, ny, px, py, force)
    end
end

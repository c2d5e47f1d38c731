-- 2D cameras: a bind node giving its subtree its own projection and view.
local type, error = type, error

local function check_size(v, what, level)
    if type(v) ~= "number" then error("camera " .. what .. " must be a number", level + 1) end
end

function ko.camera2d(width, height, position)
    check_size(width, "width", 2)
    check_size(height, "height", 2)
    position = position or vec2(0)
    local node = ko.bind{
        P = math.ortho(-width / 2, width / 2, -height / 2, height / 2),
        MV = mat4(1),
    }
    local function set_projection()
        node.P = math.ortho(-width / 2, width / 2, -height / 2, height / 2)
    end
    function node.get_position()
        local c = node.MV[4]
        return vec2(-c.x, -c.y)
    end
    function node.set_position(_, p)
        node.MV = mat4(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -p.x, -p.y, 0, 1)
    end
    function node.get_width()
        return width
    end
    function node.set_width(_, w)
        check_size(w, "width", 3)
        width = w
        set_projection()
    end
    function node.get_height()
        return height
    end
    function node.set_height(_, h)
        check_size(h, "height", 3)
        height = h
        set_projection()
    end
    node.position = position
    node:tag("camera2d")
    return node
end

tail_a_loads = (tail_a_loads or 0) + 1
return require("req.tail_b")

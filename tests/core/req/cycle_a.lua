local M = ...
M.name = "cycle_a"
M.partner = require("req.cycle_b")
return M

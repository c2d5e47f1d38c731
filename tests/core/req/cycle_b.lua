local M = ...
-- While cycle_a loads, its cache entry is the placeholder it received.
M.seen_a = require("req.cycle_a")
return M

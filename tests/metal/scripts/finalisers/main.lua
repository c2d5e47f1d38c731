-- The engine's finaliser table (tests/core) on the Metal build's engine, with its own types.
local tests = ko_sim_dir .. "/../../.."
dofile(tests .. "/support/testlib.lua")
dofile(tests .. "/core/test_finalisers.lua")
local passed, failed = _run_tests()
assert(failed == 0 and passed > 0, passed .. " passed, " .. failed .. " failed")

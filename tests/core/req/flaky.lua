flaky_loads = (flaky_loads or 0) + 1
if flaky_loads == 1 then error("first load fails") end
return "second load works"

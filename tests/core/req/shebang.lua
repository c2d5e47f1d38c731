#!/usr/bin/env korvan
local x = 1
error("line three")

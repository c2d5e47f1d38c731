local function inner()
    error("deep failure")
end
inner()

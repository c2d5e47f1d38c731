-- The smallest project: it greets and ends. Windows come in a later version.
print("Hello from Korvan " .. ko.version .. " on " .. ko.platform .. ".")
if #arg > 0 then
    print("Arguments: " .. table.concat(arg, " "))
end

-- The entry points without a platform behind them on this host.

test("ko.http and ko.eval_js give nil whatever they are given", function()
    expect_eq(select("#", ko.http()), 1)
    expect_eq(ko.http("https://example.invalid/", {method = "POST"}), nil)
    expect_eq(select("#", ko.eval_js("1 + 1")), 1)
    expect_eq(ko.eval_js("localStorage.getItem('x')"), nil)
    expect_eq(ko.eval_js(), nil)
end)

test("the http_request type is registered with its read-only properties", function()
    local mt = _metatable_registry.http_request
    expect_eq(mt[1], 93)
    expect_eq(mt.tname, "http_request")
    expect_true(mt.status ~= nil and mt.response ~= nil and mt.code ~= nil)
end)

test("without a dialog on this host, open_file_dialog gives nil", function()
    expect_eq(select("#", ko.open_file_dialog()), 1)
    expect_eq(ko.open_file_dialog(), nil)
end)

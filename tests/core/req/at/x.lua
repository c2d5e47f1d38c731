return "dotted dir"

local a = require("req.tail_a")
return {a = a}

require_reads = (require_reads or 0) + 1
return {name = "a.b"}

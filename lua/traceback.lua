-- The text that a failed protected call logs.
function ko._traceback(msg, thread)
    if thread then
        return debug.traceback(thread, tostring(msg))
    end
    return debug.traceback(tostring(msg), 2)
end

// A recording stand-in for the GL entry points: every call is kept with its
// arguments, and the queries answer from a small scripted state.
#pragma once
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "ko_gl.h"

struct gl_call {
    std::string name;
    std::vector<std::string> args;  // unsigned in hex ("0x302"), int decimal, float %g, pointer "@0x.." or "null"
    std::string text() const;
};

struct gl_fake_variable {
    std::string name;
    int size;
    unsigned type;
    int location;
};

struct gl_fake_state {
    std::vector<gl_call> calls;
    std::deque<unsigned> errors;  // answers of glGetError, then 0
    std::map<unsigned, int> integers;
    unsigned next_name = 1;
    int compile_status = 1;
    std::string shader_log;
    std::string last_source;
    int link_status = 1;
    int validate_status = 1;
    std::string program_log;
    std::vector<gl_fake_variable> attributes, uniforms;
    unsigned framebuffer_status = 0x8CD5;
    std::map<unsigned, std::string> strings;          // answers of glGetString; null when absent
    std::map<std::string, int> bound_attrib_locations;  // glBindAttribLocation, applied by the next link
    std::map<std::string, int> linked_attrib_locations;
};

extern gl_fake_state gl_fake;

// Resets the state (with desktop limits answered by glGetIntegerv) and points every
// entry of ko_gl at the fake.
void gl_fake_install();
// "0x302": how the fake writes unsigned arguments.
std::string hx(unsigned v);
// The recorded calls with the given name, in order.
std::vector<gl_call> gl_fake_calls(const std::string &name);
// Names of all recorded calls, in order.
std::vector<std::string> gl_fake_call_names();

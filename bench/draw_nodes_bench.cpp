// CPU cost of the peer benchmark's scene (bench/peer) inside the engine, with the
// graphics calls going to the recording stand-in of tests/gl/gl_fake: N quads, each
// ko.translate ^ ko.rotate ^ <one shared use_program/bind/draw subtree>, under one
// blend node. Per draw node it reports the nanoseconds of CPU one frame's traversal
// takes and the graphics calls it makes, and the same for the action step that turns
// every quad. Figures only: nothing here passes or fails.
//
//   ko_draw_nodes_bench [--benchmark_filter=...]   (built with -DKO_BUILD_BENCH=ON)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "gl_fake.h"
#include "ko_actions.h"
#include "ko_engine.h"
#include "ko_gl.h"
#include "ko_logging.h"
#include "ko_renderer.h"
#include "ko_scene.h"
#include "ko_test_host.h"

// The scene of bench/peer/korvan/main.lua without its window. Leaves the root in the
// global `root`.
static const char *scene_code = R"(
local n = ...
local seed = 12345
local function rnd()
    seed = (seed * 16807) % 2147483647
    return seed / 2147483647
end
local program = ko.program([[
attribute vec2 pos;
attribute vec2 uv;
uniform mat4 P;
uniform mat4 MV;
varying vec2 v_uv;
void main() { v_uv = uv; gl_Position = P * MV * vec4(pos, 0.0, 1.0); }
]], [[
precision mediump float;
uniform sampler2D tex;
varying vec2 v_uv;
void main() { gl_FragColor = texture2D(tex, v_uv); }
]])
local tex = ko.texture2d(ko.image_buffer(16, 16))
local function floats(view_type, numbers)
    local b = ko.buffer(#numbers * 4)
    b:view("float"):set(numbers)
    return b:view(view_type)
end
local pos = floats("vec2", {-8, -8, 8, -8, -8, 8, 8, 8})
local uv = floats("vec2", {0, 0, 1, 0, 0, 1, 1, 1})
local quad = ko.use_program(program) ^ ko.bind{pos = pos, uv = uv, tex = tex} ^ ko.draw("triangle_strip")
local group = ko.group()
local rotators, start, speed = {}, {}, {}
for i = 1, n do
    local x, y = 8 + rnd() * 784, 8 + rnd() * 584
    start[i] = rnd() * 2 * math.pi
    speed[i] = 0.5 + rnd() * 2
    rotators[i] = ko.rotate(start[i])
    group:append(ko.translate(x, y) ^ rotators[i] ^ quad)
end
root = ko.blend("alpha") ^ group
local t = 0
root:action(function()
    t = t + ko.delta_time
    for i = 1, n do
        rotators[i].angle = start[i] + t * speed[i]
    end
end)
)";

// x in 0..800 and y in 0..600 onto the clip square.
static const double ortho[16] = {2.0 / 800, 0, 0, 0, 0, 2.0 / 600, 0, 0, 0, 0, -1, 0, -1, -1, 0, 1};

static std::string log_text;
static void sink(const char *line) { log_text += std::string(line) + "\n"; }

struct bench_engine {
    ko_engine *engine = nullptr;
    lua_State *L = nullptr;
    ko_scene_node *root = nullptr;
    int n = 0;

    explicit bench_engine(int quads) : n(quads) {
        ko_destroy_gl();
        gl_fake_install();
        // The driver's answers for the scene's program.
        gl_fake.attributes = {{"pos", 1, 0x8B50, 0}, {"uv", 1, 0x8B50, 1}};
        gl_fake.uniforms = {{"P", 1, 0x8B5C, 0}, {"MV", 1, 0x8B5C, 1}, {"tex", 1, 0x8B5E, 2}};
        ko_init_gl();
        log_text.clear();
        ko_reset_log_cache();
        ko_set_log_sink(sink);
        ko_test_host_set_project_dir(".");
        engine = ko_init_engine(false, 0, nullptr);
        if (!engine) {
            fprintf(stderr, "no engine:\n%s", log_text.c_str());
            return;
        }
        L = engine->L;
        if (luaL_loadstring(L, scene_code) != 0) {
            fprintf(stderr, "%s\n", lua_tostring(L, -1));
            return;
        }
        lua_pushinteger(L, quads);
        if (lua_pcall(L, 1, 0, 0) != 0) {
            fprintf(stderr, "%s\n", lua_tostring(L, -1));
            return;
        }
        lua_getglobal(L, "root");
        root = (ko_scene_node *)lua_touserdata(L, -1);
        lua_pop(L, 1);
    }
    ~bench_engine() {
        if (engine) ko_destroy_engine(engine);
        ko_destroy_gl();
        ko_set_log_sink(nullptr);
    }
    void render() {
        ko_reset_gl_frame_stats();
        ko_global_render_state->do_render(&root, 1, 0, true, 0, 0, 0, 1, 0, 0, 0, 800, 600, 800, 600, ortho, false);
    }
    void step() {
        ko_pre_frame(L, 1.0 / 60);
        ko_execute_node_actions(L, root);
        ko_post_frame(L);
    }
};

// A stand-in that only counts: every entry point returns nothing and adds one. It
// shows what the engine itself costs once the recording is taken away.
static long counted_calls = 0;
template <class F>
struct counter;
template <class R, class... A>
struct counter<R(KO_GLAPI *)(A...)> {
    static R KO_GLAPI fn(A...) {
        counted_calls++;
        return R();
    }
};
static void install_counting_gl() {
#define KO_COUNT_INSTALL(result, name, params) ko_gl.name = counter<decltype(ko_gl.name)>::fn;
    KO_GL_ENTRY_POINTS(KO_COUNT_INSTALL)
#undef KO_COUNT_INSTALL
}

static void set_counters(benchmark::State &state, int n, double calls_per_frame) {
    state.counters["ns_per_node"] =
        benchmark::Counter((double)n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["calls_per_node"] = calls_per_frame / n;
    state.counters["draws_per_frame"] = ko_frame_draw_calls;
}

// One frame's traversal on the recording stand-in; the record is emptied between
// frames so it does not grow.
static void BM_render_recording(benchmark::State &state) {
    int n = (int)state.range(0);
    bench_engine b(n);
    if (!b.root) {
        state.SkipWithError("scene not built");
        return;
    }
    b.render();
    gl_fake.calls.clear();
    b.render();
    double calls = (double)gl_fake.calls.size();
    for (auto _ : state) {
        gl_fake.calls.clear();
        b.render();
    }
    set_counters(state, n, calls);
}

// The same traversal with the counting stand-in.
static void BM_render_counting(benchmark::State &state) {
    int n = (int)state.range(0);
    bench_engine b(n);
    if (!b.root) {
        state.SkipWithError("scene not built");
        return;
    }
    b.render();
    ko_gl_api saved = ko_gl;
    install_counting_gl();
    counted_calls = 0;
    b.render();
    double calls = (double)counted_calls;
    for (auto _ : state) b.render();
    set_counters(state, n, calls);
    ko_gl = saved;
}

// The action step that turns every quad: collecting the actions over the tree and
// the script's loop of angle writes.
static void BM_action_step(benchmark::State &state) {
    int n = (int)state.range(0);
    bench_engine b(n);
    if (!b.root) {
        state.SkipWithError("scene not built");
        return;
    }
    b.step();
    for (auto _ : state) b.step();
    state.counters["ns_per_node"] =
        benchmark::Counter((double)n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_render_recording)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_render_counting)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_action_step)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Before the timings: which graphics calls one quad costs, from one frame of a
// 1000-quad scene on the recording stand-in.
static void print_calls_per_quad() {
    const int n = 1000;
    bench_engine b(n);
    if (!b.root) return;
    b.render();
    gl_fake.calls.clear();
    b.render();
    std::map<std::string, long> by_name;
    for (const gl_call &c : gl_fake.calls) by_name[c.name]++;
    printf("graphics calls in one frame of %d quads (%zu in all, %.2f per quad):\n", n, gl_fake.calls.size(),
           (double)gl_fake.calls.size() / n);
    for (auto &e : by_name) printf("  %-28s %8ld  %6.3f per quad\n", e.first.c_str(), e.second, (double)e.second / n);
    if (!log_text.empty()) printf("log:\n%s", log_text.c_str());
    fflush(stdout);
}

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    print_calls_per_quad();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// How deep an audio graph may be: links that would pass the limit are refused at the
// call that makes them, a graph made deeper from the top down plays down to the limit
// only, and every walk (sync, render, commit, `finished`, alias lookup) stops there, so
// neither thread runs out of stack. Also the checks of what the node finalisers and
// lookups are handed.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "audio_fixture.h"

using Depth = AudioTest;

// Runs fn on a thread whose whole stack is the given size.
static void *run_function(void *fn) {
    (*(std::function<void()> *)fn)();
    return nullptr;
}
static void on_stack_of(size_t bytes, std::function<void()> fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, run_function, &fn), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

// Sanitizer builds keep wider frames.
#if defined(__SANITIZE_ADDRESS__)
static const size_t frame_scale = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
static const size_t frame_scale = 8;
#else
static const size_t frame_scale = 1;
#endif
#else
static const size_t frame_scale = 1;
#endif

static const std::string too_deep = "audio graph too deep (more than 256 levels)";

TEST_F(Depth, LinksPastTheLimitAreRefusedAtTheCall) {
    struct row {
        const char *grow;  // a statement that puts n one level deeper
        int refused_at;    // the step whose call raises
    } rows[] = {
        {"n = n:gain(1)", 256},
        {"n = n:lowpass_filter(800, 3)", 256},
        {"n = n:highpass_filter(200, 0)", 256},
        {"n = n:spectrum(32, ko.buffer(32 * 4):view('float'))", 256},
        {"n = ko.audio_node():add(n)", 256},
        // a node holding the chain twice is no deeper
        {"n = ko.audio_node():add(n):add(n)", 256},
    };
    for (auto &r : rows) {
        run(std::string("n = ko.oscillator(440); steps = 0\n"
                        "ok, err = pcall(function() for i = 1, 40000 do ") +
            r.grow + "; steps = i end end)");
        EXPECT_EQ(eval("ok"), "false") << r.grow;
        std::string err = eval("err");
        EXPECT_NE(err.find(too_deep), std::string::npos) << r.grow << ": " << err;
        // raised at the script's own line, as for any argument error
        EXPECT_EQ(err.rfind("test:", 0), 0u) << r.grow << ": " << err;
        EXPECT_EQ(eval("steps"), std::to_string(r.refused_at - 1)) << r.grow;
        // the deepest chain the calls allowed still attaches to the root, and plays
        EXPECT_EQ(error_of("root:add(n)"), "") << r.grow;
        EXPECT_NE(error_of("root:add(ko.audio_node():add(n))").find(too_deep), std::string::npos) << r.grow;
        run("root:remove_all(); n = nil; collectgarbage()");
    }
}

// A node that is not the root counts as hanging one level below it at least, so that
// whatever the calls let a script build can still be played.
TEST_F(Depth, ARefusedLinkChangesNothingAndRemovalMakesRoom) {
    run("n = ko.oscillator(440); for i = 1, 255 do n = n:gain(1) end; top = ko.audio_node()");
    for (const char *call : {"top:add(n)", "top:add(n:gain(0.5))", "top:add(ko.audio_node():add(n))"}) {
        std::string err = error_of(call);
        EXPECT_NE(err.find(too_deep), std::string::npos) << call << ": " << err;
        EXPECT_EQ(eval("top.num_children"), "0") << call;
    }
    EXPECT_EQ(error_of("root:add(n)"), "");
    // q holds a chain of 254 links and a short one: removing the long one makes room
    run("q = ko.audio_node():add(n:child(1)):add(ko.oscillator(1))");
    EXPECT_NE(error_of("ko.audio_node():add(q)").find(too_deep), std::string::npos);
    run("q:remove(n:child(1))");
    EXPECT_EQ(error_of("x = ko.audio_node():add(ko.audio_node():add(q))"), "");
    run("q:remove_all()");
    EXPECT_EQ(error_of("local m = q; for i = 1, 254 do m = ko.audio_node():add(m) end"), "");
}

// Built from the top down, no link looks deep when it is made; once a sync has found a
// node in the played graph, links below it count from the root.
TEST_F(Depth, LinksBelowAPlayedNodeCountFromTheRoot) {
    run("a = ko.audio_node(); root:add(a); for i = 2, 250 do local c = ko.audio_node(); a:add(c); a = c end"
        " b = ko.oscillator(440); for i = 1, 10 do b = b:gain(1) end");
    sync();
    EXPECT_NE(error_of("a:add(b)").find(too_deep), std::string::npos);
    EXPECT_EQ(error_of("a:add(ko.oscillator(440):gain(1))"), "") << "250 + 2 levels fit";
}

// A chain grown from the top down past the limit within one frame: what lies within the
// limit plays, what lies below is silent, the sync says so once, and nothing crashes.
TEST_F(Depth, AGraphGrownPastTheLimitPlaysDownToTheLimit) {
    run(R"(
        local n = root
        for i = 1, 1000 do
            local c = ko.audio_node()
            n:add(c)
            n = c
            if i == 100 then c:add(ko.track(ones(100000))) end
            if i == 600 then c:add(ko.track(samples(100000, function() return 0.5 end))) end
        end
    )");
    for (int i = 0; i < 3; i++) {
        sync();
        std::vector<float> block = fill();
        if (i == 2) {
            for (int k = 0; k < frames; k++) ASSERT_EQ(block[k], 1.0f) << "frame " << k;
        }
    }
    int warnings = 0;
    for (auto &l : log_lines())
        warnings += l.find("WARNING: audio graph too deep (more than 256 levels), not playing below") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

// A chain of 100,000 nodes, walked on a thread of 1 MB by everything that walks the
// graph: `finished`, alias lookup, the sync and a block's rendering.
TEST_F(Depth, EveryWalkStopsAtTheLimit) {
    run(R"(
        top = ko.audio_node()
        local n = top
        for i = 1, 100000 do
            local c = ko.audio_node()
            n:add(c)
            n = c
            if i == 100 then c:alias("near") end
            if i == 900 then c:alias("far") end
        end
        n:add(ko.oscillator(440))
    )");
    std::string finished, near, far;
    on_stack_of(1024 * 1024, [&] {
        finished = eval("top.finished");
        near = eval("top.near ~= nil");
        far = eval("top.far");
        run("root:add(top)");
        sync();
        fill();
        sync();
        fill();
    });
    EXPECT_EQ(finished, "true") << "what lies below the limit never plays";
    EXPECT_EQ(near, "true");
    EXPECT_EQ(far, "nil");
    run("root:remove_all(); top = nil");
    sync();
    fill();
    sync();
    run("collectgarbage(); collectgarbage()");
}

// `finished` asks a node shared by many paths once per query: 2^200 paths here.
TEST_F(Depth, FinishedOfASharedGraphAnswersOncePerNode) {
    run(R"(
        local n = ko.audio_node()
        for i = 1, 200 do n = ko.audio_node():add(n):add(n) end
        top = n
        unfinished = ko.audio_node():add(top):add(ko.oscillator(1))
    )");
    EXPECT_EQ(eval("top.finished"), "true");
    EXPECT_EQ(eval("unfinished.finished"), "false");
    EXPECT_EQ(eval("top.finished"), "true");
}

// The deepest graph the calls allow, of the kinds that take pooled buses, all fading
// in, renders on a thread of 128 KB (it needs less than 64 KB in a release build): the
// limit fits small audio threads with room to spare.
TEST_F(Depth, TheDeepestAllowedGraphRendersOnASmallStack) {
    run(R"(
        local n = ko.track(ones(100000), true)
        for i = 1, 255 do
            if i % 3 == 0 then n = n:lowpass_filter(20000, 0)
            elseif i % 3 == 1 then n = n:gain(1)
            else n = ko.audio_node():add(n) end
        end
        root:add(n)
    )");
    std::vector<float> second;
    on_stack_of(128 * 1024 * frame_scale, [&] {
        sync();
        fill();
        sync();
        second = fill();
    });
    ASSERT_EQ(second.size(), (size_t)2 * frames);
    EXPECT_NEAR(second[frames - 1], 1.0f, 0.05f);
}

TEST_F(Depth, NodeLookupTakesOnlyNodes) {
    run("o = ko.oscillator(1); idx = o.__index");
    struct row {
        const char *arg;
    } rows[] = {
        {"ko.buffer(4096).dataptr"}, {"mat4(1)"}, {"vec3(1, 2, 3)"}, {"ko.buffer(64)"}, {"ko.group()"},
        {"ko.audio_buffer(ko.buffer(16), 1, 44100)"}, {"{}"}, {"nil"}, {"42"}, {"'zzz'"},
    };
    for (auto &r : rows) {
        std::string err = error_of(std::string("return idx(") + r.arg + ", 'zzz')");
        EXPECT_NE(err.find("expecting a value of type 'audio_node'"), std::string::npos) << r.arg << ": " << err;
    }
    EXPECT_EQ(eval("idx(o, 'freq')"), "1");
    EXPECT_EQ(eval("idx(o, 'zzz')"), "nil");
}

TEST_F(Depth, StreamFinaliserChecksItsArgumentAndWaitsForTheAudioThread) {
    run("s = ko.stream(ko.load_buffer('stereo_44100.ogg'), true); gc = s.__gc; root:add(s)");
    for (const char *bad : {"gc(ko.oscillator(1))", "gc(mat4(1))", "gc(ko.buffer(64))", "gc(42)", "gc()"}) {
        std::string err = error_of(bad);
        EXPECT_NE(err.find("expecting a value of type 'audio_stream'"), std::string::npos) << bad << ": " << err;
    }
    sync();
    fill();
    ko_audio_stream_node *s = (ko_audio_stream_node *)node("s");
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->decoder, nullptr);
    // The audio thread is in the middle of a block: the finaliser waits for it.
    std::atomic<bool> locked(false), closed(false), open_throughout(false);
    std::thread device([&] {
        ko_lock_audio();
        locked = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        open_throughout = s->decoder != nullptr && !closed.load();
        ko_unlock_audio();
    });
    while (!locked.load()) std::this_thread::yield();
    std::thread script([&] {
        run("gc(s)");
        closed = true;
    });
    script.join();
    device.join();
    EXPECT_TRUE(open_throughout.load()) << "closed while the audio thread held the lock";
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(s->decoder, nullptr);
    // the stream ends and a second call finds nothing to close
    std::vector<float> block = fill();
    for (float v : block) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(error_of("gc(s)"), "");
}

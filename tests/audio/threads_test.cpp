// A second thread fills blocks under the audio lock, as a device callback would, while
// the script frees the bytes tracks and streams read, ends pool runs and edits the
// graph. The sanitizer build turns any use of released memory into a failure.
#include <atomic>
#include <thread>

#include "audio_fixture.h"

using Threads = AudioTest;

TEST_F(Threads, ScriptEditsAndFreesWhileAnotherThreadFills) {
    std::atomic<bool> stop(false);
    std::atomic<int> blocks(0);
    std::thread device([&] {
        std::vector<float> out(2 * 256);
        while (!stop.load()) {
            std::fill(out.begin(), out.end(), 0.0f);
            ko_audio_bus bus(2, 256, out.data());
            ko_lock_audio();
            ko_fill_audio_bus(&bus);
            ko_unlock_audio();
            blocks++;
            std::this_thread::yield();
        }
    });
    run(R"(
        ogg = ko.load_buffer('stereo_44100.ogg')
        function round(i)
            local b = ko.buffer(4 * 4096)
            b:view('float'):set(0.25)
            local t = ko.track(ko.audio_buffer(b, 1, 44100), true, 1 + (i % 3) * 0.3)
            root:add(t:gain(0.5):lowpass_filter(2000, 3))
            local s = ko.stream(ogg, true)
            root:add(s)
            ko.buffer_pool(function()
                local pb = ko.buffer(4 * 2048)
                pb:view('float'):set(0.5)
                root:add(ko.track(ko.audio_buffer(pb, 2, 44100), true))
            end)
            return b, t, s
        end
    )");
    for (int i = 0; i < 200; i++) {
        run("b, t, s = round(" + std::to_string(i) + ")");
        sync();
        run("b:free()");
        if (i % 4 == 3) run("root:remove_all()");
        if (i % 10 == 9) run("collectgarbage()");
        sync();
    }
    // Let the device catch up with a few blocks over the final graph.
    int seen = blocks.load();
    while (blocks.load() < seen + 3) std::this_thread::yield();
    stop = true;
    device.join();
    EXPECT_GT(blocks.load(), 3);
    run("root:remove_all()");
    sync();
    fill();
    sync();
    EXPECT_EQ(ko_audio_ctx.root->live_children.size, 0);
    for (float v : fill()) ASSERT_EQ(v, 0.0f);
}

// The audio devices under SDL's disk driver: the playback output file, capture from
// an input file, and the order in which the shutdown closes them.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "ko_audio.h"
#include "ko_backend_sdl.h"
#include "ko_config.h"
#include "ko_host.h"

static std::vector<SDL_AudioDeviceID> closed;
static void record_close(SDL_AudioDeviceID dev) {
    closed.push_back(dev);
    SDL_CloseAudioDevice(dev);
}

class Audio : public HostTest {
  protected:
    void SetUp() override {
        tmp = host_temp_dir("korvan_audio_");
        audio_driver = "disk";
        setenv("SDL_DISKAUDIOFILE", (tmp + "/out.raw").c_str(), 1);
        setenv("SDL_DISKAUDIOFILEIN", (tmp + "/in.raw").c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "5", 1);
    }
    void TearDown() override {
        HostTest::TearDown();
        ko_sdl_close_audio_device = SDL_CloseAudioDevice;
    }
    std::string tmp;
};

TEST(AudioBus, Conversions) {
    float planar[8] = {0, 1, 2, 3, 10, 11, 12, 13};
    float out[6];
    ko_interleave_audio(out, planar, 2, 4, 1, 3);
    EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{1, 11, 2, 12, 3, 13}));
    float inter[4] = {1, 2, 3, 4}, back[4];
    ko_uninterleave_audio(back, inter, 2, 2);
    EXPECT_EQ(std::vector<float>(back, back + 4), (std::vector<float>{1, 3, 2, 4}));
    ko_audio_bus bus(2, 4, planar);
    EXPECT_EQ(bus.channel_data[1], planar + 4);
    EXPECT_FALSE(bus.pooled);
}

TEST_F(Audio, PlaybackRendersSilenceAndCaptureReachesTheBus) {
    // Blocks of a known ramp, interleaved stereo. The disk driver reads on at its own
    // pace from the moment capture opens, so there are enough of them to outlast a
    // slow, loaded run of the test.
    int frames = ko_conf_audio_buffer_size, channels = ko_conf_audio_channels;
    std::vector<float> ramp((size_t)frames * channels * 2000);
    for (size_t i = 0; i < ramp.size(); i++) ramp[i] = (float)((i % (frames * channels)) + 1) / 4096.0f;
    host_write_file(tmp + "/in.raw", std::string((const char *)ramp.data(), ramp.size() * sizeof(float)));

    ASSERT_TRUE(start("win = ko.window{}\n"));
    ASSERT_NE(ko_sdl_audio_device(), 0u) << SDL_GetError();
    std::vector<float> planar((size_t)frames * channels, -7.0f);
    ko_audio_bus bus(channels, frames, planar.data());
    SDL_LockAudioDevice(ko_sdl_audio_device());
    ko_capture_audio(&bus);
    SDL_UnlockAudioDevice(ko_sdl_audio_device());
    EXPECT_EQ(planar[0], -7.0f) << "the first request only asks for capture";
    EXPECT_EQ(ko_sdl_capture_device(), 0u);
    ASSERT_TRUE(frame());
    ASSERT_NE(ko_sdl_capture_device(), 0u) << "the frame after the request opens the device";

    // Wait for the capture thread to deliver a block.
    bool got = false;
    for (int i = 0; i < 1000 && !got; i++) {
        SDL_Delay(10);
        frame();
        SDL_LockAudioDevice(ko_sdl_audio_device());
        ko_capture_audio(&bus);
        SDL_UnlockAudioDevice(ko_sdl_audio_device());
        got = planar[0] != 0 && planar[0] != -7.0f;
    }
    ASSERT_TRUE(got);
    for (int k = 0; k < frames; k++) {
        ASSERT_FLOAT_EQ(planar[k], (float)(k * channels + 1) / 4096.0f) << k;
        ASSERT_FLOAT_EQ(planar[frames + k], (float)(k * channels + 2) / 4096.0f) << k;
    }

    ko_sdl_close_audio_device = record_close;
    closed.clear();
    SDL_AudioDeviceID capture = ko_sdl_capture_device(), playback = ko_sdl_audio_device();
    EXPECT_EQ(shutdown(), 0);
    // The capture callback takes the playback lock: capture must close first.
    EXPECT_EQ(closed, (std::vector<SDL_AudioDeviceID>{capture, playback}));

    std::string out = host_read_file(tmp + "/out.raw");
    ASSERT_GT(out.size(), 0u);
    EXPECT_EQ(out.size() % (sizeof(float) * channels), 0u);
    EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos) << "nothing plays: silence";
}

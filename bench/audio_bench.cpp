// Audio rendering cost: 60 s of 44.1 kHz stereo in 1024-frame blocks through the real
// graph (sync and fill, as a host drives them) for 64 looping tracks, at speed 1 (the
// direct path) and 1.3 (the interpolating path), beside a hand-written loop that sums
// the same 64 arrays; the sync cost when a script empties the root and re-adds the 64
// every frame; whole-file loading with resampling against the decoder alone; an
// oscillator under a 512-bin spectrum against a hand loop of one sine a frame; and the
// synthesiser's time per second of sound.
// Figures only: medians of alternating rounds, as ratios to the hand loop.
//
//   ko_audio_bench [file.ogg]   (built with -DKO_BUILD_BENCH=ON; the file, if given,
//                                 is loaded for the resampling figures)
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

#include "ko_audio.h"
#include "ko_audio_nodes.h"
#include "ko_config.h"
#include "ko_engine.h"
#include "ko_host.h"
#include "ko_test_host.h"

static const int kTracks = 64, kFrames = 1024, kRate = 44100;
static const int kBlocks = 60 * kRate / kFrames;

static double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

static void run(lua_State *L, const char *code) {
    if (luaL_loadstring(L, code) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        exit(1);
    }
}

static std::vector<float> out(2 * kFrames);

static void fill() {
    std::fill(out.begin(), out.end(), 0.0f);
    ko_audio_bus bus(2, kFrames, out.data());
    ko_lock_audio();
    ko_fill_audio_bus(&bus);
    ko_unlock_audio();
}

static void sync(lua_State *L) {
    ko_lock_audio();
    ko_sync_audio_graph(L);
    ko_unlock_audio();
}

// Seconds for 60 s of blocks with the 64 tracks at the given speed (one sync a block).
static double graph_seconds(lua_State *L, double speed) {
    char code[256];
    snprintf(code, sizeof(code),
             "local root = ko.root_audio_node(); root:remove_all()"
             " for i = 1, %d do root:add(ko.track(bufs[i], true, %g)) end",
             kTracks, speed);
    run(L, code);
    sync(L);
    fill();
    sync(L);
    fill();  // past the fades
    double t0 = now();
    for (int b = 0; b < kBlocks; b++) {
        sync(L);
        fill();
    }
    return now() - t0;
}

// The same sums written by hand: 64 mono arrays of 10 s added into both channels.
static double hand_seconds(const std::vector<std::vector<float>> &arrays) {
    size_t F = arrays[0].size(), pos = 0;
    double t0 = now();
    for (int b = 0; b < kBlocks; b++) {
        std::fill(out.begin(), out.end(), 0.0f);
        for (const std::vector<float> &a : arrays) {
            size_t j = pos;
            for (int k = 0; k < kFrames; k++) {
                float v = a[j];
                out[k] += v;
                out[kFrames + k] += v;
                if (++j >= F) j = 0;
            }
        }
        pos = (pos + kFrames) % F;
    }
    return now() - t0;
}

// Seconds of syncing when the script empties the root and re-adds the same 64 tracks
// before each sync, per frame.
static double resync_seconds(lua_State *L, int frames) {
    run(L, "local root = ko.root_audio_node(); root:remove_all(); tracks = {}"
           " for i = 1, 64 do tracks[i] = ko.track(bufs[i], true); root:add(tracks[i]) end");
    sync(L);
    fill();
    double total = 0;
    for (int f = 0; f < frames; f++) {
        run(L, "local root = ko.root_audio_node(); root:remove_all(); for i = 1, 64 do root:add(tracks[i]) end");
        double t0 = now();
        sync(L);
        total += now() - t0;
        fill();
    }
    return total / frames;
}

// 60 s of one sine a frame into both channels, by hand.
static double hand_sine_seconds() {
    double phase = 0, w = 2 * M_PI * 440 / kRate;
    double t0 = now();
    for (int b = 0; b < kBlocks; b++) {
        std::fill(out.begin(), out.end(), 0.0f);
        for (int k = 0; k < kFrames; k++) {
            float x = sinf((float)phase);
            out[k] += x;
            out[kFrames + k] += x;
            phase += w;
            if (phase >= 2 * M_PI) phase -= 2 * M_PI;
        }
    }
    return now() - t0;
}

// 60 s of an oscillator under a spectrum node that analyses every block (one sync each).
static double spectrum_seconds(lua_State *L) {
    run(L, "local root = ko.root_audio_node(); root:remove_all()"
           " root:add(ko.oscillator(440):spectrum(512, ko.buffer(512 * 4):view('float')))");
    sync(L);
    fill();
    double t0 = now();
    for (int b = 0; b < kBlocks; b++) {
        sync(L);
        fill();
    }
    return now() - t0;
}

static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

static std::string read_file(const char *path) {
    std::string s;
    FILE *f = fopen(path, "rb");
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

int main(int argc, char **argv) {
    ko_engine *e = ko_init_engine(false, 0, nullptr);
    if (!e) return 1;
    lua_State *L = e->L;
    // 64 different 10-second mono sources.
    run(L, "bufs = {} for i = 1, 64 do local n = 441000 local b = ko.buffer(n * 4) local v = b:view('float')"
           " for k = 1, n do v[k] = math.sin(k * i * 0.001) * 0.01 end bufs[i] = ko.audio_buffer(b, 1, 44100) end");
    std::vector<std::vector<float>> arrays(kTracks);
    for (int i = 0; i < kTracks; i++) {
        arrays[i].resize(441000);
        for (int k = 0; k < 441000; k++) arrays[i][k] = (float)(sin((k + 1) * (i + 1) * 0.001) * 0.01);
    }
    const int rounds = 5;
    std::vector<double> hand, direct, interp, rd, ri, rid;
    for (int r = 0; r < rounds; r++) {
        double h = hand_seconds(arrays), d = graph_seconds(L, 1.0), i = graph_seconds(L, 1.3);
        hand.push_back(h);
        direct.push_back(d);
        interp.push_back(i);
        rd.push_back(d / h);
        ri.push_back(i / h);
        rid.push_back(i / d);
    }
    double block_s = (double)kFrames / kRate;
    auto us = [&](double total) { return total / kBlocks * 1e6; };
    printf("64 looping tracks, 44.1 kHz stereo, 1024-frame blocks, 60 s (%d blocks), median of %d rounds\n",
           kBlocks, rounds);
    printf("%-28s %10s %12s %10s\n", "", "us/block", "core share", "vs hand");
    printf("%-28s %10.1f %11.2f%% %10s\n", "hand-written sum", us(median(hand)), 100 * us(median(hand)) / 1e6 / block_s,
           "1.00");
    printf("%-28s %10.1f %11.2f%% %10.2f\n", "graph, speed 1 (direct)", us(median(direct)),
           100 * us(median(direct)) / 1e6 / block_s, median(rd));
    printf("%-28s %10.1f %11.2f%% %10.2f\n", "graph, speed 1.3 (interp.)", us(median(interp)),
           100 * us(median(interp)) / 1e6 / block_s, median(ri));
    printf("interpolating path / direct path: %.2f\n", median(rid));
    std::vector<double> rs;
    for (int r = 0; r < rounds; r++) rs.push_back(resync_seconds(L, 600));
    printf("sync after emptying the root and re-adding the 64: %.1f us per frame\n", median(rs) * 1e6);

    std::vector<double> hs, gs, ratio;
    for (int r = 0; r < rounds; r++) {
        double h = hand_sine_seconds(), g = spectrum_seconds(L);
        hs.push_back(h);
        gs.push_back(g);
        ratio.push_back(g / h);
    }
    printf("one sine a frame, by hand: %.1f us/block; oscillator under a 512-bin spectrum analysed every block:"
           " %.1f us/block (%.2f%% of a core, %.2f x the hand loop)\n",
           us(median(hs)), us(median(gs)), 100 * us(median(gs)) / 1e6 / block_s, median(ratio));
    // Every preset over 100 seeds; the lengths are the buffers', zero tail included.
    std::vector<double> per_second;
    for (int r = 0; r < rounds; r++) {
        double t0 = now();
        run(L, "sfx_seconds = 0 for s = 0, 999 do sfx_seconds = sfx_seconds + ko.sfxr_synth(s).length end");
        double t = now() - t0;
        lua_getglobal(L, "sfx_seconds");
        per_second.push_back(t / lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    printf("ko.sfxr_synth over 1000 seeds: %.2f ms per second of sound\n", median(per_second) * 1e3);

    if (argc > 1) {
        std::string bytes = read_file(argv[1]);
        std::vector<double> dec, load, same;
        for (int r = 0; r < rounds; r++) {
            double t0 = now();
            int ch, rate;
            short *o = nullptr;
            stb_vorbis_decode_memory((const unsigned char *)bytes.data(), (int)bytes.size(), &ch, &rate, &o);
            free(o);
            double t1 = now();
            ko_decoded_audio d;
            bool resampled;
            ko_decode_audio_file((const uint8_t *)bytes.data(), (int)bytes.size(), kRate, 2, &d, &resampled);
            free(d.samples);
            double t2 = now();
            ko_decode_audio_file((const uint8_t *)bytes.data(), (int)bytes.size(), rate, 2, &d, &resampled);
            free(d.samples);
            double t3 = now();
            dec.push_back(t1 - t0);
            load.push_back(t2 - t1);
            same.push_back(t3 - t2);
        }
        printf("%s: decoder alone %.1f ms; loading at the file's own rate %.1f ms (+%.1f%%);"
               " loading resampled to 44.1 kHz %.1f ms (+%.1f%%)\n",
               argv[1], median(dec) * 1e3, median(same) * 1e3, 100 * (median(same) / median(dec) - 1),
               median(load) * 1e3, 100 * (median(load) / median(dec) - 1));
    }
    ko_destroy_engine(e);
    return 0;
}

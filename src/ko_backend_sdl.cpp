// The desktop host on SDL2 and OpenGL: start-up, the frame loop with its time step
// and event translation, restart and shutdown; native windows sharing one GL
// context, game controllers, the audio playback and capture devices, resources and
// the other contract functions.
#include "ko_backend_sdl.h"

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "ko_audio.h"
#include "ko_config.h"
#include "ko_engine.h"
#include "ko_gl.h"
#include "ko_host.h"
#include "ko_logging.h"
#include "ko_modules.h"
#include "ko_options.h"
#include "ko_package.h"
#include "ko_util.h"
#include "ko_window.h"

#if defined(_WIN32)
static const char dir_sep = '\\';
#else
static const char dir_sep = '/';
#endif

// The condition is evaluated in every build, since nothing here depends on NDEBUG. A failure ends
// in ko_abort with the condition's text and its line.
#define KO_ASSERT(cond) \
    if (!(cond)) ko_abort("%s:%d: assertion failed: %s\n", "src/ko_backend_sdl", __LINE__, #cond)

// Null while the project runs from loose files, which is also what enables the F5 and F6 keys in
// key_event. A restart leaves it open; only ko_sdl_shutdown closes it.
ko_package *ko_sdl_package = nullptr;
lua_State *ko_sdl_global_lua_state = nullptr;

// One entry per open native window. Pointers to entries lead into the windows vector, so they go
// stale as soon as a window is created or destroyed.
struct win_info {
    SDL_Window *window;
    // The state the script asked for. SDL's relative mode and cursor visibility are global, so
    // these two wishes are applied only while the window has focus and again whenever it regains
    // it.
    bool lock_pointer;
    bool show_cursor;
    int32_t mouse_x, mouse_y;
    // Motion gathered while the pointer is locked; forward_pointer adds it to mouse_x and mouse_y
    // once a frame and clears it.
    int32_t rel_x, rel_y;
    // Running totals since the window was created. Unlike the relative motion, they are not
    // cleared after being passed on.
    int32_t wheel_x, wheel_y;
};

// A slot owns both handles, and release_slot closes them. An all-zero slot is a free one; haptic
// stays null for a controller without rumble.
struct controller_info {
    bool attached;
    SDL_JoystickID instance_id;
    SDL_Haptic *haptic;
    SDL_GameController *controller;
};

#define KO_NUM_CONTROLLER_SLOTS 8

// ---- quit signals ----

// SDL would turn SIGINT and SIGTERM into a quit event, which a script stuck in a loop
// never lets the frame loop read. The first signal still only asks the loop to end;
// a second one, or one arriving while the current frame (or the main module) has run
// for KO_STUCK_MS, ends the process at once, as the signal itself would.
#define KO_STUCK_MS 3000

// Written by the signal handler and read by ko_sdl_frame; volatile sig_atomic_t is the plain type
// C allows for that.
static volatile sig_atomic_t quit_signals = 0;
// Clock value (ms) when the current frame or main module began; 0 when none runs.
static std::atomic<long long> busy_since_ms{0};
// Keeps a second install from saving on_quit_signal itself as the previous handler, which would
// make the later restore useless.
static bool signals_installed = false;
#if !defined(_WIN32)
static struct sigaction previous_int, previous_term;
#else
static void (*previous_int)(int), (*previous_term)(int);
#endif

// Safe in a signal handler. Windows runs the handler on a thread of its own.
static long long monotonic_ms() {
#if defined(_WIN32)
    // The added 1 keeps the result above 0 in SDL's first millisecond, because 0 in busy_since_ms
    // means that nothing is running.
    return (long long)SDL_GetTicks() + 1;
#else
    struct timespec ts;
    // clock_gettime may be called from a signal handler. For example, 12 s and 345678901 ns give
    // 12345.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
#endif
}

// With a frame begun at 10000, a first signal at 12000 finds 2000 ms elapsed and only raises the
// count, which ko_sdl_frame reads after its events. At 13000 the same signal would end the
// process.
static void on_quit_signal(int sig) {
    long long since = busy_since_ms.load();
    bool stuck = since > 0 && monotonic_ms() - since >= KO_STUCK_MS;
    // The count comes first in the condition so that the signal is recorded whichever way the test
    // goes. The old value is compared, so the first signal sees 0.
    if (quit_signals++ > 0 || stuck) {
        // The default action has to be back before the raise, or the signal would land in this
        // handler again. Under POSIX the signal is blocked while the handler runs, so the raised
        // one takes effect on return.
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

static void install_quit_signals() {
    quit_signals = 0;
    busy_since_ms = 0;
    // SDL reads this hint when its subsystems start, which happens no earlier than the first
    // window request, so setting it at start-up is early enough.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (signals_installed) return;
#if !defined(_WIN32)
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &previous_int);
    sigaction(SIGTERM, &sa, &previous_term);
#else
    previous_int = signal(SIGINT, on_quit_signal);
    previous_term = signal(SIGTERM, on_quit_signal);
#endif
    signals_installed = true;
}

// Puts back the handlers found at installation. It runs near the end of ko_sdl_shutdown, so a
// signal during the teardown still reaches on_quit_signal.
static void remove_quit_signals() {
    if (!signals_installed) return;
#if !defined(_WIN32)
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGTERM, &previous_term, nullptr);
#else
    signal(SIGINT, previous_int);
    signal(SIGTERM, previous_term);
#endif
    signals_installed = false;
}

// ---- process-wide host state ----

static std::vector<win_info> windows;
// The first window successfully created. It survives engine restarts and is destroyed only in
// ko_sdl_shutdown.
static SDL_Window *main_window = nullptr;
// Set by F5 and kept true until the new engine is up, so that window creation and start_engine can
// tell a restart from a first start.
static bool restart_triggered = false;
// During a restart only the first window request gets the main window back.
static bool main_window_handed_back = false;
// Changes only through focus events of known windows; the time step uses it to hold back the low
// frame rate warning in the background.
static bool have_focus = true;
static controller_info controller_infos[KO_NUM_CONTROLLER_SLOTS];

static bool sdl_initialized = false;
// One context serves all windows: it is created with the first and made current on whichever
// window is to be drawn.
static SDL_GLContext gl_context = nullptr;
static bool gl_context_initialized = false;

// 0 means no open device, which is also what SDL returns when opening fails, so the locking
// functions then do nothing.
static SDL_AudioDeviceID audio_device = 0;
static float *audio_buffer = nullptr;
static int audio_buffer_frames = 0;  // capacity of the scratch block in frames
static SDL_AudioDeviceID capture_device = 0;
static float *capture_buffer = nullptr;
// Counted in frames, whereas the two offsets below count single floats. A size of 1024 with 2
// channels therefore spans offsets 0 to 2047.
static int capture_ring_size = 0;
static int capture_write_offset = 0, capture_read_offset = 0;
// Set by ko_capture_audio and served by the next ko_sdl_frame, so the device is opened from the
// frame loop and not from within the audio callback.
static bool should_init_capture = false;
static bool capture_initialized = false;

// Locals of the program's run, kept here so that start, frame and shutdown are
// separate calls.
static ko_engine *engine = nullptr;
// The expanded arguments are kept for freeing at shutdown. The engine pair below is what option
// processing left of them, and each restart passes it to the new engine.
static int expanded_argc = 0;
static char **expanded_argv = nullptr;
static bool args_expanded = false;
static int engine_argc = 0;
static char **engine_argv = nullptr;
// time_debt is the time in seconds still to be simulated. With a fixed step it can be negative,
// meaning the last step ran ahead of the clock.
static double time_debt = 0, last_time = 0;
// -2 matches neither 0 nor 1, so the next frame sets the swap interval whatever the configuration
// says.
static int last_vsync = -2;

static void close_audio_device_default(SDL_AudioDeviceID dev) { SDL_CloseAudioDevice(dev); }
// ko_sdl_shutdown closes both the capture and the playback device through this pointer, so
// replacing it intercepts both.
void (*ko_sdl_close_audio_device)(SDL_AudioDeviceID dev) = close_audio_device_default;

// Returns a heap string such as "./", so that callers can free it just like the copied SDL paths.
static char *dot_dir() {
    char buf[3] = {'.', dir_sep, 0};
    return strdup(buf);
}

// The result points into the vector and must not be kept across a push_back or an erase. Null and
// unknown windows both give null.
static win_info *find_info(SDL_Window *w) {
    if (!w) return nullptr;
    for (win_info &i : windows)
        if (i.window == w) return &i;
    return nullptr;
}

static win_info *find_info_by_id(Uint32 id) {
    for (win_info &i : windows)
        if (SDL_GetWindowID(i.window) == id) return &i;
    return nullptr;
}

static bool has_focus(SDL_Window *w) { return (SDL_GetWindowFlags(w) & SDL_WINDOW_INPUT_FOCUS) != 0; }


// ---- clock and directories ----

double ko_get_current_time() { return SDL_GetTicks() * 0.001; }

char *ko_get_base_path() {
    char *base = SDL_GetBasePath();
    if (!base) return dot_dir();
    // SDL's string has to go back through SDL_free, so the caller gets a copy it can release with
    // free.
    char *copy = strdup(base);
    SDL_free(base);
    return copy;
}

char *ko_get_data_path() {
    // SDL builds the path from both names; with either missing, the current directory takes its
    // place.
    if (!ko_conf_app_author || !ko_conf_app_shortname) return dot_dir();
    char *pref = SDL_GetPrefPath(ko_conf_app_author, ko_conf_app_shortname);
    if (!pref) return dot_dir();
    char *copy = strdup(pref);
    SDL_free(pref);
    return copy;
}

// ---- resources ----

char *ko_read_resource(const char *name, int *len, char **errmsg) {
    return ko_read_project_resource(ko_sdl_package, ko_opt_data_dir, name, len, errmsg);
}

// ---- audio ----

static void audio_callback(void *userdata, Uint8 *stream, int len) {
    KO_ASSERT(audio_buffer != nullptr);
    int channels = ko_conf_audio_channels;
    // A frame is one 4-byte float per channel. With 2 channels, 8192 bytes make 1024 frames.
    KO_ASSERT(len % (4 * channels) == 0);
    int frames = len / (4 * channels);
    float *out = (float *)stream;
    // A driver that delivers longer blocks than asked for is served in pieces that
    // fit the scratch block, so the callback never allocates.
    while (frames > 0) {
        // With a scratch block of 1024 frames, a request for 2500 is served as 1024, 1024 and 452.
        int n = frames < audio_buffer_frames ? frames : audio_buffer_frames;
        // Read by the script thread outside the lock (a spectrum node's size limit).
        if (n != ko_conf_audio_buffer_size) __atomic_store_n(&ko_conf_audio_buffer_size, n, __ATOMIC_RELAXED);
        // The block still holds the previous piece, so it is cleared to start each fill from
        // silence.
        memset(audio_buffer, 0, (size_t)n * channels * sizeof(float));
        {
            ko_audio_bus bus(channels, n, audio_buffer);
            ko_fill_audio_bus(&bus);
            ko_interleave_audio(out, bus.buffer, channels, n, 0, n);
        }
        // The offset moves only after the bus is filled, so all captures made during one fill read
        // the same position. Until the capture device is opened the ring size is 0, and the offset
        // falls straight back to 0.
        capture_read_offset += channels * ko_conf_audio_buffer_size;
        if (capture_read_offset >= channels * capture_ring_size) capture_read_offset = 0;
        out += (size_t)n * channels;
        frames -= n;
    }
}

// SDL runs the playback callback under this lock; it is recursive. Before the first
// window opens the device there is no audio thread to keep out.
void ko_lock_audio() {
    if (audio_device) SDL_LockAudioDevice(audio_device);
}
void ko_unlock_audio() {
    if (audio_device) SDL_UnlockAudioDevice(audio_device);
}

static void open_playback_device() {
    // This capacity stays fixed while the device lives, even though the callback later changes
    // ko_conf_audio_buffer_size to the size of the pieces it renders. A configured size of 0 or
    // less becomes 1024.
    audio_buffer_frames = ko_conf_audio_buffer_size > 0 ? ko_conf_audio_buffer_size : 1024;
    // Allocated before the device is opened, because the callback asserts that the block exists.
    audio_buffer = (float *)calloc((size_t)audio_buffer_frames * ko_conf_audio_channels, sizeof(float));
    SDL_AudioSpec want, have;
    SDL_zero(want);
    want.freq = ko_conf_audio_sample_rate;
    want.format = AUDIO_F32SYS;
    want.channels = (Uint8)ko_conf_audio_channels;
    want.samples = (Uint16)audio_buffer_frames;
    want.callback = audio_callback;
    // The last argument allows no deviation from the requested format: SDL converts for the
    // hardware if it must, so the values in have need no checking.
    audio_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (audio_device == 0) {
        // Failure is only logged. The program goes on without sound, with audio_device left at 0.
        ko_log(nullptr, 0, false, "Failed to open audio device: %s", SDL_GetError());
        return;
    }
    // SDL opens devices paused; the callback starts running from here.
    SDL_PauseAudioDevice(audio_device, 0);
}

static void capture_callback(void *userdata, Uint8 *stream, int len) {
    // SDL runs audio_callback under this same lock, so the two callbacks cannot touch the ring at
    // the same time.
    SDL_LockAudioDevice(audio_device);
    int channels = ko_conf_audio_channels;
    int ring_floats = channels * capture_ring_size;
    int n = len / (int)sizeof(float);
    // Whatever does not fit before the end of the ring is dropped, not wrapped round to its start.
    if (n > ring_floats - capture_write_offset) n = ring_floats - capture_write_offset;
    if (n > 0) memcpy(capture_buffer + capture_write_offset, stream, (size_t)n * sizeof(float));
    capture_write_offset += channels * ko_conf_audio_buffer_size;
    if (capture_write_offset >= ring_floats) capture_write_offset = 0;
    SDL_UnlockAudioDevice(audio_device);
}

// Frame loop, under the playback lock.
static void open_capture_device() {
    // Offsets, size and buffer are all set before the device is opened, since its callback uses
    // them as soon as it is unpaused.
    capture_write_offset = capture_read_offset = 0;
    capture_ring_size = ko_conf_audio_buffer_size;
    capture_buffer = (float *)calloc((size_t)ko_conf_audio_channels * capture_ring_size, sizeof(float));
    SDL_AudioSpec want, have;
    SDL_zero(want);
    want.freq = ko_conf_audio_sample_rate;
    want.format = AUDIO_F32SYS;
    want.channels = (Uint8)ko_conf_audio_channels;
    want.samples = (Uint16)ko_conf_audio_buffer_size;
    want.callback = capture_callback;
    capture_device = SDL_OpenAudioDevice(nullptr, 1, &want, &have, 0);
    if (capture_device == 0)
        ko_log(nullptr, 0, false, "Failed to open audio capture device: %s", SDL_GetError());
    else
        SDL_PauseAudioDevice(capture_device, 0);
    // Both flags are set even when opening failed, so the attempt is not repeated every frame.
    // ko_capture_audio then copies from the zeroed buffer, which gives silence.
    should_init_capture = false;
    capture_initialized = true;
}

// The first call only asks for the device and leaves the bus as it was; samples arrive once a
// later frame has opened it.
void ko_capture_audio(ko_audio_bus *bus) {
    if (!capture_initialized) {
        should_init_capture = true;
        return;
    }
    if (!capture_buffer) return;
    int channels = ko_conf_audio_channels;
    // The smaller channel count wins, and any further channels of the bus keep their contents.
    int nch = bus->num_channels < channels ? bus->num_channels : channels;
    int frames = bus->num_samples < ko_conf_audio_buffer_size ? bus->num_samples : ko_conf_audio_buffer_size;
    if (frames > capture_ring_size) frames = capture_ring_size;
    // Channel by channel into the bus's own layout, whatever its frame count.
    const float *src = capture_buffer + capture_read_offset;
    // The ring is interleaved: with 2 channels, frame 10 of channel 1 is read from src[21].
    for (int c = 0; c < nch; c++)
        for (int k = 0; k < frames; k++) bus->channel_data[c][k] = src[(size_t)k * channels + c];
}

// ---- native windows ----

static void *gl_lookup(const char *name) { return SDL_GL_GetProcAddress(name); }

// Called after loading has failed, to name the culprit. The macro expands to one null test per
// entry point, in list order, and the first null one is returned with "gl" in front.
static const char *first_missing_gl_function() {
#define KO_GL_MISSING(result, name, params) \
    if (!ko_gl.name) return "gl" #name;
    KO_GL_ENTRY_POINTS(KO_GL_MISSING)
#undef KO_GL_MISSING
    return "?";
}

static void init_sdl() {
    SDL_GameControllerAddMapping(
        "03000000c0160000e105000000040000,Xinmoteck 1 Player,a:b1,b:b2,y:b3,x:b0,start:b9,guide:b12,back:b8,"
        "leftx:a0,lefty:a1,rightx:a2,righty:a3,leftshoulder:b4,rightshoulder:b5,lefttrigger:b6,righttrigger:b7");
    // A failure is logged and start-up carries on; if video is what failed, window creation then
    // reports its own error.
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_JOYSTICK | SDL_INIT_HAPTIC |
                 SDL_INIT_GAMECONTROLLER) != 0)
        ko_log(nullptr, 0, false, "%s", SDL_GetError());
    open_playback_device();
    memset(controller_infos, 0, sizeof(controller_infos));
    sdl_initialized = true;
    if (ko_conf_d3dangle && !SDL_SetHint("SDL_VIDEO_WIN_D3DCOMPILER", "d3dcompiler_47.dll"))
        ko_abort("unable to set SDL_HINT_VIDEO_WIN_D3DCOMPILER");
}

// Creates a window and, for the first one only, the GL context and its entry points. Returns null
// if the window or the context cannot be made; a missing GL function aborts the program instead.
ko_native_window *ko_create_native_window(ko_window_mode mode, ko_display_orientation orientation, int top,
                                          int left, int width, int height, const char *title, bool highdpi,
                                          bool resizable, bool borderless, bool depth_buffer, bool stencil_buffer,
                                          int msaa_samples) {
    // The surviving window is returned as it is: size, mode, title and the other arguments of this
    // request are not applied to it.
    if (restart_triggered && main_window && !main_window_handed_back) {
        main_window_handed_back = true;
        return (ko_native_window *)main_window;
    }
    // SDL's subsystems and the playback device start with the first window request, so a script
    // that never asks for a window never starts them.
    if (!sdl_initialized) init_sdl();
    if (main_window) {
        SDL_GL_MakeCurrent(main_window, gl_context);
        SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
    }
    // The attributes have to be in place before SDL_CreateWindow, which picks the pixel format
    // from them. The choice is OpenGL ES 2.0 with ko_conf_d3dangle set and desktop 2.1 otherwise.
    if (ko_conf_d3dangle) {
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
    } else {
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_COMPATIBILITY);
    }
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, depth_buffer ? 24 : 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, stencil_buffer ? 8 : 0);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, msaa_samples > 0 ? 1 : 0);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, msaa_samples > 0 ? msaa_samples : 0);

    Uint32 flags = SDL_WINDOW_OPENGL;
    if (mode == KO_REAL_FULLSCREEN) flags |= SDL_WINDOW_FULLSCREEN;
    else if (mode == KO_FULLSCREEN) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    if (highdpi) flags |= SDL_WINDOW_ALLOW_HIGHDPI;
    if (resizable) flags |= SDL_WINDOW_RESIZABLE;
    if (borderless) flags |= SDL_WINDOW_BORDERLESS;
    // -1 centres the window, anything lower leaves the place to the system, and 0 or more is taken
    // literally: -2 is undefined, 100 is 100. The vertical position follows the same rule.
    int x = left == -1 ? SDL_WINDOWPOS_CENTERED : left < -1 ? SDL_WINDOWPOS_UNDEFINED : left;
    int y = top == -1 ? SDL_WINDOWPOS_CENTERED : top < -1 ? SDL_WINDOWPOS_UNDEFINED : top;
    if (width < 1) width = 1;
    if (height < 1) height = 1;
    SDL_Window *win = SDL_CreateWindow(title, x, y, width, height, flags);
    if (!win) {
        ko_log(nullptr, 0, false, "%s", SDL_GetError());
        return nullptr;
    }
    // If the context fails, the window is destroyed before main_window is set, so a later request
    // begins again as the first one.
    if (!gl_context_initialized) {
        gl_context = SDL_GL_CreateContext(win);
        if (!gl_context) {
            ko_log(nullptr, 0, false, "%s", SDL_GetError());
            SDL_DestroyWindow(win);
            return nullptr;
        }
        // Entry points can only be looked up with a current context; SDL_GL_CreateContext has just
        // made the new one current.
        if (!ko_load_gl_entry_points(gl_lookup))
            ko_abort("Couldn't load GL function %s: %s", first_missing_gl_function(), SDL_GetError());
        gl_context_initialized = true;
    }
    SDL_GL_MakeCurrent(win, gl_context);
    if (!ko_gl_is_initialized()) ko_init_gl();
    if (!main_window) main_window = win;
    win_info info;
    info.window = win;
    info.lock_pointer = false;
    info.show_cursor = true;
    int mx = 0, my = 0;
    // Starts from SDL's present position, so the first forward_pointer does not report a jump to
    // 0, 0.
    SDL_GetMouseState(&mx, &my);
    info.mouse_x = mx;
    info.mouse_y = my;
    info.rel_x = info.rel_y = 0;
    info.wheel_x = info.wheel_y = 0;
    windows.push_back(info);
    return (ko_native_window *)win;
}

void ko_get_native_window_size(ko_native_window *nw, int *pw, int *ph, int *sw, int *sh) {
    win_info *i = find_info((SDL_Window *)nw);
    if (!i) {
        *pw = *ph = *sw = *sh = 0;
        return;
    }
    // The first pair is in pixels, the second in screen units. On a display scaled by 2, an 800 by
    // 600 window opened for high DPI has a drawable of 1600 by 1200.
    SDL_GL_GetDrawableSize(i->window, pw, ph);
    SDL_GetWindowSize(i->window, sw, sh);
}

void ko_get_native_window_safe_area_margin(ko_native_window *win, int *left, int *right, int *bottom, int *top) {
    *left = *right = *bottom = *top = 0;
}

bool ko_set_native_window_size_and_mode(ko_native_window *nw, int w, int h, ko_window_mode mode) {
    win_info *i = find_info((SDL_Window *)nw);
    if (!i) return false;
    SDL_Window *win = i->window;
    switch (mode) {
        case KO_REAL_FULLSCREEN: {
            int display = SDL_GetWindowDisplayIndex(win);
            if (display < 0) {
                ko_log(nullptr, 0, false, "unable to get window display: %s", SDL_GetError());
                return false;
            }
            SDL_DisplayMode want, closest;
            SDL_zero(want);
            want.w = w;
            want.h = h;
            // SDL looks for a mode at least as large as asked and returns null when the display
            // has none; the zeroed format and refresh rate leave those to the desktop's values.
            if (!SDL_GetClosestDisplayMode(display, &want, &closest)) {
                ko_log(nullptr, 0, false, "unable to query window display modes: %s", SDL_GetError());
                return false;
            }
            // The mode is set first so that the switch to fullscreen on the next line already uses
            // it.
            SDL_SetWindowDisplayMode(win, &closest);
            SDL_SetWindowFullscreen(win, SDL_WINDOW_FULLSCREEN);
            return true;
        }
        case KO_FULLSCREEN:
            // The desktop keeps its own resolution, so w and h play no part here.
            SDL_SetWindowFullscreen(win, SDL_WINDOW_FULLSCREEN_DESKTOP);
            return true;
        case KO_WINDOWED:
            // Fullscreen is left first, so that the size applies to the ordinary window.
            SDL_SetWindowFullscreen(win, 0);
            SDL_SetWindowSize(win, w, h);
            return true;
    }
    return true;
}

bool ko_get_native_window_lock_pointer(ko_native_window *nw) {
    win_info *i = find_info((SDL_Window *)nw);
    // Reports what is in force now, not the stored wish: an unfocused window answers false even if
    // it asked for the lock.
    return i && has_focus(i->window) && SDL_GetRelativeMouseMode();
}

void ko_set_native_window_lock_pointer(ko_native_window *nw, bool lock) {
    win_info *i = find_info((SDL_Window *)nw);
    if (!i) return;
    i->lock_pointer = lock;
    // Without focus the wish is only stored; window_event applies it when focus arrives.
    if (has_focus(i->window)) SDL_SetRelativeMouseMode(lock ? SDL_TRUE : SDL_FALSE);
}

bool ko_get_native_window_show_cursor(ko_native_window *nw) {
    win_info *i = find_info((SDL_Window *)nw);
    // This one returns the stored wish whether or not the window has focus, unlike the pointer
    // lock.
    return i && i->show_cursor;
}

void ko_set_native_window_show_cursor(ko_native_window *nw, bool show) {
    win_info *i = find_info((SDL_Window *)nw);
    if (!i) return;
    i->show_cursor = show;
    if (has_focus(i->window)) SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE);
}

static void forget_window(SDL_Window *w) {
    for (size_t k = 0; k < windows.size(); k++) {
        if (windows[k].window == w) {
            windows.erase(windows.begin() + k);
            return;
        }
    }
}

void ko_destroy_native_window(ko_native_window *nw) {
    SDL_Window *w = (SDL_Window *)nw;
    // Null and unknown windows are ignored. So is the main window, which stays open for the next
    // engine after a restart.
    if (!find_info(w) || w == main_window) return;
    ko_log_gl("// destroy window");
    SDL_DestroyWindow(w);
    forget_window(w);
}

void ko_native_window_bind_framebuffer(ko_native_window *nw) {
    // Framebuffer 0 belongs to whichever window the context is current on, so the window has to be
    // made current before the bind.
    SDL_GL_MakeCurrent((SDL_Window *)nw, gl_context);
    ko_bind_framebuffer(0);
}

void ko_native_window_swap_buffers(ko_native_window *nw) {
    ko_gl_end_frame(true);
    SDL_GL_SwapWindow((SDL_Window *)nw);
}

// ---- platform services ----

int ko_next_video_capture_frame() { return 0; }
void ko_copy_video_frame_to_texture() {}
#if !defined(_WIN32)  // Windows has the system dialog (ko_backend_windows.cpp)
char *ko_open_file_dialog() { return nullptr; }
#endif
const char *ko_preferred_language() { return "en"; }
lua_State *ko_get_global_lua_state() { return ko_sdl_global_lua_state; }

// ---- controllers ----

static int slot_of(SDL_JoystickID id) {
    // The attached flag must be tested too: a free slot holds instance id 0, which is also a valid
    // id.
    for (int s = 0; s < KO_NUM_CONTROLLER_SLOTS; s++)
        if (controller_infos[s].attached && controller_infos[s].instance_id == id) return s;
    return -1;
}

int ko_sdl_controller_slot(SDL_JoystickID instance_id) { return slot_of(instance_id); }

static void release_slot(controller_info *c) {
    // The haptic handle was opened from the controller's joystick, so it is closed first. Zeroing
    // the slot afterwards marks it free.
    if (c->haptic) SDL_HapticClose(c->haptic);
    if (c->controller) SDL_GameControllerClose(c->controller);
    memset(c, 0, sizeof(*c));
}

// SDL renumbers device indexes on unplug, so slots are keyed by instance id and a new
// controller takes the first free slot.
static void controller_added(lua_State *L, int device_index) {
    SDL_GameController *gc = SDL_GameControllerOpen(device_index);
    if (!gc) return;
    SDL_Joystick *joy = SDL_GameControllerGetJoystick(gc);
    SDL_JoystickID id = SDL_JoystickInstanceID(joy);
    int slot = -1;
    if (slot_of(id) < 0) {
        for (int s = 0; s < KO_NUM_CONTROLLER_SLOTS && slot < 0; s++)
            if (!controller_infos[s].attached) slot = s;
    }
    if (slot < 0) {  // already announced, or every slot taken
        // SDL counts the opens of a controller, so for one that already has a slot this undoes
        // only the open above and leaves the slot's handle valid.
        SDL_GameControllerClose(gc);
        return;
    }
    controller_info *c = &controller_infos[slot];
    c->attached = true;
    c->instance_id = id;
    c->controller = gc;
    // Null for a controller without rumble, which still gets its slot; l_rumble checks for that.
    c->haptic = SDL_HapticOpenFromJoystick(joy);
    // Lua gets the slot, from 0 to 7, along with the instance id; later axis, button and detach
    // events carry only the instance id.
    lua_pushinteger(L, slot);
    lua_pushinteger(L, id);
    ko_call_korvan_if_defined(L, "_controller_attached", 2);
}

static void controller_removed(lua_State *L, SDL_JoystickID id) {
    // Lua is told while the slot can still be looked up by id. It is also told about a controller
    // that never got a slot.
    lua_pushinteger(L, id);
    ko_call_korvan_if_defined(L, "_controller_detached", 1);
    int slot = slot_of(id);
    if (slot >= 0) release_slot(&controller_infos[slot]);
}

// Converting NaN, a negative or a huge double to Uint32 is undefined, so the length
// is checked first. The largest value SDL takes means "forever": one below it is
// the cap.
bool ko_sdl_rumble_length(double duration, Uint32 *ms) {
    // The negated test rejects NaN along with zero and negative values.
    if (!(duration > 0)) return false;
    const double cap = (double)(SDL_HAPTIC_INFINITY - 1);
    // 0.25 s gives 250 ms and 1e9 s gives the cap of 4294967294. 0.0004 s truncates to 0, so the
    // result is false and nothing is played.
    double m = duration * 1000;
    *ms = m < cap ? (Uint32)m : (Uint32)cap;
    return *ms > 0;
}

float ko_sdl_rumble_strength(double strength) {
    if (!(strength > 0)) return 0;  // NaN too
    return strength < 1 ? (float)strength : 1.0f;
}

static int l_rumble(lua_State *L) {
    ko_check_nargs(L, 3);
    SDL_JoystickID id = (SDL_JoystickID)ko_check_int32(L, 1);
    // A value that is not a number counts as 0, so a missing duration means no rumble at all. Lua
    // also accepts strings that convert to numbers.
    double duration = lua_isnumber(L, 2) ? lua_tonumber(L, 2) : 0;
    double strength = lua_isnumber(L, 3) ? lua_tonumber(L, 3) : 0;
    Uint32 ms;
    if (!ko_sdl_rumble_length(duration, &ms)) return 0;
    int slot = slot_of(id);
    if (slot < 0) return 0;
    SDL_Haptic *h = controller_infos[slot].haptic;
    // SDL_HapticRumbleInit also returns 0 when rumble is already set up, so it can be called
    // before each play.
    if (h && SDL_HapticRumbleInit(h) == 0) SDL_HapticRumblePlay(h, ko_sdl_rumble_strength(strength), ms);
    return 0;
}

void ko_open_sdl_module(lua_State *L) {
    static const luaL_Reg funcs[] = {
        {"_rumble", l_rumble},
        {nullptr, nullptr},
    };
    ko_open_module(L, "ko", funcs);
}

// ---- event translation ----

const char *ko_sdl_key_name(int s, char buf[16]) {
    // Three ranges of SDL scancodes are packed into consecutive key numbers: 4 to 49 become 1 to
    // 46, 51 to 99 become 47 to 95, and 224 to 231 become 96 to 103.
    int key = 0;
    if (s >= 4 && s <= 49) key = s - 3;
    else if (s >= 51 && s <= 99) key = s - 4;
    else if (s >= 224 && s <= 231) key = s - 128;
    const char *name = key ? ko_key_name((ko_key)key) : nullptr;
    if (name) return name;
    // Other scancodes are spelled as numbers, so 50 gives "#50". The result then lies in buf and
    // lasts only as long as the caller's array.
    snprintf(buf, 16, "#%d", s);
    return buf;
}

ko_mouse_button ko_sdl_mouse_button(int b, bool from_touch) {
    static const ko_mouse_button order[] = {KO_MOUSE_BUTTON_LEFT, KO_MOUSE_BUTTON_MIDDLE, KO_MOUSE_BUTTON_RIGHT,
                                            KO_MOUSE_BUTTON_X1, KO_MOUSE_BUTTON_X2};
    if (from_touch) return KO_MOUSE_BUTTON_LEFT;
    // SDL numbers the buttons from 1 as left, middle, right, X1 and X2, so 3 picks
    // KO_MOUSE_BUTTON_RIGHT.
    if (b >= 1 && b <= 5) return order[b - 1];
    return KO_MOUSE_BUTTON_UNKNOWN;
}

// Keyboard and pointer events of an unknown window go to the focused window, else
// the first; the window must belong to a window object of the running engine.
static win_info *input_window(Uint32 id) {
    win_info *i = find_info_by_id(id);
    if (!i) {
        for (win_info &w : windows)
            if (has_focus(w.window)) {
                i = &w;
                break;
            }
    }
    if (!i && !windows.empty()) i = &windows[0];
    return i;
}

static ko_window *object_of(win_info *i) { return i ? ko_find_window((ko_native_window *)i->window) : nullptr; }

static void key_event(lua_State *L, const SDL_KeyboardEvent &k, bool down) {
    // Only the first press of a held key goes on to Lua; the repeats are dropped.
    if (k.repeat) return;
    ko_window *w = object_of(input_window(k.windowID));
    int s = k.keysym.scancode;
    // Both keys act on release and before the test for a window object, so a restart works even
    // when the script has no usable window.
    if (!down && !ko_sdl_package) {
        if (s == SDL_SCANCODE_F5) {
            // Only the flag is set, because the engine and L are still in use by this frame;
            // ko_sdl_frame restarts after the actions have run.
            restart_triggered = true;
            return;
        }
        if (s == SDL_SCANCODE_F6) {
            ko_call_korvan_if_defined(L, "toggle_perf_overlay", 0);
            return;
        }
    }
    if (!w) return;
    char buf[16];
    w->push(L);
    lua_pushstring(L, ko_sdl_key_name(s, buf));
    ko_call_korvan_if_defined(L, down ? "_key_down" : "_key_up", 2);
}

static void window_event(const SDL_WindowEvent &e) {
    // Window events of windows the host does not know are dropped: a stray close
    // must not end the program.
    win_info *i = find_info_by_id(e.windowID);
    if (!i) return;
    switch (e.event) {
        case SDL_WINDOWEVENT_FOCUS_LOST:
            // The pointer is set free while another window has focus; lock_pointer keeps the wish
            // for the return.
            SDL_SetRelativeMouseMode(SDL_FALSE);
            have_focus = false;
            break;
        case SDL_WINDOWEVENT_CLOSE:
            ko_handle_window_close((ko_native_window *)i->window);
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            SDL_SetRelativeMouseMode(i->lock_pointer ? SDL_TRUE : SDL_FALSE);
            SDL_ShowCursor(i->show_cursor ? SDL_ENABLE : SDL_DISABLE);
            have_focus = true;
            break;
        default:
            break;
    }
}

// False for SDL_QUIT.
static bool handle_event(lua_State *L, const SDL_Event &e) {
    switch (e.type) {
        case SDL_QUIT:
            return false;
        case SDL_WINDOWEVENT:
            window_event(e.window);
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            key_event(L, e.key, e.type == SDL_KEYDOWN);
            break;
        case SDL_MOUSEMOTION: {
            win_info *i = input_window(e.motion.windowID);
            if (!i) break;
            // Relative mode makes only the differences meaningful, so they are summed; without the
            // lock the latest absolute position replaces the old one.
            if (i->lock_pointer) {
                i->rel_x += e.motion.xrel;
                i->rel_y += e.motion.yrel;
            } else {
                i->mouse_x = e.motion.x;
                i->mouse_y = e.motion.y;
            }
            break;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            ko_window *w = object_of(input_window(e.button.windowID));
            if (!w) break;
            ko_mouse_button b = ko_sdl_mouse_button(e.button.button, e.button.which == SDL_TOUCH_MOUSEID);
            if (e.type == SDL_MOUSEBUTTONDOWN) w->mouse_down(L, b);
            else w->mouse_up(L, b);
            break;
        }
        case SDL_MOUSEWHEEL: {
            win_info *i = input_window(e.wheel.windowID);
            if (!i) break;
            i->wheel_x += e.wheel.x;
            i->wheel_y += e.wheel.y;
            break;
        }
        case SDL_CONTROLLERAXISMOTION: {
            // SDL's range of -32768 to 32767 becomes -1 to just under 1.
            double v = e.caxis.value / 32768.0;
            if (v > 1) v = 1;
            // Axes 1 and 3 are the vertical ones of the two sticks. SDL counts downwards as
            // positive, so the sign is turned to make up positive.
            if (e.caxis.axis == 1 || e.caxis.axis == 3) v = -v;
            // Axis numbers from 6 up share the name for 6, so the name lookup gets no higher
            // index. Buttons are capped at 15 in the same way.
            int axis = e.caxis.axis < 6 ? e.caxis.axis : 6;
            lua_pushinteger(L, e.caxis.which);
            lua_pushstring(L, ko_controller_axis_name((ko_controller_axis)axis));
            lua_pushnumber(L, v);
            ko_call_korvan_if_defined(L, "_controller_axis_motion", 3);
            break;
        }
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP: {
            int b = e.cbutton.button < 15 ? e.cbutton.button : 15;
            lua_pushinteger(L, e.cbutton.which);
            lua_pushstring(L, ko_controller_button_name((ko_controller_button)b));
            ko_call_korvan_if_defined(L, e.type == SDL_CONTROLLERBUTTONDOWN ? "_controller_button_down" : "_controller_button_up",
                       2);
            break;
        }
        case SDL_CONTROLLERDEVICEADDED:
            // For this event SDL puts a device index in which; for the removal below it is an
            // instance id. That is why the two handlers take different types.
            controller_added(L, e.cdevice.which);
            break;
        case SDL_CONTROLLERDEVICEREMOVED:
            controller_removed(L, e.cdevice.which);
            break;
        default:
            break;
    }
    return true;
}

static void forward_pointer(lua_State *L) {
    for (size_t k = 0; k < windows.size(); k++) {
        win_info &i = windows[k];
#if defined(_WIN32)
        i.mouse_x += i.rel_x;
        i.mouse_y += i.rel_y;
#else
        // Locked motion is halved here, with integer division: a sum of 5 moves the position by 2.
        // The position is not held to the window's edges.
        i.mouse_x += i.rel_x / 2;
        i.mouse_y += i.rel_y / 2;
#endif
        i.rel_x = i.rel_y = 0;
        ko_window *w = ko_find_window((ko_native_window *)i.window);
        if (!w) continue;  // a window of an earlier engine
        w->mouse_move(L, i.mouse_x, i.mouse_y);
        // The wheel values passed on are totals, so a frame without scrolling repeats the previous
        // numbers.
        w->mouse_wheel(L, i.wheel_x, i.wheel_y);
    }
}

// ---- time step ----

ko_time_step_config ko_sdl_time_step_config() {
    // Built anew every frame from the configuration values, so a change to them takes effect with
    // the next time step.
    ko_time_step_config c;
    c.min_delta_time = ko_conf_min_delta_time;
    c.max_delta_time = ko_conf_max_delta_time;
    c.fixed_delta_time = ko_conf_fixed_delta_time;
    c.delta_time_step = ko_conf_delta_time_step;
    c.warn_delta_time = ko_conf_warn_delta_time;
    return c;
}

double ko_sdl_time_step(double dt, double debt, const ko_time_step_config &cfg, bool focus,
                        const ko_time_step_hooks &hooks) {
    // dt is above a positive threshold here, so the division cannot be by zero.
    if (focus && cfg.warn_delta_time > 0 && dt > cfg.warn_delta_time)
        ko_log(nullptr, 0, false, "WARNING: FPS dropped to %0.2f (%fs)", 1.0 / dt, dt);
    // The cap limits catching up after a stall: a frame of 2 s with a maximum of 0.1 adds only
    // 0.1.
    debt += dt < cfg.max_delta_time ? dt : cfg.max_delta_time;
    if (cfg.fixed_delta_time > 0) {
        // Each step pays at least one fixed step, and a slow step its real duration,
        // so slow actions cannot leave the loop further and further behind.
        while (debt > 0) {
            // With a fixed step of 0.02 and a debt of 0.05, quick actions run three times, leaving
            // 0.03, 0.01 and then -0.01. The negative rest is returned and offset against the next
            // frame. If each run took 0.03 s, two would do.
            double t0 = hooks.clock(hooks.ctx);
            hooks.run_actions(hooks.ctx, cfg.fixed_delta_time);
            double took = hooks.clock(hooks.ctx) - t0;
            debt -= took > cfg.fixed_delta_time ? took : cfg.fixed_delta_time;
        }
        return debt;
    }
    // Short frames are saved up: with a minimum of 0.01, frames of 0.004 run no actions until the
    // third brings the debt to 0.012.
    if (debt > cfg.min_delta_time) {
        // Rounds to the nearest multiple of the step: with 1/60, a debt of 0.018 becomes one step
        // of about 0.0167. The difference is not carried over, since 0 is returned.
        if (cfg.delta_time_step > 0) debt = cfg.delta_time_step * floor(debt / cfg.delta_time_step + 0.5);
        hooks.run_actions(hooks.ctx, debt);
        return 0;
    }
    return debt;
}

// ctx is the Lua state that ko_sdl_frame places in the hooks.
static void run_actions_hook(void *ctx, double dt) { ko_execute_actions((lua_State *)ctx, dt); }
static double ticks_clock(void *) { return SDL_GetTicks() * 0.001; }

// ---- start-up, engines, frames and shutdown ----

// A main script whose name holds dots ("pong.v2.lua") cannot go through require,
// which would look for "pong/v2.lua": the named file itself is loaded, and cached
// under the module name as require would.
static int require_named_file(lua_State *L) {
    size_t len;
    const char *name = luaL_checklstring(L, 1, &len);
    // The longest accepted name has 502 bytes; with ".lua" and the terminator it takes 507 of the
    // 512.
    if (len >= 503) return luaL_error(L, "module name '%s' too long", name);
    char file[512];
    snprintf(file, sizeof(file), "%s.lua", name);
    return ko_require_file(L, file);
}

// When no script was named and no loose main.lua was found, the project is data.pak.
static void open_data_package() {
    char *path = ko_format("%s%c%s", ko_opt_data_dir, dir_sep, "data.pak");
    if (path && ko_file_exists(path)) {
        char *errmsg = nullptr;
        ko_sdl_package = ko_open_package(path, &errmsg);
        // A damaged package is only logged. The main module is still set to "main", just as when
        // there is no data.pak at all.
        if (!ko_sdl_package) {
            ko_log(nullptr, 0, false, "%s", errmsg ? errmsg : "unable to open data.pak");
            free(errmsg);
        }
    }
    free(path);
    ko_opt_main_module = "main";
}

static bool run_main_module(lua_State *L) {
    if (strchr(ko_opt_main_module, '.'))
        lua_pushcfunction(L, require_named_file);
    else
        lua_pushcfunction(L, ko_require);
    lua_pushstring(L, ko_opt_main_module);
    return ko_call_main_module(L, 1, 0);
}

// Shared by the first start and by restarts. False means the program should end, with *exit_status
// changed only on failure: a main module that runs through without opening a window is a normal
// end.
static bool start_engine(int *exit_status) {
    busy_since_ms = monotonic_ms();
    engine = ko_init_engine(false, engine_argc, engine_argv);
    if (!engine) {
        *exit_status = 1;
        return false;
    }
    lua_State *L = engine->L;
    // Set before the main module runs, so code called from it can already ask for the global
    // state.
    ko_sdl_global_lua_state = L;
    bool ok = run_main_module(L);
    // After a restart the main window survives without an owner until the new main
    // module asks for a window; one that never does ends the program as a first start.
    if (windows.empty() || (restart_triggered && !main_window_handed_back)) {
        // An error in the main module counts here only because no window came of it; if it fails
        // after opening one, the program keeps running.
        if (!ok) *exit_status = 1;
        return false;
    }
    if (restart_triggered) {
        // SDL does not announce connected controllers again, so the new engine is told about each
        // occupied slot.
        for (int s = 0; s < KO_NUM_CONTROLLER_SLOTS; s++) {
            if (!controller_infos[s].attached) continue;
            lua_pushinteger(L, s);
            lua_pushinteger(L, controller_infos[s].instance_id);
            ko_call_korvan_if_defined(L, "_controller_attached", 2);
        }
    }
    restart_triggered = false;
    main_window_handed_back = false;
    // The clock starts after the main module has finished, so its loading time is not simulated in
    // the first frame.
    last_time = SDL_GetTicks() * 0.001;
    time_debt = 0;
    last_vsync = -2;
    return true;
}

// False means there are no frames to run and *exit_status holds the result. ko_sdl_shutdown is
// still needed then, to free the expanded arguments and restore the signal handlers.
bool ko_sdl_start(int argc, char **argv, int *exit_status) {
#if defined(_WIN32)
    // SDL requires this before its initialisation in a program whose main function it does not
    // wrap.
    SDL_SetMainReady();
#endif
    // A second run in the same process (tests) starts from the defaults again.
    ko_opt_main_module = nullptr;
    ko_opt_data_dir = ".";
    ko_expand_args(&argc, &argv);
    // Saved before ko_process_args, which gets the addresses of argc and argv and may change both.
    expanded_argc = argc;
    expanded_argv = argv;
    args_expanded = true;
    install_quit_signals();
    if (!ko_process_args(&argc, &argv, exit_status)) return false;
    // ko_read_resource reads through ko_sdl_package, so the package is opened before the
    // configuration is loaded.
    if (!ko_opt_main_module) open_data_package();
    if (!ko_load_config()) {
        *exit_status = 1;
        return false;
    }
    engine_argc = argc;
    engine_argv = argv;
    return start_engine(exit_status);
}

static void restart(void) {
    // The playback callback must not render the audio graph while the engine that owns it is being
    // destroyed.
    ko_lock_audio();
    ko_destroy_engine(engine);
    engine = nullptr;
    ko_sdl_global_lua_state = nullptr;
    ko_unlock_audio();
    // Windows of the old engine other than the main one have no owner any more.
    for (size_t k = windows.size(); k-- > 0;) {
        // The walk goes backwards because ko_destroy_native_window erases the entry at this index,
        // which shifts the ones after it.
        SDL_Window *w = windows[k].window;
        if (w != main_window) ko_destroy_native_window((ko_native_window *)w);
    }
}

// One pass draws the windows, hands audio changes over, translates events, forwards the pointer
// and then runs the actions. False ends the program: on a quit request, when no window is left, or
// when a restart fails to come up.
bool ko_sdl_frame(int *exit_status) {
    busy_since_ms = monotonic_ms();
    lua_State *L = engine->L;
    int vsync = ko_conf_vsync ? 1 : 0;
    // The interval is touched only when the setting differs from the one applied last.
    if (vsync != last_vsync) SDL_GL_SetSwapInterval(vsync);
    if (!ko_update_windows(L)) return false;

    ko_lock_audio();
    ko_sync_audio_graph(L);
    if (should_init_capture) open_capture_device();
    ko_unlock_audio();

    SDL_Event e;
    // A quit event ends the frame at once, and the events queued behind it are not handled.
    while (SDL_PollEvent(&e))
        if (!handle_event(L, e)) return false;
    // A quit signal counts as SDL's quit event.
    if (quit_signals) return false;
    // Done after the whole queue and before the actions, so that they see this frame's pointer
    // position.
    forward_pointer(L);

    double now = SDL_GetTicks() * 0.001;
    ko_time_step_hooks hooks = {run_actions_hook, ticks_clock, L};
    time_debt = ko_sdl_time_step(now - last_time, time_debt, ko_sdl_time_step_config(), have_focus, hooks);
    if (windows.empty()) return false;
    // now was read before the actions ran, so the time they took is part of the next frame's dt.
    last_time = now;
    last_vsync = vsync;
    if (restart_triggered) {
        restart();
        // The callback renders whatever graph is there: the new engine's audio side is
        // built under the lock, as the old one was destroyed.
        ko_lock_audio();
        // The callback waits for the lock all this time, so no new sound is rendered until the
        // main module has returned.
        bool started = start_engine(exit_status);
        ko_unlock_audio();
        return started;
    }
    return true;
}

// Can be called after a failed start at any stage, since each step checks whether there is
// something to release. The status is passed through for the caller to return.
int ko_sdl_shutdown(int exit_status) {
#if defined(__SANITIZE_ADDRESS__)
    // The drivers SDL unloads below would show up as leaks; engine leaks still do.
    ko_pin_loaded_libraries();
#endif
    if (audio_device || capture_device) {
        ko_log_gl("// close audio");
        // The capture callback takes the playback lock, so capture goes first.
        if (capture_device) ko_sdl_close_audio_device(capture_device);
        capture_device = 0;
        // Playback is closed before the engine goes, so that the callback cannot render a
        // destroyed graph.
        if (audio_device) ko_sdl_close_audio_device(audio_device);
        audio_device = 0;
    }
    ko_log_gl("// destroy engine");
    if (engine) ko_destroy_engine(engine);
    engine = nullptr;
    ko_sdl_global_lua_state = nullptr;
    for (int s = 0; s < KO_NUM_CONTROLLER_SLOTS; s++)
        if (controller_infos[s].attached) release_slot(&controller_infos[s]);
    for (size_t k = 0; k < windows.size(); k++) {
        if (windows[k].window == main_window) continue;
        ko_log_gl("// destroy non-main window");
        // Destroyed directly and not through ko_destroy_native_window, which would erase entries
        // while this loop counts up; the vector is emptied afterwards.
        SDL_DestroyWindow(windows[k].window);
    }
    if (main_window) {
        ko_log_gl("// destroy main window");
        // The context is deleted while a window it was used with still exists.
        if (gl_context) SDL_GL_DeleteContext(gl_context);
        SDL_DestroyWindow(main_window);
        main_window = nullptr;
    }
    windows.clear();
    gl_context = nullptr;
    gl_context_initialized = false;
    if (sdl_initialized) {
        ko_log_gl("// quit sdl");
        SDL_Quit();
        sdl_initialized = false;
    }
    if (ko_gl_is_initialized()) {
        ko_log_gl("// destroy gl");
        ko_destroy_gl();
    }
    if (ko_sdl_package) {
        ko_log_gl("// close package");
        // The package outlives the engine, whose resource reads go through it.
        ko_close_package(ko_sdl_package);
        ko_sdl_package = nullptr;
    }
    if (audio_buffer) {
        ko_log_gl("// free audio buffer");
        // Possible only after the playback device is closed, since its callback writes to this
        // block.
        free(audio_buffer);
        audio_buffer = nullptr;
        audio_buffer_frames = 0;
    }
    if (capture_buffer) {
        ko_log_gl("// free capture buffer");
        free(capture_buffer);
        capture_buffer = nullptr;
    }
    ko_log_gl("// free expanded args");
    // Takes the pair saved right after expansion, not the one left over from option processing.
    if (args_expanded) ko_free_expanded_args(expanded_argc, expanded_argv);
    args_expanded = false;
    ko_log_gl("// exit");
    ko_close_gllog();
    busy_since_ms = 0;
    remove_quit_signals();
    // The remaining state goes back to its initial values, so that another ko_sdl_start in the
    // same process begins as the first one did.
    restart_triggered = main_window_handed_back = false;
    have_focus = true;
    capture_ring_size = capture_write_offset = capture_read_offset = 0;
    should_init_capture = capture_initialized = false;
    return exit_status;
}

// ---- state tests look at ----

bool ko_sdl_have_focus() { return have_focus; }
SDL_Window *ko_sdl_main_window() { return main_window; }
int ko_sdl_window_count() { return (int)windows.size(); }
SDL_AudioDeviceID ko_sdl_audio_device() { return audio_device; }
SDL_AudioDeviceID ko_sdl_capture_device() { return capture_device; }

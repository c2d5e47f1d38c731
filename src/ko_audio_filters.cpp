// Gain and resonant biquad filter nodes: each renders its children into a pooled bus
// and adds the processed result to its parent's.
#include <cmath>

#include "ko_audio_nodes.h"
#include "ko_config.h"

// ---- coefficients ----

static ko_biquad_coefficients passing() { return {1, 0, 0, 0, 0}; }
// Every term of the difference equation is multiplied by zero, so the output is 0 whatever history
// the filter still holds.
static ko_biquad_coefficients silent() { return {0, 0, 0, 0, 0}; }

// Shared by both kinds: the normalised cutoff f in (0, 1), resonance in dB.
static ko_biquad_coefficients resonant(double f, double resonance, bool highpass) {
    // A negative resonance counts as 0 dB, so g is at least 1 and the inner root below never gets
    // a negative number. 0 dB gives g = 1 and d = sqrt(2); 20 dB gives g = 10 and d of about 0.1,
    // a much sharper peak.
    double g = pow(10.0, 0.05 * (resonance > 0 ? resonance : 0));
    double d = sqrt((4 - sqrt(16 - 16 / (g * g))) / 2);
    double theta = M_PI * f;
    double sn = 0.5 * d * sin(theta);
    double beta = 0.5 * (1 - sn) / (1 + sn);
    double gamma = (0.5 + beta) * cos(theta);
    double alpha = 0.25 * (0.5 + beta + (highpass ? gamma : -gamma));
    ko_biquad_coefficients k;
    // Low-pass example: f = 0.5 at 0 dB gives beta = 0.086, gamma = 0 and alpha = 0.146, so b =
    // 0.293, 0.586, 0.293 and a2 = 0.172. The b terms add up to 1 + a1 + a2, so a constant input
    // passes at gain 1; with the high-pass signs they add up to 0.
    k.b0 = 2 * alpha;
    k.b1 = highpass ? -4 * alpha : 4 * alpha;
    k.b2 = 2 * alpha;
    k.a1 = -2 * gamma;
    k.a2 = 2 * beta;
    return k;
}

static double normalised(double cutoff, int sample_rate) {
    // A cutoff of 11025 Hz at 44100 Hz gives 0.5.
    double f = cutoff / (sample_rate / 2.0);
    if (!(f > 0)) return 0;  // NaN too
    return f > 1 ? 1 : f;
}

ko_biquad_coefficients ko_lowpass_coefficients(double cutoff, double resonance, int sample_rate) {
    double f = normalised(cutoff, sample_rate);
    // The ends bypass the formula: at f = 0 it would yield b = 0 with a1 = -2 and a2 = 1, a
    // feedback that never decays, so old history would keep sounding.
    if (f >= 1) return passing();
    if (f <= 0) return silent();
    return resonant(f, resonance, false);
}

ko_biquad_coefficients ko_highpass_coefficients(double cutoff, double resonance, int sample_rate) {
    double f = normalised(cutoff, sample_rate);
    if (f >= 1) return silent();
    if (f <= 0) return passing();
    return resonant(f, resonance, true);
}

ko_biquad_coefficients ko_lowpass_filter_node::coefficients(double f, double r) {
    return ko_lowpass_coefficients(f, r, ko_conf_audio_sample_rate);
}
ko_biquad_coefficients ko_highpass_filter_node::coefficients(double f, double r) {
    return ko_highpass_coefficients(f, r, ko_conf_audio_sample_rate);
}

// ---- gain ----

void ko_gain_node::sync_params() { value.current = value.pending; }

void ko_gain_node::render_audio(ko_audio_context *ctx, ko_audio_bus *bus) {
    ko_audio_bus tmp(bus);
    if (!tmp.buffer) return;
    render_children(ctx, &tmp);
    int n = ko_conf_audio_interpolate_samples;
    for (int c = 0; c < bus->num_channels; c++) {
        float *d = bus->channel_data[c];
        const float *s = tmp.channel_data[c];
        // Adding, not assigning, keeps what sibling nodes have already mixed into the bus. The
        // gain depends on the frame alone, so the channels stay balanced while it changes.
        for (int k = 0; k < bus->num_samples; k++) d[k] += value.at(k, n) * s[k];
    }
}

void ko_gain_node::post_render(ko_audio_context *, int) { value.last = value.current; }

// ---- filters ----

void ko_biquad_filter_node::set(double f, double r) {
    cutoff.init((float)f);
    resonance.init((float)r);
    // sync_params recomputes k only when a pending value differs from last, and init has just made
    // them equal, so k must be filled here.
    k = coefficients(cutoff.last, resonance.last);
}

void ko_biquad_filter_node::sync_params() {
    cutoff.current = cutoff.pending;
    resonance.current = resonance.pending;
    // The trigonometry runs only after a change. The new k applies to the whole next block, while
    // the filter's history carries on.
    if (cutoff.pending != cutoff.last || resonance.pending != resonance.last) {
        cutoff.last = cutoff.pending;
        resonance.last = resonance.pending;
        k = coefficients(cutoff.last, resonance.last);
    }
}

void ko_biquad_filter_node::render_audio(ko_audio_context *ctx, ko_audio_bus *bus) {
    ko_audio_bus tmp(bus);
    if (!tmp.buffer) return;
    render_children(ctx, &tmp);
    // There is history for two channels; this node adds nothing to further ones.
    for (int c = 0; c < bus->num_channels && c < 2; c++) {
        // Works on a copy and leaves the result in next_memory, so rendering the same block again
        // starts from the same history.
        ko_biquad_memory m = memory[c];
        float *d = bus->channel_data[c];
        const float *s = tmp.channel_data[c];
        for (int i = 0; i < bus->num_samples; i++) {
            double x = s[i];
            double y = k.b0 * x + k.b1 * m.x1 + k.b2 * m.x2 - k.a1 * m.y1 - k.a2 * m.y2;
            float yf = (float)y;
            d[i] += yf;
            m.x2 = m.x1;
            m.x1 = x;
            m.y2 = m.y1;
            m.y1 = yf;  // the output fed back is the float one
        }
        next_memory[c] = m;
    }
}

// Makes the history at the end of the block the start of the next one. If nothing was rendered in
// between, the same values are copied again.
void ko_biquad_filter_node::post_render(ko_audio_context *, int) {
    memory[0] = next_memory[0];
    memory[1] = next_memory[1];
}

// ---- Lua glue ----

static int l_gain(lua_State *L) {
    ko_check_nargs(L, 2);
    float v = ko_check_audio_number(L, 2, "value");
    // Nil is accepted as the child. The arguments are checked before the node is created, so a bad
    // one raises its error with nothing half built.
    if (!lua_isnil(L, 1)) ko_check_metatable_id(L, KO_AUDIO_NODE_MT, 1);
    ko_gain_node *n = ko_new_object<ko_gain_node>(L, KO_GAIN_NODE_MT);
    n->value.init(v);
    ko_set_audio_node_child(L, n);
    return 1;
}

template <typename T>
static int new_filter(lua_State *L, int mt) {
    ko_check_nargs(L, 3);
    float f = ko_check_audio_number(L, 2, "cutoff");
    float r = ko_check_audio_number(L, 3, "resonance");
    if (!lua_isnil(L, 1)) ko_check_metatable_id(L, KO_AUDIO_NODE_MT, 1);
    T *n = ko_new_object<T>(L, mt);
    // Values are not clamped here: a cutoff of 0 or less makes a low-pass silent and a high-pass
    // transparent, and a negative resonance acts as 0 dB.
    n->set(f, r);
    ko_set_audio_node_child(L, n);
    return 1;
}

int ko_audio_gain(lua_State *L) { return l_gain(L); }
int ko_audio_lowpass_filter(lua_State *L) { return new_filter<ko_lowpass_filter_node>(L, KO_LOWPASS_FILTER_NODE_MT); }
int ko_audio_highpass_filter(lua_State *L) {
    return new_filter<ko_highpass_filter_node>(L, KO_HIGHPASS_FILTER_NODE_MT);
}

static float clamped(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

// Reads the pending slot, so a script gets back what it has just assigned, even before the next
// sync.
static int get_value(lua_State *L, void *obj) {
    lua_pushnumber(L, ((ko_gain_node *)obj)->value.pending);
    return 1;
}
static int set_value(lua_State *L, void *obj) {
    ((ko_gain_node *)obj)->value.pending = ko_check_audio_number(L, 3, "value");
    return 0;
}
static int get_cutoff(lua_State *L, void *obj) {
    lua_pushnumber(L, ((ko_biquad_filter_node *)obj)->cutoff.pending);
    return 1;
}
// Writes only the pending slot; sync_params notices the difference and recomputes k. A cutoff of
// 30000 is stored as 22050, and 0 as 1.
static int set_cutoff(lua_State *L, void *obj) {
    ((ko_biquad_filter_node *)obj)->cutoff.pending = clamped(ko_check_audio_number(L, 3, "cutoff"), 1, 22050);
    return 0;
}
static int get_resonance(lua_State *L, void *obj) {
    lua_pushnumber(L, ((ko_biquad_filter_node *)obj)->resonance.pending);
    return 1;
}
static int set_resonance(lua_State *L, void *obj) {
    ((ko_biquad_filter_node *)obj)->resonance.pending = clamped(ko_check_audio_number(L, 3, "resonance"), 0, 1000);
    return 0;
}

void ko_register_audio_filter_metatables(lua_State *L) {
    static const ko_property value_prop = {get_value, set_value};
    static const ko_property cutoff_prop = {get_cutoff, set_cutoff};
    static const ko_property resonance_prop = {get_resonance, set_resonance};

    ko_new_audio_node_metatable(L);
    ko_register_property(L, "value", &value_prop);
    ko_register_metatable(L, "gain", KO_GAIN_NODE_MT, KO_AUDIO_NODE_MT);

    // Both filter kinds share the same property accessors, which cast to the common base
    // ko_biquad_filter_node; they must not be registered on other kinds of node.
    ko_new_audio_node_metatable(L);
    ko_register_property(L, "cutoff", &cutoff_prop);
    ko_register_property(L, "resonance", &resonance_prop);
    ko_register_metatable(L, "lowpass_filter", KO_LOWPASS_FILTER_NODE_MT, KO_AUDIO_NODE_MT);

    ko_new_audio_node_metatable(L);
    ko_register_property(L, "cutoff", &cutoff_prop);
    ko_register_property(L, "resonance", &resonance_prop);
    ko_register_metatable(L, "highpass_filter", KO_HIGHPASS_FILTER_NODE_MT, KO_AUDIO_NODE_MT);
}

// Recording stand-ins for the Metal device and the shader translator: every device
// call lands in a journal, one line per call whose first word is the Metal method's
// name up to its first colon, and objects are kept with their contents so tests can
// check what a draw would have read.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "ko_metal.h"

struct metal_fake_object {
    std::string kind;  // "device", "buffer", "texture", "drawable", ...
    int refs = 1;
    std::vector<uint8_t> bytes;  // buffer contents, texture pixels (RGBA8 rows)
    ko_mtl_texture_desc texture = {};
    ko_mtl_id drawable_texture = 0;
};

struct metal_fake_state {
    std::vector<std::string> journal;
    std::map<ko_mtl_id, metal_fake_object> objects;
    ko_mtl_id next_id = 1;
    // Answers.
    int max_sample_count = 4;
    int drawable_width = 64, drawable_height = 64;
    double contents_scale = 1;
    int drawable_format = KO_MTL_PIXEL_FORMAT_BGRA8_UNORM;
    bool no_device = false, no_view = false;
    int fail_pipelines = 0;  // the next n pipeline creations fail
    // Objects a draw of each open command buffer read, with their bytes at the time:
    // a commit that finds them changed records a "hazard" line.
    std::map<ko_mtl_id, std::vector<std::pair<ko_mtl_id, std::vector<uint8_t>>>> reads;
    ko_mtl_id current_encoder_command_buffer = 0;
    // The fragment uniform block each draw read, in draw order.
    std::vector<uint8_t> fragment_bytes;
    std::vector<std::vector<uint8_t>> draw_fragment_blocks;
};

extern metal_fake_state metal_fake;

struct metal_fake_translator_state {
    bool fail = false;  // every translation fails with the log below
    std::string fail_log = "(3:1): error: fake failure";
    int translations = 0, deletions = 0;
};
extern metal_fake_translator_state metal_fake_translator;

// Resets both fakes and installs them as the seams of the next ko_init_gl.
void metal_fake_install();
const ko_metal_device *metal_fake_device();
const ko_metal_translator *metal_fake_translator_seam();

// The translator's reflection of a GLSL ES source, laid out as Metal lays out its
// structures (float3 and float3x3 columns 16 bytes wide). Stage 0 vertex, 1 fragment.
ko_mtl_translation *metal_fake_translate(int stage, const char *source);

// Journal lines starting with the given word.
std::vector<std::string> metal_fake_lines(const std::string &word);
int metal_fake_count(const std::string &word);
// Objects of a kind still referenced.
int metal_fake_live(const std::string &kind);

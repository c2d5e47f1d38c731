// Settings filled from conf.lua and compiled-in defaults, read across the engine.
// Text settings are private copies (system allocator) replaced by every load; a
// null pointer means "none".
#pragma once

// ---- read from conf.lua, in this order ----
extern const char *ko_conf_app_title;                      // title, "Untitled"
extern const char *ko_conf_app_author;                     // author, "Unknown"
extern const char *ko_conf_app_shortname;                  // shortname, the title
extern const char *ko_conf_app_id;                         // appid, "unknown.app.id"
extern const char *ko_conf_app_id_ios;                     // appid_ios, appid
extern const char *ko_conf_app_id_mac;                     // appid_mac, appid
extern const char *ko_conf_app_id_android;                 // appid_android, appid
extern const char *ko_conf_app_version;                    // version, "0.0.0"
extern const char *ko_conf_app_display_name;               // display_name, the title
extern const char *ko_conf_app_dev_region;                 // dev_region, "en"
extern const char *ko_conf_app_supported_languages;        // supported_languages, "en"
extern int ko_conf_app_display_orientation;                // orientation, any (ko_display_orientation)
extern const char *ko_conf_app_icon;                       // icon, none
extern const char *ko_conf_app_icon_mac;                   // icon_mac, icon
extern const char *ko_conf_app_icon_ios;                   // icon_ios, icon
extern const char *ko_conf_app_icon_android;               // icon_android, icon
extern const char *ko_conf_app_launch_image;               // launch_image, none
extern const char *ko_conf_luavm;                          // luavm, none
extern const char *ko_conf_support_email;                  // support_email, none
extern const char *ko_conf_copyright_message;              // copyright_message, ""
extern const char *ko_conf_mac_category;                   // mac_category, "public.app-category.games"
extern const char *ko_conf_mac_application_cert_identity;  // none
extern const char *ko_conf_mac_installer_cert_identity;    // none
extern const char *ko_conf_ios_cert_identity;              // none
extern const char *ko_conf_ios_dev_cert_identity;          // ios_cert_identity
extern const char *ko_conf_ios_appstore_cert_identity;     // ios_cert_identity
extern const char *ko_conf_ios_code_sign_identity;         // "iPhone Distribution"
extern const char *ko_conf_ios_dev_prov_profile_name;      // none
extern const char *ko_conf_ios_dist_prov_profile_name;     // none
extern bool ko_conf_game_center_enabled;                   // true
extern bool ko_conf_icloud_enabled;                        // true
extern const char *ko_conf_google_play_services_id;        // "0"
extern const char *ko_conf_android_app_version_code;       // "1"
extern const char *ko_conf_android_target_sdk_version;    // "34"
extern const char *ko_conf_android_adaptive_icon_fg;       // none
extern const char *ko_conf_android_adaptive_icon_bg;       // none
extern bool ko_conf_android_needs_internet_permission;     // false
extern bool ko_conf_android_needs_billing_permission;      // false
extern bool ko_conf_d3dangle;                              // false; only Windows keeps a true value

// ---- compiled in; only command-line options change them ----
extern bool ko_conf_audio_mute;                            // -mute
extern const char *ko_conf_test_lang;                      // -lang, none
extern bool ko_conf_log_gl_calls;                          // -gllog
extern bool ko_conf_no_close_lua;                          // -nocloselua
extern bool ko_conf_check_gl_errors;
extern bool ko_conf_validate_shader_programs;
extern bool ko_conf_dump_translated_shaders;
extern int ko_conf_log_gl_frames;                          // 1000000
extern int ko_conf_default_recursion_limit;                // 8
extern const char *ko_conf_default_modelview_matrix_name;  // "MV"
extern const char *ko_conf_default_projection_matrix_name; // "P"
extern double ko_conf_fixed_delta_time;                    // -1: off
extern double ko_conf_delta_time_step;                     // -1: off
extern double ko_conf_min_delta_time;                      // 1/240 s
extern double ko_conf_max_delta_time;                      // 1/15 s
extern double ko_conf_warn_delta_time;                     // -1: off
extern bool ko_conf_vsync;                                 // true
extern int ko_conf_audio_buffer_size;                      // 1024 frames; the desktop host uses the device's (set on the audio thread: access with __atomic)
extern int ko_conf_audio_channels;                         // 2
extern int ko_conf_audio_sample_rate;                      // 44100
extern int ko_conf_audio_interpolate_samples;              // 128 frames
extern int ko_conf_buffer_malloc_threshold;                // 512 bytes

// Runs the project's conf.lua in a light engine and (re)fills the settings above.
// False when conf.lua raised an error or named an unknown orientation.
bool ko_load_config();

// The keys conf.lua may set, in read order; null past the last.
const char *ko_conf_setting_key(int index);

// The export command: distribution packages and data.pak for the project in
// ko_opt_data_dir.
#pragma once

// GNU modes predefine the old macro `linux`, which would eat the field name.
#ifdef linux
#undef linux
#endif

struct ko_export_flags {
    bool windows;
    bool windows64;
    bool mac;
    bool mac_app_store;
    bool linux;
    bool html;
    bool ios_xcode_proj;
    bool android_studio_proj;
    bool datapak;
    bool debug;
    bool recurse;
    bool all_files;
    bool zip_dir;
    const char *out_dir;   // null: the current directory
    const char *out_path;  // null: named after the project
};

// Prints its own messages; true when every requested output was produced.
bool ko_build_exports(ko_export_flags *flags);

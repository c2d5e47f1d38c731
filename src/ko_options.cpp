/*
 * Turns the command line into a decision to run a project or to exit, leaving its results in the
 * ko_opt_ and ko_conf_ globals. ko_process_args walks the arguments and looks each one up in the
 * options table; the handlers share its argc/argv cursor and step over the values they use. A row
 * marked stop ends the program after its handler, while a script path ends the scan and is split
 * into a data directory and a module name. With neither, a fixed list of default projects is
 * tried. Directory and module strings go through set_owned, so they do not depend on argv staying
 * alive.
 */
#include "ko_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ko_config.h"
#include "ko_engine.h"
#include "ko_export.h"
#include "ko_host.h"
#include "ko_spritepack.h"
#include "ko_util.h"

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#endif

// The literal needs no release: owned_data_dir stays null until set_owned installs a heap copy, so
// free never sees it.
const char *ko_opt_data_dir = ".";
const char *ko_opt_main_module = nullptr;

// The copies behind the two options, released when replaced.
static char *owned_data_dir = nullptr;
static char *owned_main_module = nullptr;

// Points an option at a fresh copy of the first len bytes of value. The value need not end there,
// which lets callers cut a directory or module name out of a longer path without changing the
// argument.
static void set_owned(const char **opt, char **owned, const char *value, size_t len) {
    char *copy = (char *)malloc(len + 1);
    // When memory runs out, the option and its owner keep their previous, still valid string.
    if (!copy) return;
    memcpy(copy, value, len);
    copy[len] = 0;
    // Released only after the copy is complete, so value may even point into the string being
    // replaced.
    free(*owned);
    *owned = copy;
    *opt = copy;
}

// ---- usage texts ----

static const char general_usage[] =
    "Usage: korvan [ <options> ] [ <file> ] ...\n"
    "   or: korvan <command> ...\n"
    "\n"
    "If no command is supplied, korvan runs the lua script <file>.\n"
    "If no file is supplied, it tries to run main.lua in the current directory.\n"
    "Any extra arguments after <file> are passed on to the script\n"
    "where they can be accessed via the arg global.\n"
    "\n"
    "Options:\n"
    "  -mute              Mute audio\n"
    "  -lang <lang>       Pretend <lang> is the current system language\n"
    "\n"
    "Commands:\n"
    "  help [ <command> ] Show help\n"
    "  version            Show version\n"
    "  export ...         Generate distribution packages\n"
    "  pack ...           Generate sprite sheet from images and/or fonts\n"
    "\n";

static const char export_usage[] =
    "Usage: korvan export [-windows] [-windows64] [-mac] [-linux] [-html] \n"
    "                     [-ios-xcode-proj] [-android-studio-proj] [-datapak]\n"
    "                     [-a] [-r] [-d <out-dir>] [-o <out-path>] [-nozipdir] [ <dir> ]\n"
    "\n"
    "  Exports distribution packages for the project in <dir>,\n"
    "  or the current directory if <dir> is omitted.\n"
    "  <dir> should contain main.lua and conf.lua.\n"
    "\n"
    "  If no export platform is specified, then packages for windows,\n"
    "  mac and linux will be generated.\n"
    "\n"
    "  Unless the -a options is given, only files with the following\n"
    "  extensions will be included: .lua .png .jpg .ogg .obj .json .frag .vert.\n"
    "  All .txt files in <dir> will also be copied to the generated zip and\n"
    "  be visible to the user when they extract it (this is meant for REAMDEs).\n"
    "\n"
    "  If the -r option is given then all subdirectories of <dir> are included\n"
    "  recursively, otherwise only the files in <dir> are included.\n"
    "\n"
    "  The -d option can be used to specify the directory to export the packages to.\n"
    "  By default packages are exported to the current directory.\n"
    "\n"
    "  The -o option allows you to specify the complete path (dir + filename) of\n"
    "  the generated package. In this case the -d option is ignored. The -o option\n"
    "  doesn't work if you're exporting multiple platforms at once.\n"
    "\n"
    "  The -datapak option causes the platform agnostic data.pak file to be generated.\n"
    "  This contains all your project's Lua source, images and other assets.\n"
    "  You can use this to create your own custom distribution or update a previously\n"
    "  generated distribution manually.\n"
    "\n"
    "  As a courtesy to the user, the generate zip packages will contain the game\n"
    "  files in a sub-folder. If you instead want the game files to appear in the\n"
    "  root of the zip, use -nozipdir. You might want this if the game will\n"
    "  run from a launcher, such as Steam.\n"
    "\n"
    "  A minimal conf.lua might look something like this:\n"
    "\n"
    "    title = \"My Game Title\"\n"
    "    shortname = \"mygame\"\n"
    "    author = \"Your Name\"\n"
    "    version = \"1.0.0\"\n"
    "\n"
    "  See the online docs for the full list of conf options.\n"
    "\n"
    "  IMPORTANT: avoid unzipping and re-zipping the generated packages manually\n"
    "  as you may inadvertently strip the executable bit from some files,\n"
    "  causing them not to work on certain platforms.\n"
    "\n";

static const char pack_usage[] =
    "Usage: korvan pack -png <filename.png> -lua <filename.lua> \n"
    "                   [-mono] [-minfilter <filter>] [-magfilter <filter>]\n"
    "                   [-no-premult] [-keep-padding] [-no-border] <files> ...\n"
    "\n"
    "  Packs images and/or fonts into a sprite sheet and generates a Lua\n"
    "  module for accessing the sprites therein.\n"
    "\n"
    "Options:\n"
    "  -png <filename.png>      The name of the png file to generate.\n"
    "  -lua <filename.lua>      The name of the Lua module to generate.\n"
    "  -mono                    Do not anti-alias fonts.\n"
    "  -minfilter               nearest or linear (default is linear).\n"
    "  -magfilter               nearest or linear (default is linear).\n"
    "  -no-premult              Do not pre-multiply RGB channels by alpha.\n"
    "  -keep-padding            Do not strip transparent pixels around images.\n"
    "  -no-border               Do not add a transparent border around images.\n"
    "\n"
    "  <files> is a list of image files (.png or .jpg) and/or font files (.ttf).\n"
    "  Each font file must additionally have a suffix of the form @size which\n"
    "  specifies the size of the font in pixels.\n"
    "  Optionally each font item may also be followed by a colon and a comma\n"
    "  separated list of character ranges to include in the sprite sheet.\n"
    "  The characters in the character range can be written directly if they\n"
    "  are ASCII, or given as hexidecimal unicode codepoints.\n"
    "  Here are some examples of valid font items:\n"
    "    times.ttf@64\n"
    "    VeraMono.ttf@32:A-Z,0-9\n"
    "    ComicSans.ttf@122:0x20-0xFF\n"
    "    gbsn00lp.ttf@42:a-z,A-Z,0-9,0x4E00-0x9FFF\n"
    "  If the character range list is omitted, it defaults to 0x20-0x7E\n"
    "  i.e: !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\n"
    "  0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.\n"
    "\n"
    "Example:\n"
    "\n"
    "  korvan pack -png sprites.png -lua sprites.lua images/*.png fonts/myfont.ttf@16\n"
    "\n"
    "This will produce sprites.lua and sprites.png.\n"
    "Use them in your Lua code like so:\n"
    "\n"
    "  local sprites = require \"sprites\"\n"
    "  local sprite_node = ko.sprite(sprites.img1)\n"
    "  local text_node = ko.text(sprites.myfont16, \"BARF!\")\n"
    "\n";

// ---- command table ----

typedef bool (*arg_handler)(int *argc, char ***argv);

// Looks only at the word right after the command. A missing or unknown name gives the general text
// and still counts as success, so the program exits with the caller's status.
static bool help_cmd(int *argc, char ***argv) {
    const char *text = general_usage;
    if (*argc > 0) {
        if (strcmp((*argv)[0], "export") == 0) text = export_usage;
        else if (strcmp((*argv)[0], "pack") == 0) text = pack_usage;
    }
    // Printed with fputs because the pack text contains a literal percent sign, which printf would
    // read as a conversion.
    fputs(text, stdout);
    return true;
}

static bool version_cmd(int *argc, char ***argv) {
    printf("Korvan %s\n", ko_version);
    return true;
}

// Consumes flags from the front of the arguments and leaves the cursor on the first one it does
// not know. For "-mac -r game" it sets mac and recurse and returns with argc 1 and "game" in
// front. The out_dir and out_path results point into argv and are not copies.
bool ko_read_export_flags(int *argc, char ***argv, ko_export_flags *flags) {
    memset(flags, 0, sizeof(*flags));
    // Zipping into a sub-folder is on unless -nozipdir turns it off, which is why that flag is
    // handled outside the table that only sets fields to true.
    flags->zip_dir = true;
    struct flag_row {
        const char *name;
        bool ko_export_flags::*field;
    };
    // Each row ties an argument to the member it sets. A new platform must also be added to
    // any_platform and to the outputs sum below; otherwise naming it alone would still switch on
    // the three defaults, and -o would not count it.
    static const flag_row rows[] = {
        {"-windows", &ko_export_flags::windows},
        {"-windows64", &ko_export_flags::windows64},
        {"-mac", &ko_export_flags::mac},
        {"-mac-app-store", &ko_export_flags::mac_app_store},
        {"-linux", &ko_export_flags::linux},
        {"-html", &ko_export_flags::html},
        {"-ios-xcode-proj", &ko_export_flags::ios_xcode_proj},
        {"-android-studio-proj", &ko_export_flags::android_studio_proj},
        {"-datapak", &ko_export_flags::datapak},
        {"-r", &ko_export_flags::recurse},
        {"-a", &ko_export_flags::all_files},
        {"-debug", &ko_export_flags::debug},
    };
    while (*argc > 0) {
        const char *a = (*argv)[0];
        bool known = false;
        for (const flag_row &row : rows) {
            if (strcmp(a, row.name) == 0) {
                flags->*row.field = true;
                known = true;
                break;
            }
        }
        if (!known && strcmp(a, "-nozipdir") == 0) {
            flags->zip_dir = false;
            known = true;
        }
        if (!known && (strcmp(a, "-d") == 0 || strcmp(a, "-o") == 0)) {
            // The argument is exactly "-d" or "-o" here, so its second character tells them apart.
            bool is_dir = a[1] == 'd';
            // The option itself is still counted at this point, so a value is present only when at
            // least two arguments remain.
            if (*argc < 2) {
                fprintf(stderr, is_dir ? "Missing -d argument value.\n" : "Missing -o argument value.\n");
                return false;
            }
            (*argc)--;
            (*argv)++;
            (is_dir ? flags->out_dir : flags->out_path) = (*argv)[0];
            known = true;
        }
        if (!known) break;
        (*argc)--;
        (*argv)++;
    }
    bool any_platform = flags->windows || flags->windows64 || flags->mac || flags->mac_app_store || flags->linux ||
                        flags->html || flags->ios_xcode_proj || flags->android_studio_proj;
    // Asking for the data pack alone is a complete request and does not bring in the default
    // platforms.
    if (!any_platform && !flags->datapak) flags->windows = flags->mac = flags->linux = true;
    if (flags->out_path) {
        // Adds the bools as 0 or 1 after the defaults are filled in. "-o out.zip" with no platform
        // therefore counts three outputs and is refused, while "-datapak -o my.pak" counts one and
        // passes.
        int outputs = flags->windows + flags->windows64 + flags->mac + flags->mac_app_store + flags->linux +
                      flags->html + flags->ios_xcode_proj + flags->android_studio_proj + flags->datapak;
        if (outputs != 1) {
            fprintf(stderr, "If the -o option is given, then exactly one export platform must be specified.\n");
            return false;
        }
    }
    return true;
}

// Flags come first, then at most one directory. The directory is not passed to ko_build_exports
// but left in ko_opt_data_dir, so it has to be set before that call.
static bool export_cmd(int *argc, char ***argv) {
    ko_export_flags flags;
    if (!ko_read_export_flags(argc, argv, &flags)) return false;
    const char *dir = ".";
    if (*argc > 0) {
        dir = (*argv)[0];
        (*argc)--;
        (*argv)++;
    }
    size_t len = strlen(dir);
    // Drops one trailing slash of either kind on every platform: "game/" has length 5 and is
    // copied as the 4 bytes "game".
    if (len > 0 && (dir[len - 1] == '/' || dir[len - 1] == '\\')) len--;
    set_owned(&ko_opt_data_dir, &owned_data_dir, dir, len);
    return ko_build_exports(&flags);
}

static bool pack_cmd(int *argc, char ***argv) {
    // The packer receives every remaining argument, its own options included, and reports success
    // as nonzero. The count is then cleared because nothing is left for anyone else.
    bool ok = ko_pack_sprites(*argc, *argv) != 0;
    *argc = 0;
    return ok;
}

static bool mute_opt(int *argc, char ***argv) {
    ko_conf_audio_mute = true;
    return true;
}

static bool lang_opt(int *argc, char ***argv) {
    // The caller has already stepped past "-lang", so one remaining argument is enough, unlike in
    // the export flags, where the option itself is still counted.
    if (*argc < 1) {
        fprintf(stderr, "Missing -lang argument value.\n");
        return false;
    }
    char *copy = strdup((*argv)[0]);
    if (!copy) return false;
    // With "-lang de -lang fr" this frees the copy of "de". It also means that ko_conf_test_lang
    // must be null or a malloc'd string whenever this runs, never a literal.
    free((void *)ko_conf_test_lang);
    ko_conf_test_lang = copy;
    (*argc)--;
    (*argv)++;
    return true;
}

static bool gllog_opt(int *argc, char ***argv) {
    ko_conf_log_gl_calls = true;
    return true;
}

static bool nocloselua_opt(int *argc, char ***argv) {
    ko_conf_no_close_lua = true;
    return true;
}

// Only Windows renders through Direct3D; elsewhere the option is accepted and off.
static bool d3dangle_opt(int *argc, char ***argv) {
#if defined(_WIN32)
    ko_conf_d3dangle = true;
#else
    ko_conf_d3dangle = false;
#endif
    return true;
}

// A handler is called with the cursor already past its name and returns false on failure. The stop
// field marks commands after which no project is run, even when they succeed.
struct option_row {
    const char *name;
    arg_handler handler;
    bool stop;
};

// Names are compared whole and case-sensitively, and the search ends at the row with the null
// name, which must stay last.
static const option_row options[] = {
    {"help", help_cmd, true},
    {"-help", help_cmd, true},
    {"--help", help_cmd, true},
    {"version", version_cmd, true},
    {"-version", version_cmd, true},
    {"--version", version_cmd, true},
    {"export", export_cmd, true},
    {"pack", pack_cmd, true},
    {"-mute", mute_opt, false},
    {"-lang", lang_opt, false},
    {"-gllog", gllog_opt, false},
    {"-nocloselua", nocloselua_opt, false},
    {"-d3dangle", d3dangle_opt, false},
    {nullptr, nullptr, false},
};

// ---- the project ----

#if defined(__APPLE__)
// A program inside an application bundle runs the bundle's data.pak.
static bool in_app_bundle() {
    // CoreFoundation can return a main bundle for a bare executable as well, so having a bundle
    // proves little; the identifier, which comes from a bundle's Info.plist, is what decides.
    CFBundleRef bundle = CFBundleGetMainBundle();
    return bundle && CFBundleGetIdentifier(bundle) != nullptr;
}
#endif

static const char *last_separator(const char *path) {
    const char *sep = strrchr(path, '/');
#if defined(_WIN32)
    const char *bsep = strrchr(path, '\\');
    // Windows paths may mix both separators, so the later one wins: in "a/b\c.lua" the backslash
    // is the one that splits off the file name.
    if (bsep && (!sep || bsep > sep)) sep = bsep;
#endif
    return sep;
}

// Splits a script path into data directory and module. "games/demo/main.lua" has length 19, or 15
// without the extension, and its last separator is at 10: the directory becomes "games/demo" and
// the module the 4 bytes "main". A bare "main.lua" leaves the directory as it was.
static bool choose_script(const char *arg, int *exit_status) {
    if (!ko_file_exists(arg)) {
        fprintf(stderr, "File '%s' not found.\nType 'korvan help' for usage information.\n", arg);
        *exit_status = 1;
        return false;
    }
    size_t len = strlen(arg);
    // The length test has to come first, since for a shorter name arg + len - 4 would point before
    // the string.
    if (len < 4 || strcmp(arg + len - 4, ".lua") != 0) {
        fprintf(stderr, "File must end with .lua.\nType 'korvan help' for usage information.\n");
        *exit_status = 1;
        return false;
    }
    len -= 4;
    const char *sep = last_separator(arg);
    const char *module = arg;
    if (sep && (size_t)(sep - arg) < len) {
        set_owned(&ko_opt_data_dir, &owned_data_dir, arg, (size_t)(sep - arg));
        module = sep + 1;
    }
    set_owned(&ko_opt_main_module, &owned_main_module, module, (size_t)(arg + len - module));
    return true;
}

// Only arguments ahead of the script are treated as options. In "korvan -mute game.lua -mute" the
// first -mute is consumed here and the second is left for the script.
bool ko_process_args(int *argc, char ***argv, int *exit_status) {
    if (*argc > 0) {
        (*argc)--;
        (*argv)++;
    }
#if defined(__APPLE__)
    // Inside a bundle no argument is interpreted; all but the program name stay for the script.
    // The main module also stays null.
    if (in_app_bundle()) {
        char *base = ko_get_base_path();
        if (base) {
            set_owned(&ko_opt_data_dir, &owned_data_dir, base, strlen(base));
            // The base path belongs to this function, and set_owned has already made its own copy.
            free(base);
        }
        return true;
    }
#endif
    while (*argc > 0) {
        const char *arg = (*argv)[0];
        const option_row *row = options;
        while (row->name && strcmp(row->name, arg) != 0) row++;
        if (row->name) {
            (*argc)--;
            (*argv)++;
            // Failure is checked before stop, so a failed export exits with status 1, while a
            // successful one returns false with the caller's status untouched.
            if (!row->handler(argc, argv)) {
                *exit_status = 1;
                return false;
            }
            if (row->stop) return false;
            continue;
        }
        // Matches ".lua" anywhere in the argument, so a name like "main.luac" also goes to
        // choose_script and gets a clear error instead of silently starting the default project.
        if (strstr(arg, ".lua")) {
            (*argc)--;
            (*argv)++;
            return choose_script(arg, exit_status);
        }
        // An argument that is neither option nor script ends the scan without being consumed. With
        // a main.lua present, "korvan level2" runs it and leaves "level2" as the script's first
        // argument.
        break;
    }
    // Loose sources win over a pack: main.lua here, then ./data/main.lua, and data.pak only when
    // neither exists.
    if (ko_file_exists("main.lua")) {
        set_owned(&ko_opt_main_module, &owned_main_module, "main", 4);
        return true;
    }
    if (ko_file_exists("./data/main.lua")) {
        set_owned(&ko_opt_data_dir, &owned_data_dir, "./data", 6);
        set_owned(&ko_opt_main_module, &owned_main_module, "main", 4);
        return true;
    }
    if (ko_file_exists("data.pak")) return true;
    // The second message prints the argument that stopped the scan, so it may be used only when
    // one is left.
    if (*argc == 0)
        fprintf(stderr, "No main.lua found in the current directory.\nType 'korvan help' for usage information.\n");
    else
        fprintf(stderr,
                "'%s' is not a lua file and no main.lua found in the current directory.\n"
                "Type 'korvan help' for usage information.\n",
                (*argv)[0]);
    *exit_status = 1;
    return false;
}

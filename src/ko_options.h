// The desktop command line: commands that run and end the program, options that
// set configuration, and the choice of the project to run.
#pragma once

struct ko_export_flags;

// The project directory: loose resources, conf.lua and data.pak are looked for here.
extern const char *ko_opt_data_dir;
// The module the host requires first; null while none has been chosen (the host
// then opens data.pak and uses "main").
extern const char *ko_opt_main_module;

// Drops the program name and reads the arguments; on return they hold what is left
// for the script. True: run a project. False: exit with *exit_status (which the
// caller sets to 0 beforehand).
bool ko_process_args(int *argc, char ***argv, int *exit_status);

// The flags of `export` up to the first argument that is none of them, with the
// default platforms filled in; false after printing why they are unusable.
bool ko_read_export_flags(int *argc, char ***argv, ko_export_flags *flags);

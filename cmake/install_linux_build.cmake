# Runs at install time (install(CODE) in CMakeLists.txt) and makes the Linux build
# directory a game runs from on a player's machine:
# - the program, stripped (its symbols beside it in korvan.debug, linked by name);
# - every shared library the program loads, directly or through another bundled
#   library, except those dist/linux_system_libs.txt leaves to the player's system,
#   each under the soname that is asked for;
# - korvan_license.txt: dist/korvan_license.txt and the notice of each bundled library.
# Set by the caller: KO_PROGRAM, KO_LIB_DIR (destination), KO_SYSTEM_LIBS (the list),
# KO_LICENSE (the engine's notices), KO_STRIP, KO_OBJCOPY.

# The list's shell patterns as anchored regular expressions.
file(STRINGS "${KO_SYSTEM_LIBS}" ko_lines REGEX "^[^#]")
set(ko_system_regexes)
foreach(line IN LISTS ko_lines)
  string(REGEX MATCH "^[^ \t]+" pattern "${line}")
  string(REGEX REPLACE "([.+()])" "\\\\\\1" rx "${pattern}")
  string(REPLACE "*" ".*" rx "${rx}")
  string(REPLACE "?" "." rx "${rx}")
  list(APPEND ko_system_regexes "^${rx}$")
endforeach()

file(MAKE_DIRECTORY "${KO_LIB_DIR}")

# The program: a copy without its symbols, which go to korvan.debug.
set(ko_dest "${KO_LIB_DIR}/korvan")
message(STATUS "Installing: ${ko_dest} (stripped)")
file(COPY_FILE "${KO_PROGRAM}" "${ko_dest}")
if(KO_OBJCOPY)
  execute_process(COMMAND "${KO_OBJCOPY}" --only-keep-debug "${ko_dest}" "${ko_dest}.debug" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy --only-keep-debug failed on ${ko_dest}")
  endif()
endif()
execute_process(COMMAND "${KO_STRIP}" --strip-all "${ko_dest}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${KO_STRIP} failed on ${ko_dest}")
endif()
if(KO_OBJCOPY)
  execute_process(COMMAND "${KO_OBJCOPY}" "--add-gnu-debuglink=${ko_dest}.debug" "${ko_dest}"
                  WORKING_DIRECTORY "${KO_LIB_DIR}" RESULT_VARIABLE rc)
  file(CHMOD "${ko_dest}.debug" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
file(CHMOD "${ko_dest}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)

# The libraries: the system's are neither bundled nor looked into, so what only they
# need stays out too.
file(GET_RUNTIME_DEPENDENCIES EXECUTABLES "${KO_PROGRAM}"
     RESOLVED_DEPENDENCIES_VAR ko_deps UNRESOLVED_DEPENDENCIES_VAR ko_missing
     PRE_EXCLUDE_REGEXES ${ko_system_regexes})
if(ko_missing)
  message(FATAL_ERROR "The program needs libraries that cannot be found: ${ko_missing}")
endif()
list(SORT ko_deps)

file(READ "${KO_LICENSE}" ko_notices)
string(APPEND ko_notices "\nThe Linux package carries these libraries in lib.x86_64 (from the build machine's Debian system):\n")
set(ko_bundled_notices "")
foreach(dep IN LISTS ko_deps)
  get_filename_component(name "${dep}" NAME)
  file(REAL_PATH "${dep}" real)
  message(STATUS "Installing: ${KO_LIB_DIR}/${name}")
  file(COPY_FILE "${real}" "${KO_LIB_DIR}/${name}")
  file(CHMOD "${KO_LIB_DIR}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  # Its notice: the copyright file of the Debian package that holds it. Merged-/usr
  # systems list some files under /lib.
  set(package "")
  foreach(path "${real}" "${dep}")
    string(REGEX REPLACE "^/usr/lib/" "/lib/" alt "${path}")
    foreach(p "${path}" "${alt}")
      if(package STREQUAL "")
        execute_process(COMMAND dpkg-query -S "${p}" OUTPUT_VARIABLE found ERROR_QUIET RESULT_VARIABLE rc)
        if(rc EQUAL 0)
          string(REGEX REPLACE "[:,].*" "" package "${found}")
        endif()
      endif()
    endforeach()
  endforeach()
  if(package STREQUAL "")
    message(FATAL_ERROR "No Debian package holds ${real}, so its licence is unknown")
  endif()
  execute_process(COMMAND dpkg-query -W "-f=\${Version}" "${package}" OUTPUT_VARIABLE version ERROR_QUIET)
  string(APPEND ko_notices "  ${name}: Debian package ${package} ${version}\n")
  string(FIND "${ko_notices}${ko_bundled_notices}" "(Debian package ${package})" already)
  if(already EQUAL -1)
    set(copyright "/usr/share/doc/${package}/copyright")
    if(NOT EXISTS "${copyright}")
      message(FATAL_ERROR "${copyright} is missing: the notice of ${name} cannot be shipped")
    endif()
    file(READ "${copyright}" text)
    string(APPEND ko_bundled_notices "\n==== ${name}: bundled (Debian package ${package}) ====\n\n${text}")
  endif()
endforeach()
file(WRITE "${KO_LIB_DIR}/korvan_license.txt" "${ko_notices}${ko_bundled_notices}")
message(STATUS "Installing: ${KO_LIB_DIR}/korvan_license.txt")

# The Ogg Vorbis decoder is the system's stb_vorbis, compiled once by
# src/ko_audio_vorbis.cpp from a copy written here with two corrections:
# - a type 2 residue interleaves all of its submap's channels, so its vector is n
#   values per channel; the decoder capped it at two channels' worth, which cut the
#   residue of 5.1 files short and read the rest of each packet out of step (loud
#   noise in every channel);
# - when a codebook entry runs past the end of that vector, what is left is counted
#   from the current channel onwards, not back from it.
set(KO_STB_VORBIS_SOURCE /usr/include/stb/stb_vorbis.h)
set(KO_STB_VORBIS_FIXED ${CMAKE_BINARY_DIR}/generated/ko_stb_vorbis_fixed.h)
file(READ ${KO_STB_VORBIS_SOURCE} ko_vorbis_text)
set(ko_vorbis_patched TRUE)
macro(ko_vorbis_fix from to)
  string(FIND "${ko_vorbis_text}" "${from}" ko_at)
  if(ko_at EQUAL -1)
    set(ko_vorbis_patched FALSE)
  endif()
  string(REPLACE "${from}" "${to}" ko_vorbis_text "${ko_vorbis_text}")
endmacro()
ko_vorbis_fix("actual_size = rtype == 2 ? n*2 : n" "actual_size = rtype == 2 ? n*ch : n")
ko_vorbis_fix("effective = len*ch - (p_inter*ch - c_inter)" "effective = len*ch - (p_inter*ch + c_inter)")
if(NOT ko_vorbis_patched)
  message(WARNING "${KO_STB_VORBIS_SOURCE} is not the version the engine corrects; it is used as it is "
                  "(the audio tests tell whether files of more than two channels decode right)")
endif()
# Written through a scratch file so the copy is touched (and rebuilt) only when it changes.
file(WRITE ${KO_STB_VORBIS_FIXED}.new "${ko_vorbis_text}")
configure_file(${KO_STB_VORBIS_FIXED}.new ${KO_STB_VORBIS_FIXED} COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KO_STB_VORBIS_SOURCE})
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/ko_audio_vorbis.cpp PROPERTIES
  COMPILE_DEFINITIONS KO_STB_VORBIS_FIXED="${KO_STB_VORBIS_FIXED}")

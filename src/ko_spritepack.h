// The pack command: images and font glyphs into a sprite sheet with a Lua module.
#pragma once

// The arguments after the word "pack"; non-zero on success, 0 after printing an error.
int ko_pack_sprites(int argc, char **argv);

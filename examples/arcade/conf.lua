-- author and shortname also name the folder the high score is saved in:
-- ~/.local/share/Korvan/starcatcher/ on Linux.
title = "Star Catcher"
shortname = "starcatcher"
author = "Korvan"
version = "1.0.0"

#include "ko_config.h"

bool ko_conf_no_close_lua = false;
const char *ko_conf_support_email = nullptr;
bool ko_conf_log_gl_calls = false;
int ko_conf_log_gl_frames = 1000000;

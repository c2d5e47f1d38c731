// ko_ios_sim DIR EVENT...: the iOS host core on a real engine, with the recording
// fakes as UIKit and friends and the recording GL stand-in as the graphics layer.
// DIR is the bundle (its data.pak, else its loose files). Events, in order:
//   frame:MS  the clock moves MS milliseconds, then one redraw of the view
//   resign    the application resigns active
//   active    the application becomes active
//   icloud    the iCloud store reports an external change
// The scripts' output goes to stdout, and "restart" whenever the engine is made again.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl_fake.h"
#include "ios_fake.h"
#include "ko_gl.h"
#include "ko_ios.h"

static int usage() {
    fprintf(stderr, "usage: ko_ios_sim DIR [frame:MS | resign | active | icloud]...\n");
    return 2;
}

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    gl_fake_install();
    fake_ios_install();
    fake_ios.bundle = argv[1];
    ko_ios_launch_begin();
    ko_ios_launch_end(&fake_view, &fake_root);
    int made = ko_ios.engines_made;
    int status = 0;
    for (int i = 2; i < argc && status == 0; i++) {
        const char *e = argv[i];
        if (strncmp(e, "frame:", 6) == 0) {
            char *end = nullptr;
            double ms = strtod(e + 6, &end);
            if (end == e + 6 || *end || !(ms >= 0)) {
                status = usage();
                break;
            }
            fake_ios_advance_ms(ms);
            ko_ios_frame();
        } else if (strcmp(e, "resign") == 0) {
            ko_ios_will_resign_active();
        } else if (strcmp(e, "active") == 0) {
            ko_ios_did_become_active();
        } else if (strcmp(e, "icloud") == 0) {
            ko_ios_icloud_changed();
        } else {
            status = usage();
            break;
        }
        fflush(stdout);
        if (ko_ios.engines_made != made) {
            made = ko_ios.engines_made;
            printf("restart\n");
            fflush(stdout);
        }
    }
    ko_ios_release();
    ko_ios_reset_state();
    fflush(stdout);
    return status;
}

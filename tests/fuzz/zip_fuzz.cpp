// The zip reader over a whole data.pak: the input becomes the archive file, opened the
// way the host opens a package, and every entry it lists is read back. The file lives
// in memory (a memfd, opened by its /proc path), so no run waits on a disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ko_package.h"

static int pak_fd = -1;
static std::string pak_path;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pak_fd = memfd_create("data.pak", 0);
    if (pak_fd < 0) abort();
    pak_path = "/proc/self/fd/" + std::to_string(pak_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (ftruncate(pak_fd, 0) != 0) abort();
    if (size && pwrite(pak_fd, data, size, 0) != (ssize_t)size) abort();
    char *msg = nullptr;
    ko_package *pkg = ko_open_package(pak_path.c_str(), &msg);
    free(msg);
    if (!pkg) return 0;
    for (const ko_zip_entry &e : pkg->zip.dir.entries) {
        int len = 0;
        char *err = nullptr;
        // Names may repeat or hold a NUL: such entries are simply looked up as named.
        ko_package_resource_exists(pkg, e.name.c_str());
        char *bytes = ko_read_package_resource(pkg, e.name.c_str(), &len, &err);
        // What a resource read hands over must be all there: touch every byte.
        volatile uint8_t sum = 0;
        for (int i = 0; bytes && i < len; i++) sum += (uint8_t)bytes[i];
        free(bytes);
        free(err);
    }
    // And under a small size limit, which is judged before anything is inflated.
    for (size_t i = 0; i < pkg->zip.dir.entries.size(); i++) {
        size_t len = 0;
        const char *reason = nullptr;
        char *bytes = ko_zip_extract_to_heap_within(&pkg->zip, i, 4096, &len, &reason);
        if (bytes ? len > 4096 : !reason) abort();
        free(bytes);
    }
    ko_close_package(pkg);
    return 0;
}

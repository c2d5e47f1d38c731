// Runs a fuzz target over files and folders of inputs, once each, in builds without
// libFuzzer: the seed and regression corpora become an ordinary test on every VM and
// under the sanitizer build.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

static bool read_all(const std::string &path, std::vector<uint8_t> *out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

static void collect(const std::string &path, std::vector<std::string> *files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;  // a target without regressions has no folder
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return;
    }
    DIR *d = opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (auto &n : names) collect(path + "/" + n, files);
}

int main(int argc, char **argv) {
    // Collected first: a target may change the working directory when it starts.
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) collect(argv[i], &files);
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<uint8_t> bytes;
    for (auto &f : files) {
        if (!read_all(f, &bytes)) {
            fprintf(stderr, "cannot read %s\n", f.c_str());
            return 1;
        }
        // An exact-size copy, so reading one byte past the input is caught.
        std::vector<uint8_t> exact(bytes);
        LLVMFuzzerTestOneInput(exact.data(), exact.size());
    }
    printf("%zu inputs ran\n", files.size());
    return 0;
}

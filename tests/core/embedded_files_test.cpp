// The table the build generates from lua/.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ko_embedded.h"

TEST(EmbeddedFiles, EveryRecordMatchesItsSourceFile) {
    int n = 0;
    // The table ends with a record whose name is null.
    for (const ko_embedded_file *f = ko_embedded_files; f->name; f++, n++) {
        ASSERT_EQ(std::string(f->name).rfind("lua/", 0), 0u) << f->name;
        // A zero byte follows the data and is not counted in size, so the text can also be read as
        // a C string.
        EXPECT_EQ(f->data[f->size], '\0') << f->name;
        std::string path = std::string(KO_SOURCE_DIR) + "/" + f->name;
        FILE *fp = fopen(path.c_str(), "rb");
        ASSERT_NE(fp, nullptr) << path;
        std::string bytes;
        char buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof(buf), fp)) > 0) bytes.append(buf, got);
        fclose(fp);
        EXPECT_EQ(f->size, bytes.size()) << f->name;
        EXPECT_EQ(std::string(f->data, f->size), bytes) << f->name;
    }
    // An empty table would pass the loop untouched, so the count is checked too.
    EXPECT_GE(n, 21);
    for (const char *name : {"lua/config.lua", "lua/waiting.lua", "lua/extra.lua", "lua/particles.lua"})
        EXPECT_NE(ko_get_embedded_file(name), nullptr) << name;
}

// The bundled example pictures, for tests and benchmarks.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace zek::test {

inline std::string read_file(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    std::fclose(f);
    return text;
}

inline std::string examples_dir() { return std::string(ZEK_SOURCE_DIR) + "/examples"; }

// The names of examples/*.zek without the extension, sorted.
inline std::vector<std::string> example_names() {
    std::vector<std::string> names;
    if (DIR* d = opendir(examples_dir().c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zek") == 0)
                names.push_back(name.substr(0, name.size() - 4));
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string example_source(const std::string& name) {
    return read_file(examples_dir() + "/" + name + ".zek");
}

} // namespace zek::test

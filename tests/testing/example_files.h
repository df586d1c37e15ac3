// The bundled example pictures, for tests and benchmarks.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace zek::test {

// Finds pictures in the source tree, loads their text and extracts the theme colours they ask for.
// Directory listings are filtered by extension and sorted, and the names or paths they give lead
// back to the file reader. A file or directory that cannot be opened gives an empty result, not an
// error, so a caller that needs pictures has to check for that.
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
            // Copied at once, because the next readdir may overwrite the entry.
            std::string name = e->d_name;
            // The length test comes first so that the subtraction cannot wrap; it also drops a
            // file named just ".zek".
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zek") == 0)
                names.push_back(name.substr(0, name.size() - 4));
        }
        closedir(d);
    }
    // readdir promises no order, so sorting keeps runs comparable between machines.
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string example_source(const std::string& name) {
    return read_file(examples_dir() + "/" + name + ".zek");
}

// The pictures of bench/scenes/plain (fills, strokes, clips, masks, group
// alpha, ramps and sets): paths relative to the source tree, sorted.
inline std::vector<std::string> plain_scene_paths() {
    // These entries carry the ZEK_SOURCE_DIR prefix and the extension, so they can go straight to
    // read_file, unlike the bare names above.
    std::vector<std::string> paths;
    const std::string dir = std::string(ZEK_SOURCE_DIR) + "/bench/scenes/plain";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zek") == 0)
                paths.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Theme colours named on a "// zek-options:" line, as the demo passes them.
inline bool theme_of(const std::string& source, double colours[26 * 4], uint8_t supplied[26]) {
    std::istringstream lines(source);
    std::string line;
    bool any = false;
    // Only the unbroken run of // lines at the top is searched; the first other line, even a blank
    // one, ends it.
    while (std::getline(lines, line) && line.rfind("//", 0) == 0) {
        if (line.rfind("// zek-options:", 0) != 0) continue;
        std::istringstream words(line.substr(15));
        std::string word;
        while (words >> word) {
            // The middle test also reads the word after --theme. Nine characters is the length of
            // X=#RRGGBB, so a colour with alpha is skipped.
            if (word != "--theme" || !(words >> word) || word.size() != 9) continue;
            size_t slot = static_cast<size_t>(word[0] - 'A');
            unsigned rgb = static_cast<unsigned>(std::stoul(word.substr(3), nullptr, 16));
            // For B=#FF8000 the slot is 1, and elements 4 to 7 become 1, 128/255, 0 and 1. Slots
            // that are not named keep what the caller put there.
            colours[slot * 4 + 0] = ((rgb >> 16) & 255) / 255.0;
            colours[slot * 4 + 1] = ((rgb >> 8) & 255) / 255.0;
            colours[slot * 4 + 2] = (rgb & 255) / 255.0;
            colours[slot * 4 + 3] = 1;
            supplied[slot] = 1;
            any = true;
        }
    }
    return any;
}

} // namespace zek::test

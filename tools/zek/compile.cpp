// Compiling with the command line's settings, and the values of its compile
// options; the playground reads the same words and shares these.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tool.h"

namespace zek::tool {

// Turns command-line settings into a compile request, parses theme colours into those settings and
// reports the compiler's usage counters as JSON. Theme specs are parsed into the settings before a
// compile, which then passes the colour table and its supplied flags on by pointer. The counters
// are read from the context afterwards. Hex digits are decoded one at a time, with -1 for a
// character that is not one.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

CompileResult compile_source(CompileContext* context, const std::vector<char>& source,
                             const CompileSettings& settings, const char** description) {
    // Holds pointers into the strings of `settings`, and the request points into this vector, so
    // both must last until compile_document returns.
    std::vector<HostEntry> hosts;
    for (const auto& h : settings.hosts) hosts.push_back({h.first.c_str(), h.second.c_str()});
    CompileRequest request;
    request.source = source.empty() ? nullptr : source.data();
    request.length = source.size();
    request.hosts = hosts.empty() ? nullptr : hosts.data();
    request.host_count = hosts.size();
    request.host_seed = settings.seed;
    request.profile_name = settings.profile.c_str();
    request.file_mode = settings.file_mode ? 1 : 0;
    request.theme_colours = settings.theme;
    request.theme_supplied = settings.theme_supplied;
    request.description_out = description;
    request.revision = settings.revision;
    return compile_document(context, request);
}

// The decimals of r,g,b,a are handed over unchanged, so the compiler judges
// their range.
bool parse_theme(CompileSettings* settings, const std::string& spec, std::string* error) {
    *error = "--theme takes X=#RRGGBB, X=#RRGGBBAA or X=r,g,b,a";
    // At least three characters guarantees that the value after "X=" is not empty, so its first
    // character can be tested below.
    if (spec.size() < 3 || spec[0] < 'A' || spec[0] > 'Z' || spec[1] != '=') return false;
    const size_t slot = static_cast<size_t>(spec[0] - 'A');
    const std::string value = spec.substr(2);
    double c[4] = {};
    if (value[0] == '#') {
        const size_t digits = value.size() - 1;
        if (digits != 6 && digits != 8) {
            *error = "--theme colour needs 6 or 8 hex digits";
            return false;
        }
        // Six digits leave alpha at this opaque default; with eight, the fourth pair overwrites
        // it.
        c[3] = 1.0;
        for (size_t k = 0; k < digits / 2; ++k) {
            // Pair k starts after the '#': for k = 1 these are characters 3 and 4 of the value,
            // the green pair. A pair "80" gives 128 / 255, about 0.502.
            const int hi = hex_value(value[1 + 2 * k]);
            const int lo = hex_value(value[2 + 2 * k]);
            if (hi < 0 || lo < 0) {
                *error = "--theme colour is not hexadecimal";
                return false;
            }
            c[k] = (hi * 16 + lo) / 255.0;
        }
    } else {
        const char* p = value.c_str();
        for (int k = 0; k < 4; ++k) {
            char* end = nullptr;
            c[k] = std::strtod(p, &end);
            // Rejects a missing number, a wrong separator and trailing text. "1,0,0" fails at the
            // third number, where the string ends instead of showing a comma.
            if (end == p || (k < 3 && *end != ',') || (k == 3 && *end != '\0')) {
                *error = "--theme takes four decimals r,g,b,a";
                return false;
            }
            // After the fourth number this steps past the terminator, but the loop ends before
            // anything is read there.
            p = end + 1;
        }
    }
    // Stored only once the whole spec has parsed, so a rejected one leaves the settings as they
    // were. Slot C is 2 and fills elements 8 to 11; repeating a letter replaces its colour.
    for (size_t k = 0; k < 4; ++k) settings->theme[slot * 4 + k] = c[k];
    settings->theme_supplied[slot] = 1;
    // The usage text set at the top serves the early returns, so success has to clear it.
    error->clear();
    return true;
}

std::string stats_json(const CompileContext& c) {
    // Five 64-bit counters take at most 20 digits each, which with 89 characters of fixed text
    // makes 189, well within the buffer.
    char line[400];
    std::snprintf(line, sizeof line,
                  "{\"text_used\":%" PRIu64 ",\"items_used\":%" PRIu64 ",\"copies_used\":%" PRIu64
                  ",\"sampler_points_used\":%" PRIu64 ",\"expression_ops_used\":%" PRIu64 "}",
                  c.text_used, c.items_used, c.copies_used, c.sampler_points_used,
                  c.expression_ops_used);
    return line;
}

} // namespace zek::tool

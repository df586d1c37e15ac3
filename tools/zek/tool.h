// The zek command-line tool: options, diagnostics and the batch runner.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "compiler/frame/frame.h"
#include "render/render.h"

namespace zek::tool {

// Exit status, in rising severity: a batch exits with the worst of its jobs.
enum Exit { EXIT_OK = 0, EXIT_REJECTED = 1, EXIT_USAGE = 2, EXIT_RESOURCES = 3 };

// What a compile is asked for: the compile options of the command line
// (the playground reads the same words).
struct CompileSettings {
    std::string profile = "art-r45-f1";
    int32_t revision = kDefaultRevision;
    uint32_t seed = 0;
    std::vector<std::pair<std::string, std::string>> hosts;
    double theme[26 * 4] = {};
    uint8_t theme_supplied[26] = {};
    bool file_mode = false;
};

struct Options {
    std::string command;
    std::vector<std::string> inputs;
    std::string output;
    bool has_output = false;
    std::vector<long> sizes;   // empty: the default, 256
    std::string format = "png"; // png, rgba8 or pre32
    CompileSettings compile;
    bool json_diagnostics = false;
    bool stats = false;
    unsigned jobs = 0; // 0: one per processor
    bool has_background = false;
    uint8_t background[4] = {}; // straight RGBA8
};

// options.cpp: the command line.  Usage errors print the usage and exit 2;
// --help, -h, help and --version print to standard output and exit 0.
Options parse_arguments(int argc, char** argv);
[[noreturn]] void usage_error(const char* what, const std::string& detail = "");

// compile.cpp: compiling with the settings, and the values of the compile
// options.  `description` (optional) receives the scene description.
CompileResult compile_source(CompileContext* context, const std::vector<char>& source,
                             const CompileSettings& settings, const char** description);
// X=#RRGGBB, X=#RRGGBBAA or X=r,g,b,a into the settings' theme; false with
// the reason in `error`.
bool parse_theme(CompileSettings* settings, const std::string& spec, std::string* error);
// The --stats line: the budget counters of a compile as one JSON object.
std::string stats_json(const CompileContext& context);
// The value of a hexadecimal digit, or -1.
int hex_value(char c);

// diagnostics.cpp: a rejected compile as the compiler-style text or one
// JSON line, with notes that point at the remedy.
void print_text_diagnostic(std::string* out, const std::string& input, const Diagnostic& d,
                           const std::vector<char>& source);
void print_json_diagnostic(std::string* out, const Diagnostic& d);
// `text` as a JSON string.  Bytes from 0x80 up are escaped one by one
// (as the tool's JSON diagnostics always have) unless `keep_utf8` passes
// them through as the UTF-8 they are.
void append_json_string(std::string* out, const std::string& text, bool keep_utf8 = false);

// The exit status for an outcome of the library.
Exit exit_status(CompileResult result);
Exit exit_status(RenderResult result);

} // namespace zek::tool

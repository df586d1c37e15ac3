// zek: the command-line face of the library.
//
//   zek render   INPUT [-o OUTPUT] [--size N] [--format png|rgba8|pre32] [compile options]
//   zek describe INPUT [-o OUTPUT] [compile options]
//   zek check    INPUT [compile options]
//   zek version
//
// Exit status: 0 success, 1 input rejected (compile diagnostic or raster
// failure), 2 usage or I/O error, 3 resources exhausted.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/frame/frame.h"
#include "render/render.h"
#include "support/memory.h"
#include "zek_full_renderer.h"

namespace {

enum Exit { EXIT_OK = 0, EXIT_REJECTED = 1, EXIT_USAGE = 2, EXIT_RESOURCES = 3 };

// The exit status for an outcome of the library.
Exit exit_status(zek::CompileResult result) {
    switch (result) {
    case zek::COMPILE_OK: return EXIT_OK;
    case zek::COMPILE_REJECTED: return EXIT_REJECTED;
    case zek::COMPILE_OUT_OF_MEMORY: return EXIT_RESOURCES;
    }
    return EXIT_REJECTED;
}

Exit exit_status(zek::RenderResult result) {
    switch (result) {
    case zek::RENDER_OK: return EXIT_OK;
    case zek::RENDER_OUT_OF_RESOURCES: return EXIT_RESOURCES;
    case zek::RENDER_RASTER_FAILED: return EXIT_REJECTED;
    }
    return EXIT_REJECTED;
}

const char kUsage[] =
    "usage: zek render   INPUT [-o OUTPUT] [--size N] [--format png|rgba8|pre32] [options]\n"
    "       zek describe INPUT [-o OUTPUT] [options]\n"
    "       zek check    INPUT [options]\n"
    "       zek version\n"
    "options: --profile NAME  --revision N  --seed N  --host NAME=VALUE  --theme X=COLOUR\n"
    "         --file-mode  --diagnostics text|json  --stats\n"
    "INPUT and OUTPUT may be - for standard input and output.\n";

struct Options {
    std::string command;
    std::string input;
    std::string output;
    bool has_output = false;
    long size = 256;
    std::string format = "png";
    std::string profile = "art-r45-f1";
    int32_t revision = zek::kDefaultRevision;
    uint32_t seed = 0;
    std::vector<std::pair<std::string, std::string>> hosts;
    double theme[26 * 4] = {};
    uint8_t theme_supplied[26] = {};
    bool file_mode = false;
    bool json_diagnostics = false;
    bool stats = false;
};

[[noreturn]] void usage_error(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "zek: %s%s%s\n%s", what, detail.empty() ? "" : ": ", detail.c_str(),
                 kUsage);
    std::exit(EXIT_USAGE);
}

// ===========================================================================
// Argument parsing
// ===========================================================================

bool parse_signed32(const std::string& text, int32_t* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

bool parse_unsigned32(const std::string& text, uint32_t* out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// X=#RRGGBB, X=#RRGGBBAA or X=r,g,b,a (decimals handed over unchanged, so
// the compiler judges their range).
void parse_theme(Options& o, const std::string& spec) {
    if (spec.size() < 3 || spec[0] < 'A' || spec[0] > 'Z' || spec[1] != '=')
        usage_error("--theme takes X=#RRGGBB, X=#RRGGBBAA or X=r,g,b,a", spec);
    size_t slot = static_cast<size_t>(spec[0] - 'A');
    std::string value = spec.substr(2);
    double* c = &o.theme[slot * 4];
    if (value[0] == '#') {
        size_t digits = value.size() - 1;
        if (digits != 6 && digits != 8) usage_error("--theme colour needs 6 or 8 hex digits", spec);
        c[3] = 1.0;
        for (size_t k = 0; k < digits / 2; ++k) {
            int hi = hex_value(value[1 + 2 * k]);
            int lo = hex_value(value[2 + 2 * k]);
            if (hi < 0 || lo < 0) usage_error("--theme colour is not hexadecimal", spec);
            c[k] = (hi * 16 + lo) / 255.0;
        }
    } else {
        const char* p = value.c_str();
        for (int k = 0; k < 4; ++k) {
            char* end = nullptr;
            c[k] = std::strtod(p, &end);
            if (end == p || (k < 3 && *end != ',') || (k == 3 && *end != '\0'))
                usage_error("--theme takes four decimals r,g,b,a", spec);
            p = end + 1;
        }
    }
    o.theme_supplied[slot] = 1;
}

Options parse_arguments(int argc, char** argv) {
    Options o;
    if (argc < 2) usage_error("missing command");
    o.command = argv[1];
    if (o.command == "version") {
        if (argc != 2) usage_error("version takes no arguments");
        return o;
    }
    if (o.command != "render" && o.command != "describe" && o.command != "check")
        usage_error("unknown command", o.command);
    bool have_input = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inline_value = false;
        if (arg.size() > 2 && arg[0] == '-' && arg[1] == '-') {
            size_t eq = arg.find('=');
            if (eq != std::string::npos && arg != "--host" && arg != "--theme") {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                inline_value = true;
            }
        }
        auto take = [&]() -> std::string {
            if (inline_value) return value;
            if (i + 1 >= argc) usage_error("missing value for", arg);
            return argv[++i];
        };
        bool renders = o.command == "render";
        if (arg == "-o" && o.command != "check") {
            o.output = take();
            o.has_output = true;
        } else if (arg == "--size" && renders) {
            uint32_t n = 0;
            std::string v = take();
            if (!parse_unsigned32(v, &n)) usage_error("--size takes a positive whole number", v);
            o.size = static_cast<long>(n);
        } else if (arg == "--format" && renders) {
            o.format = take();
            if (o.format != "png" && o.format != "rgba8" && o.format != "pre32")
                usage_error("--format takes png, rgba8 or pre32", o.format);
        } else if (arg == "--profile") {
            o.profile = take();
        } else if (arg == "--revision") {
            std::string v = take();
            if (!parse_signed32(v, &o.revision)) usage_error("--revision takes a 32-bit integer", v);
        } else if (arg == "--seed") {
            std::string v = take();
            if (!parse_unsigned32(v, &o.seed)) usage_error("--seed takes an unsigned 32-bit integer", v);
        } else if (arg == "--host") {
            std::string v = take();
            size_t eq = v.find('=');
            if (eq == std::string::npos) usage_error("--host takes NAME=VALUE", v);
            o.hosts.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (arg == "--theme") {
            parse_theme(o, take());
        } else if (arg == "--file-mode" && !inline_value) {
            o.file_mode = true;
        } else if (arg == "--diagnostics") {
            std::string v = take();
            if (v != "text" && v != "json") usage_error("--diagnostics takes text or json", v);
            o.json_diagnostics = v == "json";
        } else if (arg == "--stats" && !inline_value && o.command != "render") {
            o.stats = true;
        } else if ((arg.size() > 1 && arg[0] == '-') || have_input) {
            usage_error(have_input && arg[0] != '-' ? "more than one input" : "unknown option",
                        arg);
        } else {
            o.input = arg;
            have_input = true;
        }
    }
    if (!have_input) usage_error("missing INPUT");
    return o;
}

// ===========================================================================
// Input and output
// ===========================================================================

bool read_input(const std::string& path, std::vector<char>* bytes) {
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes->insert(bytes->end(), chunk, chunk + n);
    bool ok = !std::ferror(f);
    if (f != stdin) std::fclose(f);
    return ok;
}

bool write_output(const std::string& path, const void* data, size_t size) {
    FILE* f = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    if (f == stdout) ok = std::fflush(f) == 0 && ok;
    else ok = std::fclose(f) == 0 && ok;
    return ok;
}

std::string default_render_output(const Options& o) {
    if (o.input == "-") return "-";
    const char* extension = o.format == "png" ? ".png" : o.format == "rgba8" ? ".rgba" : ".f32";
    size_t slash = o.input.find_last_of('/');
    size_t dot = o.input.find_last_of('.');
    std::string stem = o.input;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
        stem = o.input.substr(0, dot);
    return stem + extension;
}

// ===========================================================================
// Diagnostics
// ===========================================================================

void json_string(std::string* out, const char* text) {
    out->push_back('"');
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(*p));
        } else if (*p == '\n') {
            *out += "\\n";
        } else if (*p < 0x20 || *p >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", *p);
            *out += escape;
        } else {
            out->push_back(static_cast<char>(*p));
        }
    }
    out->push_back('"');
}

void print_json_diagnostic(const zek::Diagnostic& d) {
    std::string line = "{\"message\":";
    json_string(&line, d.message);
    line += ",\"section\":";
    json_string(&line, d.section ? d.section : "");
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, ",\"class\":%d,\"class_name\":", d.diag_class);
    line += numbers;
    json_string(&line, d.diag_class >= 0 && d.diag_class < 4 ? zek::diag_class_names[d.diag_class] : "");
    std::snprintf(numbers, sizeof numbers, ",\"layer\":%d,\"category\":", d.layer);
    line += numbers;
    json_string(&line, d.category ? d.category : "");
    std::snprintf(numbers, sizeof numbers, ",\"span\":[%d,%d],\"inner\":", d.span_start, d.span_end);
    line += numbers;
    if (d.inner_mark) {
        std::snprintf(numbers, sizeof numbers, "[%d,%d]", d.inner_start, d.inner_end);
        line += numbers;
    } else {
        line += "null";
    }
    line += ",\"trail\":";
    json_string(&line, d.trail ? d.trail : "");
    line += "}\n";
    std::fputs(line.c_str(), stderr);
}

// file:line:col: error: message [section S, class, category], then the source
// line with the span underlined, then the via-lines of the paste trail.
void print_text_diagnostic(const Options& o, const zek::Diagnostic& d, const std::vector<char>& src) {
    size_t start = d.span_start < 0 ? 0 : static_cast<size_t>(d.span_start);
    size_t end = d.span_end < 0 ? 0 : static_cast<size_t>(d.span_end);
    if (start > src.size()) start = src.size();
    if (end > src.size()) end = src.size();
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < start; ++i) {
        bool crlf = src[i] == '\r' && i + 1 < src.size() && src[i + 1] == '\n';
        if ((src[i] == '\n' || src[i] == '\r') && !crlf) {
            ++line;
            line_start = i + 1;
        }
    }
    const char* class_name =
        d.diag_class >= 0 && d.diag_class < 4 ? zek::diag_class_names[d.diag_class] : "?";
    std::fprintf(stderr, "%s:%zu:%zu: error: %s [section %s, %s, %s]\n",
                 o.input == "-" ? "<stdin>" : o.input.c_str(), line, start - line_start + 1,
                 d.message, d.section ? d.section : "", class_name, d.category ? d.category : "");
    if (end > start) {
        size_t line_end = line_start;
        while (line_end < src.size() && src[line_end] != '\n' && src[line_end] != '\r') ++line_end;
        std::string text(src.begin() + static_cast<long>(line_start),
                         src.begin() + static_cast<long>(line_end));
        std::string marks;
        for (size_t i = line_start; i < start; ++i) marks.push_back(src[i] == '\t' ? '\t' : ' ');
        size_t underline_end = end < line_end ? end : line_end;
        marks.push_back('^');
        for (size_t i = start + 1; i < underline_end; ++i) marks.push_back('~');
        std::fprintf(stderr, "%s\n%s\n", text.c_str(), marks.c_str());
    }
    if (d.trail != nullptr && d.trail[0] != '\0') std::fprintf(stderr, "%s\n", d.trail + 1);
}

// ===========================================================================
// Commands
// ===========================================================================

int compile(const Options& o, const std::vector<char>& source, zek::CompileContext* context,
            const char** description) {
    std::vector<zek::HostEntry> hosts;
    for (const auto& h : o.hosts) hosts.push_back({h.first.c_str(), h.second.c_str()});
    zek::CompileRequest request;
    request.source = source.empty() ? nullptr : source.data();
    request.length = source.size();
    request.hosts = hosts.empty() ? nullptr : hosts.data();
    request.host_count = hosts.size();
    request.host_seed = o.seed;
    request.profile_name = o.profile.c_str();
    request.file_mode = o.file_mode ? 1 : 0;
    request.theme_colours = o.theme;
    request.theme_supplied = o.theme_supplied;
    request.description_out = description;
    request.revision = o.revision;
    zek::CompileResult result = zek::compile_document(context, request);
    if (result != zek::COMPILE_OK) {
        if (o.json_diagnostics) print_json_diagnostic(context->diag);
        else print_text_diagnostic(o, context->diag, source);
        return exit_status(result);
    }
    if (o.stats)
        std::fprintf(stderr,
                     "{\"text_used\":%" PRIu64 ",\"items_used\":%" PRIu64
                     ",\"copies_used\":%" PRIu64 ",\"sampler_points_used\":%" PRIu64
                     ",\"expression_ops_used\":%" PRIu64 "}\n",
                     context->text_used, context->items_used, context->copies_used,
                     context->sampler_points_used, context->expression_ops_used);
    return EXIT_OK;
}

int render(const Options& o, const zek::CompileContext* context) {
    // The drivers take 1..4096; larger requests still reach them, so the
    // refusal names the size asked for.
    int n = static_cast<int>(o.size > 65536 ? 65536 : o.size);
    zek::ImageFormat format = o.format == "pre32"   ? zek::IMAGE_PRE32
                              : o.format == "rgba8" ? zek::IMAGE_RGBA8
                                                    : zek::IMAGE_PNG;
    zek::RenderedImage image{};
    char message[zek::kRenderMessageBytes];
    zek::RenderResult result =
        zek::render_image(zek::scene_view(context), n, format, &image, message);
    if (result != zek::RENDER_OK) {
        std::fprintf(stderr, "zek: %s\n", message);
        return exit_status(result);
    }
    std::string path = o.has_output ? o.output : default_render_output(o);
    bool written;
    if (format == zek::IMAGE_PRE32) {
        // Floats leave as little-endian bytes whatever the host's order.
        const auto* floats = static_cast<const float*>(image.data);
        size_t count = image.size / sizeof(float);
        std::vector<unsigned char> bytes(image.size);
        for (size_t i = 0; i < count; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &floats[i], 4);
            for (size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
        }
        written = write_output(path, bytes.data(), bytes.size());
    } else {
        written = write_output(path, image.data, image.size);
    }
    zek::mem_free(image.data);
    if (!written) {
        std::fprintf(stderr, "zek: cannot write %s\n", path.c_str());
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

} // namespace

int main(int argc, char** argv) {
    Options o = parse_arguments(argc, argv);
    if (o.command == "version") {
        std::printf("%s\n", zek_renderer_version());
        return EXIT_OK;
    }
    std::vector<char> source;
    if (!read_input(o.input, &source)) {
        std::fprintf(stderr, "zek: cannot read %s\n", o.input.c_str());
        return EXIT_USAGE;
    }
    // The context is large and must outlive the render; keep it off the stack.
    auto* context = static_cast<zek::CompileContext*>(std::calloc(1, sizeof(zek::CompileContext)));
    if (context == nullptr) return EXIT_RESOURCES;
    const char* description = nullptr;
    int status = compile(o, source, context, o.command == "describe" ? &description : nullptr);
    if (status == EXIT_OK) {
        if (o.command == "describe") {
            std::string text = std::string(description) + "\n";
            std::string path = o.has_output ? o.output : "-";
            if (!write_output(path, text.data(), text.size())) {
                std::fprintf(stderr, "zek: cannot write %s\n", path.c_str());
                status = EXIT_USAGE;
            }
        } else if (o.command == "render") {
            status = render(o, context);
        }
    }
    zek::release_context(context);
    std::free(context);
    return status;
}

// The playground's entry into the library, compiled to WebAssembly.
//
// The page needs what the zek tool shows and the twelve C functions do not
// carry: the whole diagnostic (section, class, span, trail and the tool's
// own text with its caret), the compile statistics against the profile's
// budgets, host values and theme colours.  So this layer calls the same
// internal entry points as tools/zek: compile_document, scene_view,
// render_image.  One scene is held between calls, so a new size or a PNG
// download renders again without compiling again.
//
// Every answer is a JSON text owned by this layer and valid until the next
// call; images stay in the module's memory until zp_release_image.
#include <emscripten/emscripten.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "compiler/frame/frame.h"
#include "render/render.h"
#include "support/memory.h"
#include "tools/zek/tool.h"

namespace zek::playground {

namespace {

struct Options {
    std::string name = "untitled.zek";
    tool::CompileSettings compile;
};

// The one compiled scene.  The source is kept because the context points
// into it and the diagnostic text quotes it.
struct Session {
    CompileContext* context = nullptr;
    std::vector<char> source;
    bool compiled = false;
    std::string answer;
    RenderedImage image{};
} session;

bool parse_u32(const std::string& text, uint32_t* out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// The options arrive as the tool's own words, one to a line:
// "--profile\nicon\n--theme\nA=#1e88e5\n".  (The page builds them from its
// controls, and an example's "// zek-options:" line is already in this form.)
bool parse_options(const char* text, Options& o, std::string* error) {
    std::vector<std::string> words;
    for (const char* p = text; *p != '\0';) {
        const char* end = std::strchr(p, '\n');
        words.emplace_back(p, end ? static_cast<size_t>(end - p) : std::strlen(p));
        p = end ? end + 1 : p + words.back().size();
    }
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.empty()) continue;
        if (word == "--file-mode") {
            o.compile.file_mode = true;
            continue;
        }
        if (i + 1 >= words.size()) {
            *error = word + " needs a value";
            return false;
        }
        const std::string& value = words[++i];
        if (word == "--name") {
            o.name = value;
        } else if (word == "--profile") {
            o.compile.profile = value;
        } else if (word == "--seed") {
            if (!parse_u32(value, &o.compile.seed)) {
                *error = "--seed takes an unsigned 32-bit integer: " + value;
                return false;
            }
        } else if (word == "--revision") {
            uint32_t r = 0;
            if (!parse_u32(value, &r) || r > INT32_MAX) {
                *error = "--revision takes a grammar revision: " + value;
                return false;
            }
            o.compile.revision = static_cast<int32_t>(r);
        } else if (word == "--host") {
            const size_t eq = value.find('=');
            if (eq == std::string::npos) {
                *error = "--host takes NAME=VALUE: " + value;
                return false;
            }
            o.compile.hosts.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else if (word == "--theme") {
            if (!tool::parse_theme(&o.compile, value, error)) {
                *error += ": " + value;
                return false;
            }
        } else {
            *error = "unknown option " + word;
            return false;
        }
    }
    return true;
}

void release_scene() {
    if (session.context != nullptr) {
        release_context(session.context);
        std::free(session.context);
        session.context = nullptr;
    }
    session.compiled = false;
}

// Line and column (1-based, in bytes) of a source offset, counting lines as
// the tool's text diagnostic does: LF, CR and CR LF each end one.
void line_and_column(size_t offset, size_t* line, size_t* column) {
    const std::vector<char>& src = session.source;
    if (offset > src.size()) offset = src.size();
    size_t l = 1, start = 0;
    for (size_t i = 0; i < offset; ++i) {
        const bool crlf = src[i] == '\r' && i + 1 < src.size() && src[i + 1] == '\n';
        if ((src[i] == '\n' || src[i] == '\r') && !crlf) {
            ++l;
            start = i + 1;
        }
    }
    *line = l;
    *column = offset - start + 1;
}

void append_field(std::string* out, const char* key, uint64_t value, bool comma = true) {
    char text[64];
    std::snprintf(text, sizeof text, "%s\"%s\":%" PRIu64, comma ? "," : "", key, value);
    *out += text;
}

// {"ok":false,"status":"rejected","diagnostic":{...the tool's JSON...,
//  "line":L,"column":C,"text":"the tool's text"}}
void describe_rejection(const Options& o, CompileResult result) {
    const Diagnostic& d = session.context->diag;
    std::string json;
    tool::print_json_diagnostic(&json, d);
    while (!json.empty() && json.back() == '\n') json.pop_back();
    json.pop_back(); // the closing brace: line, column and text follow
    size_t line = 0, column = 0;
    line_and_column(d.span_start < 0 ? 0 : static_cast<size_t>(d.span_start), &line, &column);
    append_field(&json, "line", line);
    append_field(&json, "column", column);
    std::string text;
    tool::print_text_diagnostic(&text, o.name, d, session.source);
    json += ",\"text\":";
    // The tool's text is ASCII apart from the ellipsis it prints around a
    // cut line, which is valid UTF-8 and passes unchanged.
    tool::append_json_string(&json, text, true);
    json += "}";
    session.answer = "{\"ok\":false,\"status\":";
    session.answer += result == COMPILE_OUT_OF_MEMORY ? "\"resources\"" : "\"rejected\"";
    session.answer += ",\"diagnostic\":" + json + "}";
}

// {"ok":true,"stats":{...--stats counters...},"budgets":{...},"items":N}
void describe_success() {
    const CompileContext& c = *session.context;
    std::string& a = session.answer;
    a = "{\"ok\":true,\"stats\":" + tool::stats_json(c) + ",\"budgets\":{";
    append_field(&a, "text_used", c.profile.text_budget, false);
    append_field(&a, "items_used", c.profile.item_budget);
    append_field(&a, "copies_used", c.profile.copy_budget);
    append_field(&a, "sampler_points_used", c.profile.document_sampler_budget);
    append_field(&a, "expression_ops_used", c.expression_limit);
    a += "}";
    append_field(&a, "source_limit", c.profile.source_limit);
    a += ",\"family\":";
    tool::append_json_string(&a, c.profile.family ? c.profile.family : "", true);
    append_field(&a, "tree", c.tree);
    append_field(&a, "f1", c.f1);
    a += "}";
}

void answer_usage(const std::string& message) {
    session.answer = "{\"ok\":false,\"status\":\"usage\",\"message\":";
    tool::append_json_string(&session.answer, message, true);
    session.answer += "}";
}

} // namespace

} // namespace zek::playground

using namespace zek;
using namespace zek::playground;

extern "C" {

// Compiles `length` bytes at `source` with the option words in `options`;
// returns the JSON answer described above.
EMSCRIPTEN_KEEPALIVE const char* zp_compile(const char* source, size_t length, const char* options) {
    release_scene();
    Options o;
    std::string error;
    if (!parse_options(options != nullptr ? options : "", o, &error)) {
        answer_usage(error);
        return session.answer.c_str();
    }
    session.source.assign(source, source + length);
    session.context = static_cast<CompileContext*>(std::calloc(1, sizeof(CompileContext)));
    if (session.context == nullptr) {
        answer_usage("out of memory");
        return session.answer.c_str();
    }
    const CompileResult result =
        tool::compile_source(session.context, session.source, o.compile, nullptr);
    if (result != COMPILE_OK) {
        describe_rejection(o, result);
        release_scene();
    } else {
        session.compiled = true;
        describe_success();
    }
    return session.answer.c_str();
}

// Renders the compiled scene at size x size: format 0 straight RGBA8, 1 PNG.
// {"ok":true,"data":POINTER,"bytes":N} or {"ok":false,"message":...,"fits":N}
EMSCRIPTEN_KEEPALIVE const char* zp_render(int32_t size, int32_t format) {
    mem_free(session.image.data);
    session.image = RenderedImage{};
    if (!session.compiled) {
        answer_usage("nothing is compiled");
        return session.answer.c_str();
    }
    const SceneView scene = scene_view(session.context);
    char message[kRenderMessageBytes];
    const RenderResult result = render_image(scene, size, format == 1 ? IMAGE_PNG : IMAGE_RGBA8,
                                             &session.image, message);
    std::string& a = session.answer;
    if (result != RENDER_OK) {
        a = "{\"ok\":false,\"status\":";
        a += result == RENDER_OUT_OF_RESOURCES ? "\"resources\"" : "\"raster\"";
        a += ",\"message\":";
        tool::append_json_string(&a, message, true);
        if (result == RENDER_OVER_BUDGET && size >= 1 && size <= kMaxOutputSize) {
            const bool work = std::strcmp(message, kRenderWorkMessage) == 0;
            const int32_t fits = work ? size_within_render_work(scene, size)
                                      : largest_size_within_budgets(scene, size);
            append_field(&a, "fits", static_cast<uint64_t>(fits));
            append_field(&a, "estimated", work ? 1 : 0);
        }
        a += "}";
        return a.c_str();
    }
    a = "{\"ok\":true";
    append_field(&a, "data", reinterpret_cast<uintptr_t>(session.image.data));
    append_field(&a, "bytes", session.image.size);
    a += "}";
    return a.c_str();
}

EMSCRIPTEN_KEEPALIVE void zp_release_image() {
    mem_free(session.image.data);
    session.image = RenderedImage{};
}

} // extern "C"

// Test helpers: compile a source through the driver and look at the outcome.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/frame/frame.h"

namespace zek::test {

// A zeroed context that reports arena failures into itself, as during a
// compile, with an optional profile family and source.
struct ScratchContext {
    CompileContext* c;
    explicit ScratchContext(ProfileFamily family = FAMILY_ART, const std::string* source = nullptr)
        : c(static_cast<CompileContext*>(std::calloc(1, sizeof(CompileContext)))) {
        // Points back at this same block, as current_list does below, so the context must stay at
        // the address calloc gave it.
        c->report_to = c;
        c->diag.trail = "";
        c->profile = profile_table[family];
        // Read from the profile just stored, so the profile has to be set first.
        c->expression_limit = c->profile.expression_budget;
        c->revision = 4503;
        c->current_list = &c->roots;
        if (source != nullptr) {
            // Borrowed, not copied: the caller's string must outlive this object and stay
            // unmodified.
            c->source = source->data();
            c->source_length = source->size();
        }
    }
    ~ScratchContext() {
        // What the context holds goes first, while its fields can still be read; the block itself
        // goes after.
        release_context(c);
        std::free(c);
    }
    // A copy would hold the same pointer, and both destructors would free it.
    ScratchContext(const ScratchContext&) = delete;
    ScratchContext& operator=(const ScratchContext&) = delete;
};

// Inputs of one test compile. The pointers are borrowed, so what they refer to must live until the
// compile returns.
struct CompileOptions {
    const char* profile = "art-r45-f1";
    int32_t revision = 4503;
    uint32_t seed = 0;
    uint8_t file_mode = 0;
    std::vector<HostEntry> hosts;
    const double* theme = nullptr;
    const uint8_t* theme_supplied = nullptr;
    bool describe = false;
};

// Owns a context for one compile; releases it on destruction.
struct Compiled {
    CompileContext* context = nullptr;
    // Stays -1 until compile_into stores the compiler's result; 0 means success.
    int result = -1;
    const char* description = nullptr;

    Compiled() : context(static_cast<CompileContext*>(std::calloc(1, sizeof(CompileContext)))) {}
    ~Compiled() {
        release_context(context);
        std::free(context);
    }
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;

    const Diagnostic& diag() const { return context->diag; }
    std::string message() const { return context->diag.message; }
};

// The request only points into `source` and `o`, so both must outlive its use. A defaulted `o` may
// die early without harm, since it has no hosts and its profile name is a literal.
inline CompileRequest request_for(const std::string& source, const CompileOptions& o = {}) {
    CompileRequest request;
    request.source = source.data();
    request.length = source.size();
    request.hosts = o.hosts.empty() ? nullptr : o.hosts.data();
    request.host_count = o.hosts.size();
    request.host_seed = o.seed;
    request.profile_name = o.profile;
    request.file_mode = o.file_mode;
    request.theme_colours = o.theme;
    request.theme_supplied = o.theme_supplied;
    request.revision = o.revision;
    return request;
}

inline void compile_into(Compiled& c, const std::string& source, const CompileOptions& o = {}) {
    CompileRequest request = request_for(source, o);
    // The request then holds the address of a member of `c`, which compile_document can fill in.
    if (o.describe) request.description_out = &c.description;
    c.result = compile_document(c.context, request);
}

// The description of a source that must compile.
inline std::string describe(const std::string& source, CompileOptions o = {}) {
    Compiled c;
    o.describe = true;
    compile_into(c, source, o);
    // A failed compile comes back as text too, so a comparison in a test shows the compiler's
    // message.
    if (c.result != 0) return "error: " + c.message();
    // The conversion to std::string copies the text before `c` is destroyed and its context
    // released.
    return c.description;
}

} // namespace zek::test

// The compile driver: validates the compile inputs, runs the stages in their
// fixed order and turns a failure anywhere below it into a result code.
// Decimals are read and written with std::from_chars and std::to_chars, which
// always use ".", so the caller's locale never matters and is never touched.
#include "compiler/frame/frame.h"

#include <cfenv>
#include <cstring>

#include "compiler/expansion/expansion.h"
#include "compiler/numbers/digits.h"
#include "scene/describe.h"
#include "support/memory.h"

namespace zek {

// ===========================================================================
// Floating-point environment
// ===========================================================================

bool check_fp_environment() {
    // The mode is asked for first because rounding upward would also take 1 - 2^-54 to 1 and so
    // pass the product test below.
    if (std::fegetround() != FE_TONEAREST) return false;
    // (1 + 2^-27)(1 - 2^-27) = 1 - 2^-54 lies halfway between two doubles, so
    // adding -1 gives exactly 0 only under binary64 ties-to-even rounding of
    // the product.  Extended precision, a fused multiply-add or another
    // rounding mode leave a non-zero sum.  The volatile loads keep the
    // optimiser from folding the expression at compile time.
    volatile double left = 1.0 + 0x1p-27;
    volatile double right = 1.0 - 0x1p-27;
    double x = left;
    double y = right;
    // The neighbours of the exact product are 1 - 2^-53 and 1; the tie goes to 1, whose last bit
    // is even, and the sum is 0. A fused multiply-add skips that rounding and gives -2^-54.
    volatile double sum = x * y + -1.0;
    return sum == 0.0;
}

// ===========================================================================
// Host literals
// ===========================================================================

namespace {

// Tests the half-open range [from, to). An empty range counts as all digits, so callers check the
// length first.
bool all_digits(Text t, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (!is_digit_char(t.units[i])) return false;
    return true;
}

// A new thread starts with the shortcuts on, whatever another thread has chosen.
thread_local bool compile_shortcuts_on = true;

} // namespace

void set_compile_shortcuts(bool on) { compile_shortcuts_on = on; }
bool compile_shortcuts() { return compile_shortcuts_on; }

// Accepts a value as soon as one of the forms below fits it whole; there is no trimming, so a
// stray space makes these length and digit tests fail.
bool is_permitted_host_literal(Text v) {
    size_t n = v.count;
    if (n == 0) return false;
    if (n == 1 && v.units[0] == '=') return true;
    if (n <= 6 && all_digits(v, 0, n)) return true;
    if (is_unsigned_decimal(v.units, v.count)) return true;
    if (n == 3 && v.units[0] == '.' && all_digits(v, 1, 3)) return true;
    // Two or four digits after the mark: "?12" and "?1234" pass, while "?123" has length 4 and
    // falls through to rejection.
    if ((n == 3 || n == 5) && v.units[0] == '?' && all_digits(v, 1, n)) return true;
    // The lengths include the "#", so 3, 4, 6 or 8 hex digits are allowed: "#123" passes and
    // "#12345" does not.
    if ((n == 4 || n == 5 || n == 7 || n == 9) && v.units[0] == '#') {
        for (size_t i = 1; i < n; ++i)
            if (!is_hex_digit(v.units[i])) return false;
        return true;
    }
    return false;
}

// ===========================================================================
// Driver
// ===========================================================================

namespace {

struct Profile {
    const char* name;
    uint8_t tree;
    uint8_t f1;
};
// The plain names "icon" and "art" are absent on purpose of the lookup: select_profile accepts
// them directly and both flags keep the zero from the context reset.
const Profile kTieredProfiles[] = {
    {"icon-r45-f1", 1, 1},
    {"art-r45-f1", 1, 1},
    {"icon-r45", 1, 0},
    {"art-r45", 1, 0},
};

// Sets the flags and returns the family for a profile name; fails otherwise.
ProfileFamily select_profile(CompileContext* context, const char* name) {
    if (name == nullptr)
        compile_fail(context, "9", CLASS_MALFORMED, LAYER_STRUCTURE, "profile", 0, 0,
                     "null profile");
    // A name not found in the table stands as its own family, so "icon" still matches below but
    // "icon-x" reaches the failure. A listed name such as "art-r45" is reduced to "art".
    const char* family = name;
    for (const Profile& p : kTieredProfiles) {
        if (std::strcmp(name, p.name) == 0) {
            context->tree = p.tree;
            context->f1 = p.f1;
            family = std::strncmp(name, "icon", 4) == 0 ? "icon" : "art";
            break;
        }
    }
    if (std::strcmp(family, "icon") == 0) return FAMILY_ICON;
    if (std::strcmp(family, "art") == 0) return FAMILY_ART;
    compile_fail(context, "9", CLASS_MALFORMED, LAYER_STRUCTURE, "profile", 0, 0,
                 "unknown profile");
}

// Carries the fields shared by all host map failures. It cannot pass its variable arguments on to
// compile_fail, so it records through the va_list form, ends the list and throws.
[[noreturn]] __attribute__((format(printf, 2, 3))) void fail_host(CompileContext* context,
                                                                  const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    record_diagnostic_v(context, "7.3", CLASS_MALFORMED, LAYER_STRUCTURE, "host", 0, 0, format,
                        arguments);
    va_end(arguments);
    throw CompileUnwind{};
}

void read_host_map(CompileContext* context, const HostEntry* hosts, uint64_t count) {
    // A null array is fine with a count of 0, since the loop then reads nothing.
    if (hosts == nullptr && count != 0) fail_host(context, "null host array with nonzero count");
    for (uint64_t i = 0; i < count; ++i) {
        const HostEntry& entry = hosts[i];
        if (entry.name == nullptr || entry.value == nullptr)
            fail_host(context, "null host name or value");
        if (std::strlen(entry.name) != 1 || !is_lower(static_cast<unsigned char>(entry.name[0])))
            fail_host(context, "host variable name must be one lowercase letter");
        int letter = entry.name[0];
        // The letter check above keeps this in 0..25: 'a' gives slot 0 and 'c' gives slot 2.
        size_t slot = static_cast<size_t>(letter - 'a');
        // Relies on the flags being zeroed at the start of the compile; the first entry for a
        // letter sets its flag, and a second one is refused rather than replacing the value.
        if (context->host_supplied[slot])
            fail_host(context, "host value $%c is supplied twice", letter);
        size_t length = std::strlen(entry.value);
        // Checked before widening, so an overlong value is never converted.
        if (length >= 65) fail_host(context, "host value $%c is longer than 64 characters", letter);
        Text value = widen(context, entry.value, length);
        if (!is_permitted_host_literal(value))
            fail_host(context, "host value $%c is not a permitted literal", letter);
        context->host_values[slot] = value;
        context->host_supplied[slot] = 1;
    }
}

void read_theme(CompileContext* context, const double* colours, const uint8_t* supplied) {
    for (size_t k = 0; k < 26; ++k) {
        // Any byte other than 1 leaves the slot unsupplied, and its colours are not even checked.
        if (supplied[k] != 1) continue;
        for (size_t c = 0; c < 4; ++c) {
            // Slots are packed four components each, so slot 2, the letter 'C', reads elements 8
            // to 11.
            double v = colours[k * 4 + c];
            if (!(v >= 0.0 && v <= 1.0)) // a NaN fails too
                compile_fail(context, "5.3", CLASS_MALFORMED, LAYER_STYLE, "theme", 0, 0,
                             "theme colour must be a straight RGBA with components in [0,1]");
            context->theme[k][c] = v;
        }
        // Set only after all four components have passed.
        context->theme_supplied[k] = 1;
    }
}

// The scene description, copied into the arena.  The sink's buffer is freed
// on every path, unwinding included.
const char* write_description(CompileContext* context) {
    struct Guard {
        ByteSink sink;
        ~Guard() { sink_release(sink); }
    } guard;
    // A false result is reported as running out of memory. The throw destroys `guard`, which
    // releases the sink.
    if (!describe_scene(scene_view(context), guard.sink)) fail_out_of_memory(context);
    const size_t length = guard.sink.length;
    char* text = static_cast<char*>(arena_alloc(context, length + 1));
    // An empty sink may have no buffer, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (length > 0) std::memcpy(text, guard.sink.data, length);
    text[length] = '\0';
    return text;
}

void compile_stages(CompileContext* context, const CompileRequest& request) {
    const int32_t revision = request.revision;
    const uint64_t length = request.length;
    const uint8_t file_mode = request.file_mode;
    const char* source = request.source;
    if (revision != 4502 && revision != 4503)
        compile_fail(context, "45c.4", CLASS_MALFORMED, LAYER_STRUCTURE, "revision", 0, 0,
                     "unknown grammar revision %d", revision);
    context->revision = revision;
    if (!check_fp_environment())
        compile_fail(context, "8", CLASS_OUT_OF_RANGE, LAYER_STRUCTURE, "numeric", 0, 0,
                     "unsupported floating-point environment (binary64 nearest-even, no "
                     "contraction required)");
    ProfileFamily family = select_profile(context, request.profile_name);
    // This points into the context itself, so the context must not be moved or copied while
    // compiling.
    context->current_list = &context->roots;
    // The profile must be loaded before the size check and the lexer, which come after it; a
    // zeroed record would give a source limit of 0.
    context->profile = profile_table[family];
    context->expression_limit = context->profile.expression_budget;
    // The limit is inclusive, and the comparison uses the full 64-bit length before it is narrowed
    // to size_t below.
    if (length > context->profile.source_limit)
        compile_fail(context, "9", CLASS_OUT_OF_RANGE, LAYER_SOURCE, "budget", 0, 0,
                     "source exceeds the profile's size limit");
    if (source == nullptr) {
        if (length != 0)
            compile_fail(context, "2", CLASS_MALFORMED, LAYER_SOURCE, "source", 0, 0,
                         "null source with nonzero length");
        source = "";
    }
    context->source = source;
    context->source_length = static_cast<size_t>(length);
    context->file_mode = file_mode;
    context->host_seed = file_mode ? 0 : request.host_seed;
    if (file_mode) {
        if (request.host_count != 0 || request.host_seed != 0)
            compile_fail(context, "2", CLASS_MALFORMED, LAYER_SOURCE, "header", 0, 0,
                         "file compilation requires an empty host map and host seed 0");
    } else {
        read_host_map(context, request.hosts, request.host_count);
    }
    // Both arrays are needed; if either is null the theme is left unsupplied without an error.
    if (request.theme_colours != nullptr && request.theme_supplied != nullptr)
        read_theme(context, request.theme_colours, request.theme_supplied);

    TokenList tokens = lex(context, source, context->source_length, file_mode != 0);
    const Token* first = tokens.items;
    size_t count = tokens.count;
    // A leading "V3" token is optional and is dropped here, so the definition pass does not see
    // it. Only the first token is tested.
    if (count > 0 && text_equals(token_text(first[0]), "V3")) {
        ++first;
        --count;
    }
    // Definitions are collected from the whole token list before anything runs; what this returns
    // is what run_document executes.
    TokenList main_tokens = collect_definitions(context, first, count);
    run_document(context, main_tokens);
    // A dry run has not stored its items, so there is no full scene to describe; compile_document
    // repeats it and the description is written then.
    if (request.description_out != nullptr && !context->dry_emission)
        *request.description_out = write_description(context);
}

} // namespace

CompileResult compile_document(CompileContext* context, const CompileRequest& request) {
    // Cleared before the first attempt, so a rejected compile leaves null here.
    if (request.description_out != nullptr) *request.description_out = nullptr;
    for (uint8_t forbid_dry = 0;; forbid_dry = 1) {
        // This forgets pointers without freeing them. A context that still holds an earlier
        // compile must go through release_context first, or its arena and trail leak.
        std::memset(context, 0, sizeof *context);
        context->report_to = context;
        context->diag.trail = "";
        context->dry_forbidden = forbid_dry;
        try {
            compile_stages(context, request);
        } catch (const CompileUnwind&) {
            // Nothing is released on failure: the Diagnostic and its trail stay readable until the
            // caller releases the context.
            return context->diag.resource_failure ? COMPILE_OUT_OF_MEMORY : COMPILE_REJECTED;
        }
        if (!context->dry_emission) return COMPILE_OK;
        // It ran dry expecting to pass the item budget and finished within
        // it after all: compile again, keeping everything.
        release_context(context);
    }
}

// Ends the life of everything in the arena, including a description handed to the caller. The
// trail is freed separately and reset to an empty string, so the Diagnostic keeps no dangling
// pointer to it.
void release_context(CompileContext* context) {
    mem_free(context->diag.trail_buffer);
    context->diag.trail_buffer = nullptr;
    context->diag.trail = "";
    arena_release(context);
}

} // namespace zek

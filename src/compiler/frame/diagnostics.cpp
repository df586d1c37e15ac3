// compile_fail: fills the context's Diagnostic, including the via-lines of the
// paste trail, and unwinds to the driver.  It cannot fail: the message is cut
// to 255 characters and a trail that cannot be allocated is simply empty.
#include "compiler/frame/frame.h"

#include <cstdio>
#include <cstring>

#include "support/memory.h"

namespace zek {

// Records in the context's Diagnostic why a compile failed, then leaves by exception. compile_fail
// formats through record_diagnostic_v, which also rebuilds the trail text from the expansion steps
// the context holds at that moment; a variadic caller such as fail_host uses record_diagnostic_v
// itself and throws afterwards. The trail text is on the C heap, not in the arena, so it is freed
// when a new one is built and in release_context.
const char* const diag_class_names[4] = {"malformed", "out of range", "unsupported tier",
                                         "reserved"};

int format_bounded(char* buffer, size_t capacity, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int n = std::vsnprintf(buffer, capacity, format, arguments);
    va_end(arguments);
    return n < 0 ? -1 : n;
}

namespace {

// A via-line is at most 85 characters; 112 bytes per step leaves room for the
// widest spans, and the 100-byte guard stops before a line could be cut.
constexpr size_t kTrailBytesPerStep = 112;
constexpr size_t kTrailLineGuard = 100;

void write_trail(CompileContext* context) {
    Diagnostic& d = context->diag;
    // Dropping the old trail first means the early returns below leave `trail` as a valid empty
    // string, not a pointer into freed memory.
    if (d.trail_buffer != nullptr) mem_free(d.trail_buffer);
    d.trail_buffer = nullptr;
    d.trail = "";
    size_t n = context->trail_count;
    if (n == 0) return;
    if (n > (SIZE_MAX - 1) / kTrailBytesPerStep) return;
    size_t capacity = n * kTrailBytesPerStep;
    char* buffer = static_cast<char*>(mem_alloc(capacity + 1));
    if (buffer == nullptr) return;
    buffer[0] = '\0';
    size_t used = 0;
    // A step brings 112 bytes and a line needs at most 85, so `used` stays within `capacity` and
    // the subtraction cannot wrap: before the last of 3 steps at most 170 of 336 bytes are used.
    for (size_t i = 0; i < n && capacity - used >= kTrailLineGuard; ++i) {
        const ExpansionStep& step = context->trail_steps[i];
        int written;
        if (step.pasted_by != 0) {
            written = format_bounded(buffer + used, capacity + 1 - used,
                                     "\n  via $%c defined at %ld..%ld, pasted by $%c",
                                     step.fragment, static_cast<long>(step.defined_start),
                                     static_cast<long>(step.defined_end), step.pasted_by);
        } else {
            // The 85 characters are 41 fixed ones, counting the newline and the letter, plus four
            // positions of up to 11 each, as in -2147483648.
            written = format_bounded(buffer + used, capacity + 1 - used,
                                     "\n  via $%c defined at %ld..%ld, referenced at %ld..%ld",
                                     step.fragment, static_cast<long>(step.defined_start),
                                     static_cast<long>(step.defined_end),
                                     static_cast<long>(context->referenced_start),
                                     static_cast<long>(context->referenced_end));
        }
        if (written < 0) break;
        used += static_cast<size_t>(written);
    }
    d.trail_buffer = buffer;
    d.trail = buffer;
}

} // namespace

void record_diagnostic_v(CompileContext* context, const char* section, int32_t diag_class,
                         int32_t layer, const char* category, int32_t span_start,
                         int32_t span_end, const char* format, va_list arguments) {
    Diagnostic& d = context->diag;
    if (std::vsnprintf(d.message, sizeof d.message, format, arguments) < 0) d.message[0] = '\0';
    // The section and category pointers are kept without copying, so callers must pass strings
    // that outlive the Diagnostic, such as literals. `resource_failure` is not touched, so a value
    // set beforehand survives.
    d.section = section;
    d.diag_class = diag_class;
    d.layer = layer;
    d.category = category;
    d.span_start = span_start;
    d.span_end = span_end;
    write_trail(context);
}

void compile_fail(CompileContext* context, const char* section, int32_t diag_class,
                  int32_t layer, const char* category, int32_t span_start, int32_t span_end,
                  const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    record_diagnostic_v(context, section, diag_class, layer, category, span_start, span_end,
                        format, arguments);
    va_end(arguments);
    throw CompileUnwind{};
}

void fail_out_of_memory(CompileContext* context) {
    // Must be set before compile_fail, which does not return; compile_document reads it to choose
    // COMPILE_OUT_OF_MEMORY over COMPILE_REJECTED.
    context->diag.resource_failure = 1;
    compile_fail(context, "9", CLASS_OUT_OF_RANGE, LAYER_SOURCE, "memory", 0, 0, "out of memory");
}

} // namespace zek

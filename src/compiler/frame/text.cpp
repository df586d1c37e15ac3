// Helpers over 16-bit unit strings.  Slices are views; copies live in the arena.
#include "compiler/frame/frame.h"

#include <cstring>

namespace zek {

namespace {

// Room for n units plus a terminating 0 unit.
Unit* new_units(CompileContext* context, size_t n) {
    // Here n + 1 would wrap to 0 and yield a tiny block. Asking for SIZE_MAX elements of two bytes
    // hands the allocator a size that cannot be represented.
    if (n == SIZE_MAX) return static_cast<Unit*>(arena_alloc_array(context, SIZE_MAX, 2));
    return arena_new_array<Unit>(context, n + 1);
}

} // namespace

Text widen(CompileContext* context, const char* bytes, size_t n) {
    Unit* units = new_units(context, n);
    // The cast prevents sign extension: byte 0xC3 becomes 195 on every platform.
    for (size_t i = 0; i < n; ++i) units[i] = static_cast<unsigned char>(bytes[i]);
    return Text{units, n};
}

// Out-of-range bounds are clamped, `to` first: on five units, slice(7, 9) gives an empty view at
// the end. The result shares storage with `text`.
Text slice(Text text, size_t from, size_t to) {
    if (to > text.count) to = text.count;
    if (from > to) from = to;
    return Text{text.units + from, to - from};
}

Text concat(CompileContext* context, Text a, Text b) {
    size_t n = a.count + b.count;
    if (n < a.count) n = SIZE_MAX; // the overflow is reported by new_units
    Unit* units = new_units(context, n);
    // Empty inputs skip memcpy, which must not be given a null pointer even for zero bytes.
    if (a.count) std::memcpy(units, a.units, a.count * sizeof(Unit));
    if (b.count) std::memcpy(units + a.count, b.units, b.count * sizeof(Unit));
    return Text{units, n};
}

bool text_equals(Text text, const char* bytes) {
    size_t n = std::strlen(bytes);
    if (n != text.count) return false;
    for (size_t i = 0; i < n; ++i)
        if (text.units[i] != static_cast<unsigned char>(bytes[i])) return false;
    return true;
}

bool text_starts_with(Text text, const char* bytes) {
    size_t n = std::strlen(bytes);
    if (n > text.count) return false;
    for (size_t i = 0; i < n; ++i)
        if (text.units[i] != static_cast<unsigned char>(bytes[i])) return false;
    return true;
}

// `open` must index an opener, so that depth is 1 before any closer is met. For "(a(b)c)" and open
// 0 the result is 6; t.count means no match.
size_t matching_close(Text t, size_t open, Unit opener, Unit closer) {
    size_t depth = 0;
    for (size_t i = open; i < t.count; ++i) {
        if (t.units[i] == opener) ++depth;
        else if (t.units[i] == closer && --depth == 0) return i;
    }
    return t.count;
}

// One byte is written per unit, with '?' for non-ASCII, so positions in the result match those in
// `text`.
char* to_bytes(CompileContext* context, Text text) {
    size_t n = text.count == SIZE_MAX ? SIZE_MAX : text.count + 1;
    char* bytes = static_cast<char*>(arena_alloc(context, n));
    for (size_t i = 0; i < text.count; ++i)
        bytes[i] = text.units[i] < 128 ? static_cast<char>(text.units[i]) : '?';
    bytes[text.count] = '\0';
    return bytes;
}

} // namespace zek

// The scene description: the compiled scene as compact JSON, every number
// written so that it reads back to the same binary64 value.
#pragma once

#include <cstddef>

namespace zek {

struct CompileContext;

// Writes the description of the context's scene; the text lives in the arena.
// Fails the compile (out of memory) only when the text cannot be allocated.
const char* write_scene_description(CompileContext* context);

// The shortest of 15..17 significant digits that reads back exactly, laid out
// by the decimal rules of ECMAScript's number-to-string.  Returns the length
// written (the buffer is always NUL-terminated; 32 bytes are always enough).
size_t format_number(double value, char* buffer, size_t capacity);

} // namespace zek

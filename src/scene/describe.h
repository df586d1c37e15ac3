// The scene description: a compiled scene as compact JSON, every number
// written so that it reads back to the same binary64 value.
#pragma once

#include <cstddef>

#include "scene/scene.h"
#include "support/byte_sink.h"

namespace zek {

// Appends the description of `scene` to `sink`; false when the sink could
// not hold it (an allocation failed).
bool describe_scene(const SceneView& scene, ByteSink& sink);

// The shortest of 15..17 significant digits that reads back exactly, laid out
// by the decimal rules of ECMAScript's number-to-string.  Returns the length
// written (the buffer is always NUL-terminated; 32 bytes are always enough).
size_t format_number(double value, char* buffer, size_t capacity);

} // namespace zek

// Shared pieces of the exported functions.
#pragma once

#include <cstddef>

#include "compiler/frame/frame.h"
#include "render/render.h"
#include "zek_full_renderer.h"

// The prepared scene behind the opaque handle: a private copy of the source
// (NUL-terminated, stored right after the record) and the compile context
// whose arena holds the compiled scene.
struct zek_scene {
    char* source;
    size_t length;
    zek::CompileContext context;
};

namespace zek {

// Largest source the exported functions accept.
constexpr size_t kMaxSourceBytes = 262144;
constexpr uint32_t kMinImageSize = 8;
constexpr uint32_t kMaxImageSize = 1024;

// The C interface's result for an outcome of the layers below.
int32_t api_result(CompileResult result);
int32_t api_result(RenderResult result);

// Message protocol: cleared on entry, then the (possibly truncated) text.
inline void message_begin(char* message, size_t capacity) {
    if (message != nullptr && capacity != 0) message[0] = '\0';
}
void message_write(char* message, size_t capacity, const char* text);

// The profile names the exported functions compile with, indexed by profile.
extern const char* const export_profile_names[2];

// Test hook: when set, called while a scene is being built, so tests can make
// that phase throw and check that nothing escapes the C interface.
extern thread_local void (*scene_build_hook)();

// Processor-specific choices made once per process; they never change results.
void library_init_once();

} // namespace zek

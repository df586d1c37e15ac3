// Fuzz target: arbitrary source bytes through the whole C interface.  The
// first byte picks the profile, the grammar revision and the size (8 to 256
// pixels); the rest is the source.  Every output kind is rendered twice,
// with the fast paths and with the straightforward ones, and the two must
// agree to the byte, the result code and the message.  The source is also
// compiled without the compiler's shortcuts (shared parses, running dry
// towards the item budget): the result, the message and the scene's
// description must not change.  scene_mutator.cpp
// keeps most mutated sources well formed, so that they reach the renderer;
// run_fuzz.py gives each input a time limit, so a slow source is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/api.h"
#include "compiler/frame/frame.h"
#include "effects/effects.h"
#include "render/render.h"
#include "scene/describe.h"
#include "support/byte_sink.h"
#include "zek_full_renderer.h"

namespace {

struct Render {
    int32_t result;
    char message[256];
    uint8_t* data;
    size_t size;
};

// The fast render takes the stripes at every size: a small canvas would
// otherwise be drawn whole, which is the straightforward path itself.  At
// odd sizes it blurs colour surfaces in the narrowest strips, so that small
// canvases cross many strip edges.
Render render(const zek_scene* scene, uint32_t size, int kind, bool fast) {
    zek::set_fast_paths(fast);
    zek::set_whole_surface_side(fast ? 0 : zek::kWholeSurfaceSide);
    zek::set_pixel_strip_floor(fast && size % 2 == 1 ? 4 : 0);
    Render r{};
    if (kind == 2) {
        zek_float_image image{};
        r.result = zek_scene_pre32(scene, size, &image, r.message, sizeof r.message);
        r.size = image.size;
        r.data = static_cast<uint8_t*>(std::malloc(r.size + 1));
        if (r.size > 0) std::memcpy(r.data, image.data, r.size);
        zek_float_image_free(&image);
    } else {
        zek_image image{};
        r.result = kind == 0 ? zek_scene_rgba8(scene, size, &image, r.message, sizeof r.message)
                             : zek_scene_png(scene, size, &image, r.message, sizeof r.message);
        r.size = image.size;
        r.data = static_cast<uint8_t*>(std::malloc(r.size + 1));
        if (r.size > 0) std::memcpy(r.data, image.data, r.size);
        zek_image_free(&image);
    }
    zek::set_fast_paths(true);
    zek::set_whole_surface_side(zek::kWholeSurfaceSide);
    zek::set_pixel_strip_floor(0);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint8_t control = data[0];
    const char* source = reinterpret_cast<const char*>(data + 1);
    size_t length = size - 1;
    uint32_t profile = control & 1;
    int32_t revision = (control & 2) ? 4502 : 4503;
    // Sizes in steps of about 4 from 8 to 256: odd and even, small enough
    // for rounding at the edges to matter and large enough for blur kernels,
    // stripes and slow scenes to show.
    uint32_t image = 8 + ((control >> 2) & 63u) * 248u / 63u;
    zek_scene* scene = nullptr;
    char message[256];
    const int32_t created = zek_scene_create_revision(source, length, profile, revision, &scene,
                                                      message, sizeof message);
    zek_scene* long_way = nullptr;
    char long_message[256];
    zek::set_compile_shortcuts(false);
    const int32_t long_created = zek_scene_create_revision(source, length, profile, revision,
                                                           &long_way, long_message,
                                                           sizeof long_message);
    zek::set_compile_shortcuts(true);
    if (created != long_created || std::strcmp(message, long_message) != 0)
        std::abort(); // the compiler's shortcuts changed a compile
    if (created != 0) return 0;
    {
        zek::ByteSink a{}, b{};
        const bool described = zek::describe_scene(zek::scene_view(&scene->context), a);
        if (described != zek::describe_scene(zek::scene_view(&long_way->context), b) ||
            a.length != b.length || (a.length > 0 && std::memcmp(a.data, b.data, a.length) != 0))
            std::abort(); // the compiler's shortcuts changed a scene
        zek::sink_release(a);
        zek::sink_release(b);
    }
    zek_scene_destroy(&long_way);
    for (int kind = 0; kind < 3; ++kind) {
        Render fast = render(scene, image, kind, true);
        Render slow = render(scene, image, kind, false);
        if (fast.result != slow.result || std::strcmp(fast.message, slow.message) != 0 ||
            fast.size != slow.size || std::memcmp(fast.data, slow.data, fast.size) != 0)
            std::abort(); // the fast paths changed an output
        std::free(fast.data);
        std::free(slow.data);
    }
    zek_scene_destroy(&scene);
    return 0;
}

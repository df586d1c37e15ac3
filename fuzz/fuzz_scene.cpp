// Fuzz target: arbitrary source bytes through the whole C interface.  The
// first byte picks the profile, the size and the grammar revision; the rest
// is the source.  Every output kind is rendered and released.
#include <cstddef>
#include <cstdint>

#include "zek_full_renderer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint8_t control = data[0];
    const char* source = reinterpret_cast<const char*>(data + 1);
    size_t length = size - 1;
    uint32_t profile = control & 1;
    int32_t revision = (control & 2) ? 4502 : 4503;
    // Small images keep each run fast; sizes still vary to reach banding
    // and rounding differences.
    uint32_t image = 8 + ((control >> 2) & 31);
    zek_scene* scene = nullptr;
    char message[256];
    if (zek_scene_create_revision(source, length, profile, revision, &scene, message,
                                  sizeof message) != 0)
        return 0;
    zek_image rgba{};
    if (zek_scene_rgba8(scene, image, &rgba, message, sizeof message) == 0) zek_image_free(&rgba);
    zek_image png{};
    if (zek_scene_png(scene, image, &png, message, sizeof message) == 0) zek_image_free(&png);
    zek_float_image pre{};
    if (zek_scene_pre32(scene, image, &pre, message, sizeof message) == 0)
        zek_float_image_free(&pre);
    zek_scene_destroy(&scene);
    return 0;
}

// Rendering exports: scene renders to RGBA8, PNG and float32, the one-shot
// compile-and-render functions, and the image release functions.  Every
// intermediate buffer is freed on every path; a failed call leaves its
// output record all-zero.
#include <cstring>

#include "api/api.h"
#include "encode/png/png.h"
#include "raster/raster.h"
#include "support/memory.h"

namespace zek {

namespace {

const char kImageNotEmpty[] = "release image before reuse; output must be empty";
const char kFloatNotEmpty[] = "float output must be empty";
const char kBadSceneOrSize[] = "invalid scene or size (8..1024)";

enum class Kind { rgba8, png };

// Maps a raster failure to the export's result code and message.
int32_t raster_failure(const RasterStatus& status, char* message, size_t message_size) {
    message_write(message, message_size, status.message[0] ? status.message : "raster failed");
    return status.code == RASTER_NO_MEMORY ? 3 : 5;
}

// Prepares the message buffer and claims the caller's output record, which
// must be empty; it is zeroed so that every failure leaves it all-zero.
template <typename Image>
bool claim_output(Image* out, char* message, size_t message_size, const char* complaint) {
    message_begin(message, message_size);
    if (out == nullptr || out->data != nullptr) {
        message_write(message, message_size, complaint);
        return false;
    }
    std::memset(out, 0, sizeof *out);
    return true;
}

bool common_scene_checks(const zek_scene* scene, uint32_t size, char* message,
                         size_t message_size, int32_t* result) {
    if (scene == nullptr || size < kMinImageSize || size > kMaxImageSize) {
        message_write(message, message_size, kBadSceneOrSize);
        *result = 1;
        return false;
    }
    if (!check_fp_environment()) {
        message_write(message, message_size, "unsupported floating-point environment");
        *result = 2;
        return false;
    }
    return true;
}

int32_t scene_to_image(const zek_scene* scene, uint32_t size, zek_image* out, char* message,
                       size_t message_size, Kind kind) {
    if (!claim_output(out, message, message_size, kImageNotEmpty)) return 1;
    int32_t result = 0;
    if (!common_scene_checks(scene, size, message, message_size, &result)) return result;
    SceneView view = scene_view(&scene->context);
    RasterStatus status{};
    uint8_t* pixels = nullptr;
    if (raster_rgba8(&view, static_cast<int32_t>(size), &pixels, &status) != RASTER_OK) {
        mem_free(pixels);
        return raster_failure(status, message, message_size);
    }
    uint64_t rgba_bytes = uint64_t{size} * size * 4;
    if (kind == Kind::rgba8) {
        *out = zek_image{pixels, rgba_bytes, size, size};
        return 0;
    }
    uint8_t* png = nullptr;
    size_t png_size = 0;
    int encoded = encode_png(pixels, size, size, 1, &png, &png_size);
    mem_free(pixels);
    if (encoded != 0) {
        mem_free(png);
        message_write(message, message_size, "PNG encoding failed");
        return 3;
    }
    *out = zek_image{png, png_size, size, size};
    return 0;
}

int32_t render_once(const char* source, size_t length, uint32_t size, uint32_t profile,
                    zek_image* out, char* message, size_t message_size, Kind kind) {
    if (!claim_output(out, message, message_size, kImageNotEmpty)) return 1;
    if (source == nullptr || profile >= 2) {
        message_write(message, message_size, "invalid source pointer or profile");
        return 1;
    }
    if (size < kMinImageSize || size > kMaxImageSize) {
        message_write(message, message_size, "size must be 8..1024");
        return 2;
    }
    if (length < 1 || length > kMaxSourceBytes) {
        message_write(message, message_size, "source must be 1..262144 bytes");
        return 2;
    }
    zek_scene* scene = nullptr;
    int32_t result = zek_scene_create_revision(source, length, profile, kDefaultRevision, &scene,
                                               message, message_size);
    if (result == 0) result = scene_to_image(scene, size, out, message, message_size, kind);
    zek_scene_destroy(&scene);
    return result == 1 || result == 5 ? 2 : result;
}

} // namespace
} // namespace zek

using namespace zek;

extern "C" {

ZEK_API int32_t zek_scene_rgba8(const zek_scene* scene, uint32_t size, zek_image* out,
                                char* message, size_t message_size) {
    return scene_to_image(scene, size, out, message, message_size, Kind::rgba8);
}

ZEK_API int32_t zek_scene_png(const zek_scene* scene, uint32_t size, zek_image* out,
                              char* message, size_t message_size) {
    return scene_to_image(scene, size, out, message, message_size, Kind::png);
}

ZEK_API int32_t zek_scene_pre32(const zek_scene* scene, uint32_t size, zek_float_image* out,
                                char* message, size_t message_size) {
    if (!claim_output(out, message, message_size, kFloatNotEmpty)) return 1;
    int32_t result = 0;
    if (!common_scene_checks(scene, size, message, message_size, &result)) return result;
    SceneView view = scene_view(&scene->context);
    RasterStatus status{};
    FramebufferOut framebuffer{};
    if (raster_framebuffer(&view, static_cast<int32_t>(size), &framebuffer, &status) !=
        RASTER_OK) {
        mem_free(framebuffer.pixels);
        return raster_failure(status, message, message_size);
    }
    size_t count = size_t{size} * size * 4;
    auto* floats = static_cast<float*>(mem_alloc(count * sizeof(float)));
    if (floats == nullptr) {
        mem_free(framebuffer.pixels);
        message_write(message, message_size, "float output allocation failed");
        return 3;
    }
    for (size_t i = 0; i < count; ++i) floats[i] = static_cast<float>(framebuffer.pixels[i]);
    mem_free(framebuffer.pixels);
    out->data = floats;
    out->size = uint64_t{size} * size * 16;
    out->stride = uint64_t{size} * 16;
    out->width = size;
    out->height = size;
    out->format = 1;
    return 0;
}

ZEK_API int32_t zek_render_rgba8(const char* source, size_t length, uint32_t size,
                                 uint32_t profile, zek_image* out, char* message,
                                 size_t message_size) {
    return render_once(source, length, size, profile, out, message, message_size, Kind::rgba8);
}

ZEK_API int32_t zek_render_png(const char* source, size_t length, uint32_t size, uint32_t profile,
                               zek_image* out, char* message, size_t message_size) {
    return render_once(source, length, size, profile, out, message, message_size, Kind::png);
}

ZEK_API void zek_image_free(zek_image* image) {
    if (image == nullptr) return;
    mem_free(image->data);
    std::memset(image, 0, sizeof *image);
}

ZEK_API void zek_float_image_free(zek_float_image* image) {
    if (image == nullptr) return;
    mem_free(image->data);
    std::memset(image, 0, sizeof *image);
}

} // extern "C"

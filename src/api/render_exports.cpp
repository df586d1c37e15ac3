// Rendering exports: scene renders to RGBA8, PNG and float32, the one-shot
// compile-and-render functions, and the image release functions.  Every
// intermediate buffer is freed on every path; a failed call leaves its
// output record all-zero.
#include <cstring>

#include "api/api.h"
#include "support/memory.h"

namespace zek {

namespace {

// Draws prepared scenes into caller-owned output records, from a scene handle or straight from
// source text. A render claims the record, checks scene, size and floating-point environment, then
// draws into a local RenderedImage whose buffer passes to the record only on success. The one-shot
// calls wrap that path in a temporary scene and narrow its result codes. A buffer handed out
// belongs to the caller until the matching free function releases it.
const char kImageNotEmpty[] = "release image before reuse; output must be empty";
const char kFloatNotEmpty[] = "float output must be empty";
const char kBadSceneOrSize[] = "invalid scene or size (8..1024)";

// Prepares the message buffer and claims the caller's output record, which
// must be empty; it is zeroed so that every failure leaves it all-zero.
template <typename Image>
bool claim_output(Image* out, char* message, size_t message_size, const char* complaint) {
    message_begin(message, message_size);
    // Only the data pointer decides whether a record is empty, so the caller must have initialised
    // it. A refused record is left untouched, and the buffer it holds can still be released.
    if (out == nullptr || out->data != nullptr) {
        message_write(message, message_size, complaint);
        return false;
    }
    std::memset(out, 0, sizeof *out);
    return true;
}

// The checks every scene render makes before drawing; ZEK_OK when it may
// draw.
int32_t check_scene_render(const zek_scene* scene, uint32_t size, char* message,
                           size_t message_size) {
    // Both ends are inclusive: 8 and 1024 pass, 7 and 1025 do not. This also keeps the later cast
    // to int32_t from changing the value.
    if (scene == nullptr || size < kMinImageSize || size > kMaxImageSize) {
        message_write(message, message_size, kBadSceneOrSize);
        return ZEK_INVALID_ARGUMENT;
    }
    // Repeated for each render, since the rendering thread need not be the one that created the
    // scene and may have different floating-point settings.
    if (!check_fp_environment()) {
        message_write(message, message_size, "unsupported floating-point environment");
        return ZEK_REJECTED;
    }
    return ZEK_OK;
}

// Renders through the library's one render entry; on success `image` owns
// the buffer.
int32_t render_scene_image(const zek_scene* scene, uint32_t size, ImageFormat format,
                           RenderedImage* image, char* message, size_t message_size) {
    // ZEK_OK is 0, so a non-zero code means a check failed and its message is already written.
    if (int32_t checked = check_scene_render(scene, size, message, message_size)) return checked;
    char text[kRenderMessageBytes];
    RenderResult result = render_image(scene_view(&scene->context), static_cast<int32_t>(size),
                                       format, image, text);
    // The local text is read only on failure; after a success the message stays empty, as
    // claim_output left it.
    if (result != RENDER_OK) message_write(message, message_size, text);
    return api_result(result);
}

int32_t scene_to_image(const zek_scene* scene, uint32_t size, zek_image* out, char* message,
                       size_t message_size, ImageFormat format) {
    if (!claim_output(out, message, message_size, kImageNotEmpty)) return ZEK_INVALID_ARGUMENT;
    RenderedImage image{};
    int32_t result = render_scene_image(scene, size, format, &image, message, message_size);
    // Ownership of the pixel buffer moves to the record here. On failure the record keeps the
    // zeros from claim_output.
    if (result == ZEK_OK)
        *out = zek_image{static_cast<uint8_t*>(image.data), image.size, size, size};
    return result;
}

// Raster failures come back as ZEK_REJECTED, so a code 5 from the scene render becomes 2, while
// ZEK_OUT_OF_RESOURCES passes through. A null source or bad profile returns early and keeps
// ZEK_INVALID_ARGUMENT.
int32_t render_once(const char* source, size_t length, uint32_t size, uint32_t profile,
                    zek_image* out, char* message, size_t message_size, ImageFormat format) {
    // Claimed before the other checks so that they too leave the record zeroed. scene_to_image
    // claims it again, which succeeds because data is still null.
    if (!claim_output(out, message, message_size, kImageNotEmpty)) return ZEK_INVALID_ARGUMENT;
    if (source == nullptr || profile >= 2) {
        message_write(message, message_size, "invalid source pointer or profile");
        return ZEK_INVALID_ARGUMENT;
    }
    // A size of 7 gives ZEK_REJECTED here, but ZEK_INVALID_ARGUMENT from the scene renders.
    if (size < kMinImageSize || size > kMaxImageSize) {
        message_write(message, message_size, "size must be 8..1024");
        return ZEK_REJECTED;
    }
    if (length < 1 || length > kMaxSourceBytes) {
        message_write(message, message_size, "source must be 1..262144 bytes");
        return ZEK_REJECTED;
    }
    // Must start as null, because creation refuses a handle that is already set.
    zek_scene* scene = nullptr;
    int32_t result = zek_scene_create_revision(source, length, profile, kDefaultRevision, &scene,
                                               message, message_size);
    // Skipped after a failed compile; claiming the record again would erase the compiler's
    // message.
    if (result == ZEK_OK) result = scene_to_image(scene, size, out, message, message_size, format);
    // Runs on both outcomes; after a failed create the handle is still null and nothing is freed.
    // The image outlives the scene, so its buffer must not lie in the scene's memory.
    zek_scene_destroy(&scene);
    // A one-shot call has no scene to blame: argument and raster failures
    // are the input's.
    return result == ZEK_INVALID_ARGUMENT || result == ZEK_RASTER_FAILED ? ZEK_REJECTED : result;
}

} // namespace
} // namespace zek

using namespace zek;

extern "C" {

ZEK_API int32_t zek_scene_rgba8(const zek_scene* scene, uint32_t size, zek_image* out,
                                char* message, size_t message_size) {
    return scene_to_image(scene, size, out, message, message_size, IMAGE_RGBA8);
}

// The record's size is the one the renderer reports, since the length of a PNG cannot be worked
// out from its width and height.
ZEK_API int32_t zek_scene_png(const zek_scene* scene, uint32_t size, zek_image* out,
                              char* message, size_t message_size) {
    return scene_to_image(scene, size, out, message, message_size, IMAGE_PNG);
}

ZEK_API int32_t zek_scene_pre32(const zek_scene* scene, uint32_t size, zek_float_image* out,
                                char* message, size_t message_size) {
    if (!claim_output(out, message, message_size, kFloatNotEmpty)) return ZEK_INVALID_ARGUMENT;
    RenderedImage image{};
    int32_t result = render_scene_image(scene, size, IMAGE_PRE32, &image, message, message_size);
    if (result != ZEK_OK) return result;
    out->data = static_cast<float*>(image.data);
    // Sixteen bytes per pixel, four floats of 4 bytes: at size 8 the image takes 1024 bytes and
    // each row 128.
    out->size = uint64_t{size} * size * 16;
    out->stride = uint64_t{size} * 16;
    out->width = size;
    out->height = size;
    out->format = 1;
    return ZEK_OK;
}

ZEK_API int32_t zek_render_rgba8(const char* source, size_t length, uint32_t size,
                                 uint32_t profile, zek_image* out, char* message,
                                 size_t message_size) {
    return render_once(source, length, size, profile, out, message, message_size, IMAGE_RGBA8);
}

ZEK_API int32_t zek_render_png(const char* source, size_t length, uint32_t size, uint32_t profile,
                               zek_image* out, char* message, size_t message_size) {
    return render_once(source, length, size, profile, out, message, message_size, IMAGE_PNG);
}

ZEK_API void zek_image_free(zek_image* image) {
    if (image == nullptr) return;
    mem_free(image->data);
    // Zeroing makes the record empty again, so another render will accept it and a second free
    // does not see the old pointer.
    std::memset(image, 0, sizeof *image);
}

ZEK_API void zek_float_image_free(zek_float_image* image) {
    if (image == nullptr) return;
    mem_free(image->data);
    std::memset(image, 0, sizeof *image);
}

} // extern "C"

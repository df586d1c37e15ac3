// The one render entry of the C interface and the command-line tool: a
// scene in, an RGBA8, PNG or float32 buffer out, with every failure reduced
// to a result and a message.
#include <cstring>

#include "encode/png/png.h"
#include "render/render.h"
#include "support/memory.h"

namespace zek {

static_assert(kMaxOutputSize <= static_cast<int32_t>(kMaxPngSide),
              "every size the drivers draw can be encoded");

namespace {

RenderResult fail(char (&message)[kRenderMessageBytes], RenderResult result, const char* text) {
    size_t n = std::strlen(text);
    if (n > kRenderMessageBytes - 1) n = kRenderMessageBytes - 1;
    std::memcpy(message, text, n);
    message[n] = '\0';
    return result;
}

// Running out of memory is a matter of resources; every other raster
// failure is the scene's.
RenderResult raster_failure(const RasterStatus& status, char (&message)[kRenderMessageBytes]) {
    return fail(message,
                status.code == RASTER_NO_MEMORY ? RENDER_OUT_OF_RESOURCES : RENDER_RASTER_FAILED,
                status.message[0] != '\0' ? status.message : "raster failed");
}

RenderResult render_floats(const SceneView& scene, int32_t n, RenderedImage* out,
                           char (&message)[kRenderMessageBytes]) {
    RasterStatus status{};
    FramebufferOut framebuffer{};
    if (raster_framebuffer(&scene, n, &framebuffer, &status) != RASTER_OK) {
        release_framebuffer(&framebuffer);
        return raster_failure(status, message);
    }
    size_t count = static_cast<size_t>(n) * static_cast<size_t>(n) * 4;
    auto* floats = static_cast<float*>(mem_alloc(count * sizeof(float)));
    if (floats == nullptr) {
        release_framebuffer(&framebuffer);
        return fail(message, RENDER_OUT_OF_RESOURCES, "float output allocation failed");
    }
    for (size_t i = 0; i < count; ++i) floats[i] = static_cast<float>(framebuffer.pixels[i]);
    release_framebuffer(&framebuffer);
    *out = RenderedImage{floats, count * sizeof(float)};
    return RENDER_OK;
}

} // namespace

RenderResult render_image(const SceneView& scene, int32_t n, ImageFormat format,
                          RenderedImage* out, char (&message)[kRenderMessageBytes]) {
    *out = RenderedImage{nullptr, 0};
    message[0] = '\0';
    if (format == IMAGE_PRE32) return render_floats(scene, n, out, message);
    RasterStatus status{};
    uint8_t* pixels = nullptr;
    if (raster_rgba8(&scene, n, &pixels, &status) != RASTER_OK) {
        mem_free(pixels);
        return raster_failure(status, message);
    }
    const uint32_t side = static_cast<uint32_t>(n);
    if (format == IMAGE_RGBA8) {
        *out = RenderedImage{pixels, size_t{side} * side * 4};
        return RENDER_OK;
    }
    uint8_t* png = nullptr;
    size_t png_size = 0;
    EncodeResult encoded = encode_png(pixels, side, side, 1, &png, &png_size);
    mem_free(pixels);
    if (encoded != ENCODE_OK) {
        mem_free(png);
        return fail(message, RENDER_OUT_OF_RESOURCES, "PNG encoding failed");
    }
    *out = RenderedImage{png, png_size};
    return RENDER_OK;
}

} // namespace zek

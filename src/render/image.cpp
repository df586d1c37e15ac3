// The one render entry of the C interface and the command-line tool: a
// scene in, an RGBA8, PNG or float32 buffer out, with every failure reduced
// to a result and a message.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/effects.h"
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
    const RenderResult result = status.code == RASTER_NO_MEMORY ? RENDER_OUT_OF_RESOURCES
                                : status.code == RASTER_BUDGET  ? RENDER_OVER_BUDGET
                                                                : RENDER_RASTER_FAILED;
    return fail(message, result, status.message[0] != '\0' ? status.message : "raster failed");
}

RenderResult render_floats(const SceneView& scene, int32_t n, RenderedImage* out,
                           char (&message)[kRenderMessageBytes], const uint8_t* background) {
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
    if (background != nullptr) flatten_pre32(floats, count / 4, background);
    *out = RenderedImage{floats, count * sizeof(float)};
    return RENDER_OK;
}

} // namespace

bool render_fits_budgets(const SceneView& scene, int32_t n) {
    if (n < 1 || n > kMaxOutputSize) return false;
    RasterStatus status{};
    if (scene.tree && !scene.f1) {
        // The tree driver refuses a scene by its plane count before drawing;
        // everything else it bounds while drawing, so only a render can tell.
        FramebufferOut out{};
        RasterCode code = raster_framebuffer(&scene, n, &out, &status);
        release_framebuffer(&out);
        return code != RASTER_BUDGET;
    }
    if (!scene.f1) return true; // the flat driver has no budgets
    RasterState state;
    raster_state_init(&state, n);
    uint64_t planned = 0;
    plan_list(&state, scene, scene_roots(scene), Rect{0, 0, n, n}, 0, &planned);
    const bool fits = state.error_code != RASTER_BUDGET;
    raster_state_release(&state);
    return fits;
}

void flatten_rgba8(uint8_t* pixels, size_t count, const uint8_t background[4]) {
    const uint32_t ba = background[3];
    for (size_t i = 0; i < count; ++i) {
        uint8_t* p = pixels + i * 4;
        const uint32_t sa = p[3];
        // Scaled by 255^2: the alpha the background still shows through.
        const uint32_t under = ba * (255 - sa);
        const uint32_t alpha = sa * 255 + under;
        if (alpha == 0) continue; // both transparent: stays (0, 0, 0, 0)
        for (int c = 0; c < 3; ++c) {
            // Premultiplied sums scaled by 255^3, divided back to a straight
            // value with rounding to nearest.
            const uint64_t sum = uint64_t{p[c]} * sa * 255 + uint64_t{background[c]} * under;
            p[c] = static_cast<uint8_t>((sum + alpha / 2) / alpha);
        }
        p[3] = static_cast<uint8_t>((alpha + 127) / 255);
    }
}

void flatten_pre32(float* pixels, size_t count, const uint8_t background[4]) {
    const float ba = static_cast<float>(background[3]) / 255.0f;
    float bg[4];
    for (int c = 0; c < 3; ++c) bg[c] = static_cast<float>(background[c]) / 255.0f * ba;
    bg[3] = ba;
    for (size_t i = 0; i < count; ++i) {
        float* p = pixels + i * 4;
        const float through = 1.0f - p[3];
        for (int c = 0; c < 4; ++c) p[c] = p[c] + bg[c] * through;
    }
}

uint64_t render_work_at(const SceneView& scene, int32_t n, uint64_t limit) {
    const uint64_t bound = render_work_limit();
    set_render_work_limit(std::min(limit, bound));
    RasterStatus status{};
    uint8_t* pixels = nullptr;
    const RasterCode code = raster_rgba8(&scene, n, &pixels, &status);
    mem_free(pixels);
    set_render_work_limit(bound);
    return code == RASTER_OK ? status.render_work : 0;
}

int32_t largest_size_within_budgets(const SceneView& scene, int32_t failed) {
    if (!render_fits_budgets(scene, 1)) return 0;
    int32_t fits = 1, fails = failed > kMaxOutputSize ? kMaxOutputSize + 1 : failed;
    while (fails - fits > 1) {
        const int32_t mid = fits + (fails - fits) / 2;
        if (render_fits_budgets(scene, mid)) fits = mid;
        else fails = mid;
    }
    return fits;
}

// Drawing work grows about with the square of the size: one render at an
// eighth of the failed size (a sixty-fourth of its work) estimates where the
// bound lies, with a tenth to spare.  Each probe may spend a sixty-fourth of
// the bound at most, so a picture far past it (where even an eighth of the
// size is too much) costs a few short probes at halving sizes, down to 8
// pixels, not a full bound's worth of work each.
int32_t size_within_render_work(const SceneView& scene, int32_t failed) {
    const uint64_t probe_limit = render_work_limit() / 64;
    // Below 8 pixels a probe still sets up every item, and a picture too
    // heavy at 8 pixels has no size worth suggesting.
    for (int32_t probe = std::max(8, failed / 8); probe >= 8; probe /= 2) {
        const uint64_t work = render_work_at(scene, probe, probe_limit);
        if (work == 0) continue;
        const double scale =
            std::sqrt(static_cast<double>(render_work_limit()) / static_cast<double>(work));
        const double about = std::floor(probe * scale * 0.9);
        if (about < 1) return 0;
        return about >= failed ? failed - 1 : static_cast<int32_t>(about);
    }
    return 0;
}

RenderResult render_image(const SceneView& scene, int32_t n, ImageFormat format,
                          RenderedImage* out, char (&message)[kRenderMessageBytes],
                          const uint8_t* background) {
    *out = RenderedImage{nullptr, 0};
    message[0] = '\0';
    if (format == IMAGE_PRE32) return render_floats(scene, n, out, message, background);
    RasterStatus status{};
    uint8_t* pixels = nullptr;
    if (raster_rgba8(&scene, n, &pixels, &status) != RASTER_OK) {
        mem_free(pixels);
        return raster_failure(status, message);
    }
    const uint32_t side = static_cast<uint32_t>(n);
    if (background != nullptr) flatten_rgba8(pixels, size_t{side} * side, background);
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

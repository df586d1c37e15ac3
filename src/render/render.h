// Rendering a prepared scene: the choice of driver, the three drivers
// (filter, tree and flat), banding and viewports, the conversion to straight
// RGBA8, and the one entry that turns a scene into an image buffer for the
// C interface and the command-line tool alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "raster/raster_state.h"
#include "scene/scene.h"

namespace zek {

// ===========================================================================
// Images (image.cpp)
// ===========================================================================

enum ImageFormat : uint8_t {
    IMAGE_RGBA8 = 0, // straight RGBA8, n x n x 4 bytes
    IMAGE_PNG = 1,   // an 8-bit RGBA PNG stream
    IMAGE_PRE32 = 2, // premultiplied RGBA as floats, n x n x 16 bytes
};

// Outcomes of render_image.
enum RenderResult : int32_t {
    RENDER_OK = 0,
    RENDER_OUT_OF_RESOURCES = 1, // memory ran out, or the PNG encoder failed
    RENDER_RASTER_FAILED = 2,    // any other raster failure: size, geometry, arithmetic
    RENDER_OVER_BUDGET = 3,      // a nesting, surface, memory or work budget of the renderer
};

// Messages of render_image fit this many bytes with their NUL.
inline constexpr size_t kRenderMessageBytes = 160;

// An image buffer from the C runtime allocator (released with mem_free).
struct RenderedImage {
    void* data;
    size_t size; // bytes
};

// Renders `scene` at n x n pixels (the drivers accept 1..4096) into a new
// buffer of `format`.  On failure `out` is empty and `message` holds the
// reason; every intermediate buffer is released on every path.
//
// A non-null `background` (straight RGBA8) flattens the picture onto that
// colour before it is encoded: in integers for RGBA8 and PNG, in float32
// for the float format.
RenderResult render_image(const SceneView& scene, int32_t n, ImageFormat format,
                          RenderedImage* out, char (&message)[kRenderMessageBytes],
                          const uint8_t* background = nullptr);

// The flattening itself, in place: "source over background" per pixel.
void flatten_rgba8(uint8_t* pixels, size_t count, const uint8_t background[4]);
void flatten_pre32(float* pixels, size_t count, const uint8_t background[4]);

// Whether the scene's plan fits the renderer's budgets at n x n pixels: the
// planning every render of the scene does first, without drawing.
bool render_fits_budgets(const SceneView& scene, int32_t n);

// The render work of an RGBA8 render at n x n pixels, or 0 when the render
// fails (at `limit`, at most the work bound, or otherwise).
uint64_t render_work_at(const SceneView& scene, int32_t n, uint64_t limit);

// After a render at `failed` pixels stopped at a budget: the largest size
// whose plan fits every planned budget, found by bisection (0 when none
// does), and an estimate of the size whose drawing stays within the render
// work bound (0 when even a small render does not).
int32_t largest_size_within_budgets(const SceneView& scene, int32_t failed);
int32_t size_within_render_work(const SceneView& scene, int32_t failed);

// ===========================================================================
// Drivers (drivers.cpp)
// ===========================================================================

// Largest output side the drivers draw; the C interface narrows this to
// 8..1024.
inline constexpr int32_t kMaxOutputSize = 4096;

// A rendered image: size x size premultiplied pixels of four doubles
// (r, g, b, a), rows top to bottom; released with release_framebuffer.
struct FramebufferOut {
    int32_t size;
    double* pixels;
};
void release_framebuffer(FramebufferOut* out);

RasterCode raster_framebuffer(const SceneView* scene, int32_t n, FramebufferOut* out,
                           RasterStatus* status);
// Straight RGBA8, n x n x 4 bytes; released with mem_free.  f1 scenes
// without blur or shadows are drawn in stripes when the canvas is larger
// than 256 pixels or the scene has a mask; large ones with many isolated
// groups that fail striped are drawn in bands.
RasterCode raster_rgba8(const SceneView* scene, int32_t n, uint8_t** out_pixels,
                     RasterStatus* status);
// The largest side drawn whole rather than in stripes, for this thread (by
// default kWholeSurfaceSide); tests set 0 to take the stripes at every size.
inline constexpr int32_t kWholeSurfaceSide = 192;
void set_whole_surface_side(int32_t side);

// The striped path of raster_rgba8 for f1 scenes: one plan, then
// horizontal stripes of a few hundred KiB drawn one after another and
// converted straight into the result, each drawing only what can reach it.
// Up to two groups with blur or shadows are drawn once and composited into
// every stripe they reach; scenes with more are not striped.  Memory stays
// near the size of the result and those groups' surfaces.  raster_rgba8
// takes it speculatively and, should it fail, renders again the
// straightforward way, which reports the failure as it always has.
RasterCode raster_striped(const SceneView* scene, int32_t n, uint8_t** out_pixels,
                          RasterStatus* status);

// The banded path of raster_rgba8: plans the whole image, then draws
// `bands` horizontal viewports one after another into one n x n result.
RasterCode raster_banded(const SceneView* scene, int32_t n, int32_t bands, uint8_t** out_pixels,
                      RasterStatus* status);
// The device window [x0, x0 + w) x [y0, y0 + h) of an f1 scene as straight
// RGBA8, w x h x 4 bytes; pixels off the n x n canvas stay zero.
RasterCode raster_viewport(const SceneView* scene, int32_t n, int32_t x0, int32_t y0, int32_t w,
                        int32_t h, uint8_t** out_pixels, RasterStatus* status);

// Double-precision n x n planes the tree driver may need at once (a colour
// buffer is four); UINT64_MAX when the tree nests deeper than kMaxGroupDepth.
uint64_t tree_plane_count(const NodeList& list, int depth);
// Whether any group of the list, its children or its masks (not its clips)
// blurs or casts a shadow; true past kMaxGroupDepth.
bool scene_has_blur_or_shadow(const NodeList& list, int depth);
// Groups that need a surface of their own, counted up to `limit`.
int64_t count_isolated_groups(const SceneView& scene, const NodeList& list, int64_t limit,
                              int depth);
// Bands for an n x n banded render (1 means not worth banding).
int32_t band_count(int32_t n);

// ===========================================================================
// RGBA8 conversion (rgba8.cpp)
// ===========================================================================

// Premultiplied doubles to straight RGBA8: a <= 0 gives (0, 0, 0, 0);
// otherwise a' = min(a, 1), each colour q(min(c / a', 1) 255 + 0.5) and alpha
// q(a' 255 + 0.5), with q clamping to 0..255 (NaN to 0) and truncating.
void framebuffer_to_rgba8(const double* pixels, size_t count, uint8_t* out);
// The forms it chooses between: the scalar one, the widest vector one, and
// each by level (0 scalar, 1 AVX2, 2 AVX-512).  A vector form reports false
// (and writes nothing) on a processor without it.
void framebuffer_to_rgba8_scalar(const double* pixels, size_t count, uint8_t* out);
bool framebuffer_to_rgba8_vector(const double* pixels, size_t count, uint8_t* out);
bool framebuffer_to_rgba8_at(int level, const double* pixels, size_t count, uint8_t* out);

} // namespace zek

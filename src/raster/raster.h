// Render entry points: a prepared scene in, pixels out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scene/scene.h"

namespace zek {

// Result codes of the rasteriser (also RasterStatus::code).
enum RasterCode : int32_t {
    RASTER_OK = 0,
    RASTER_BAD_SIZE = 1,
    RASTER_NO_MEMORY = 2,
    RASTER_GEOMETRY = 3,
    RASTER_BAD_ARGUMENT = 4,
    RASTER_NON_FINITE = 5,
    RASTER_BUDGET = 6,
};

struct RasterStatus {
    int32_t code;
    char message[160];
};

// A rendered image: size x size premultiplied pixels of four doubles
// (r, g, b, a), rows top to bottom; released with mem_free.
struct FramebufferOut {
    int32_t size;
    double* pixels;
};

int32_t raster_framebuffer(const SceneView* scene, int32_t n, FramebufferOut* out,
                           RasterStatus* status);
// Straight RGBA8, n x n x 4 bytes; released with mem_free.  Large f1 scenes
// with many isolated groups and no blur or shadows are drawn in bands.
int32_t raster_rgba8(const SceneView* scene, int32_t n, uint8_t** out_pixels,
                     RasterStatus* status);

// The banded path of raster_rgba8: plans the whole image, then draws
// `bands` horizontal viewports one after another into one n x n result.
int32_t raster_banded(const SceneView* scene, int32_t n, int32_t bands, uint8_t** out_pixels,
                      RasterStatus* status);
// The device window [x0, x0 + w) x [y0, y0 + h) of an f1 scene as straight
// RGBA8, w x h x 4 bytes; pixels off the n x n canvas stay zero.
int32_t raster_viewport(const SceneView* scene, int32_t n, int32_t x0, int32_t y0, int32_t w,
                        int32_t h, uint8_t** out_pixels, RasterStatus* status);

// Premultiplied doubles to straight RGBA8: a <= 0 gives (0, 0, 0, 0);
// otherwise a' = min(a, 1), each colour q(min(c / a', 1) 255 + 0.5) and alpha
// q(a' 255 + 0.5), with q clamping to 0..255 (NaN to 0) and truncating.
void framebuffer_to_rgba8(const double* pixels, size_t count, uint8_t* out);
// The two forms it chooses between; the vector form reports false (and
// writes nothing) on a processor without it.
void framebuffer_to_rgba8_scalar(const double* pixels, size_t count, uint8_t* out);
bool framebuffer_to_rgba8_vector(const double* pixels, size_t count, uint8_t* out);

// Double-precision n x n planes the tree driver may need at once (a colour
// buffer is four); UINT64_MAX when the tree nests deeper than 16.
uint64_t tree_plane_count(const NodeList& list, int depth);
// Whether any group of the list, its children or its masks (not its clips)
// blurs or casts a shadow; true past depth 16.
bool scene_has_blur_or_shadow(const NodeList& list, int depth);
// Groups that need a surface of their own, counted up to `limit`.
int64_t count_isolated_groups(const SceneView& scene, const NodeList& list, int64_t limit,
                              int depth);
// Bands for an n x n banded render (1 means not worth banding).
int32_t band_count(int32_t n);

} // namespace zek

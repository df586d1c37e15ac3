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
// Straight RGBA8, n x n x 4 bytes; released with mem_free.
int32_t raster_rgba8(const SceneView* scene, int32_t n, uint8_t** out_pixels,
                     RasterStatus* status);

} // namespace zek

// Render driver.
#include "raster/raster.h"

#include <cstring>

namespace zek {

namespace {

int32_t not_built(RasterStatus* status) {
    // The scan converter arrives with the raster core; until then every
    // render reports failure rather than handing back blank pixels.
    if (status != nullptr) {
        status->code = RASTER_BAD_ARGUMENT;
        std::strcpy(status->message, "rendering is not supported by this build yet");
    }
    return RASTER_BAD_ARGUMENT;
}

} // namespace

int32_t raster_framebuffer(const SceneView*, int32_t, FramebufferOut* out, RasterStatus* status) {
    if (out != nullptr) *out = FramebufferOut{0, nullptr};
    return not_built(status);
}

int32_t raster_rgba8(const SceneView*, int32_t, uint8_t** out_pixels, RasterStatus* status) {
    if (out_pixels != nullptr) *out_pixels = nullptr;
    return not_built(status);
}

} // namespace zek

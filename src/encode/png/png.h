// PNG output (placeholder interface until the encoder lands).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zek {

int encode_png(const uint8_t* pixels, uint32_t width, uint32_t height, int level,
               uint8_t** out_data, size_t* out_size);

} // namespace zek

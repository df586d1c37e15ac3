/*
 * Fails every PNG encode with 1, ENCODE_NO_MEMORY's value, after clearing any non-null outputs.
 */
#include "encode/png/png.h"

namespace zek {

int encode_png(const uint8_t*, uint32_t, uint32_t, int, uint8_t** out_data, size_t* out_size) {
    if (out_data) *out_data = nullptr;
    if (out_size) *out_size = 0;
    return 1;
}

} // namespace zek

// Fuzz target: arbitrary pixels through the PNG encoder at every level, each
// stream decoded by libpng and compared with the input, and arguments the
// encoder must refuse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <png.h>

#include "encode/png/png.h"
#include "support/memory.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at;
};

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (r->size - r->at < n) png_error(png, "short stream");
    std::memcpy(out, r->data + r->at, n);
    r->at += n;
}

bool decode(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
            std::vector<uint8_t>* pixels) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Reader reader{data, size, 0};
    std::vector<png_bytep> rows(height);
    pixels->assign(size_t{width} * height * 4, 0);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, read_bytes);
    png_read_info(png, info);
    if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height)
        png_error(png, "wrong size");
    for (uint32_t y = 0; y < height; ++y) rows[y] = pixels->data() + size_t{y} * width * 4;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

} // namespace

// The first byte picks the width (0..64), the second the level (-1..10); the
// rest are the pixels, as many whole rows as they fill (up to 16383 rows of
// one pixel at the longest inputs).  A side of 0 or above kMaxPngSide and a
// level outside 0..9 must be refused with no output; everything else must
// encode, and decode to the same pixels.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t width = data[0] % 65;
    const int level = data[1] % 12 - 1;
    const uint8_t* pixels = data + 2;
    const size_t bytes = size - 2;
    const uint32_t height = width == 0 ? 1 : static_cast<uint32_t>(bytes / (size_t{width} * 4));
    const bool refused = width == 0 || height == 0 || width > zek::kMaxPngSide ||
                         height > zek::kMaxPngSide || level < 0 || level > 9;
    uint8_t* out = nullptr;
    size_t out_size = 0;
    const zek::EncodeResult result = zek::encode_png(pixels, width, height, level, &out, &out_size);
    if (refused) {
        if (result != zek::ENCODE_INVALID || out != nullptr || out_size != 0) std::abort();
        return 0;
    }
    if (result != zek::ENCODE_OK) std::abort();
    std::vector<uint8_t> decoded;
    if (!decode(out, out_size, width, height, &decoded)) std::abort();
    if (std::memcmp(decoded.data(), pixels, decoded.size()) != 0) std::abort();
    zek::mem_free(out);
    return 0;
}

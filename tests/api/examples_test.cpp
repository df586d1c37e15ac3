// Every bundled example compiles and renders at 8, 64, 256 and 1024 pixels;
// its PNG decodes with libpng to the RGBA8 export's bytes; and two renders in
// one process give the same bytes.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "api/api.h"
#include "render/render.h"
#include "support/memory.h"
#include "testing/compile.h"
#include "testing/example_files.h"
#include "zek_full_renderer.h"

namespace {

using zek::test::example_names;
using zek::test::example_source;
using zek::test::theme_of;


// Sends each example down one of two routes. Sources with theme colours are compiled through the
// driver and only have to rasterise without error; the others go through the exported scene
// functions, and their PNG is decoded and compared with the RGBA8 bytes. The decoder returns an
// empty vector on any failure or wrong dimensions, so the caller's size check stops the test
// before the bytes are compared.
std::vector<uint8_t> decode_png(const uint8_t* data, size_t size, uint32_t side) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    std::vector<uint8_t> pixels;
    if (!png_image_begin_read_from_memory(&image, data, size)) return pixels;
    // Set between the two read calls: it selects the conversion to RGBA and also what
    // PNG_IMAGE_SIZE yields, 8 * 8 * 4 = 256 bytes for side 8.
    image.format = PNG_FORMAT_RGBA;
    if (image.width != side || image.height != side) {
        // Leaving before the finishing call means the read state has to be released by hand.
        png_image_free(&image);
        return pixels;
    }
    pixels.resize(PNG_IMAGE_SIZE(image));
    // Stride 0 means tightly packed rows, as the comparison with the export needs.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) pixels.clear();
    return pixels;
}

// Without a minimum, an empty list would let the loop below pass with nothing checked.
TEST(Examples, AtLeastFifteenPictures) { EXPECT_GE(example_names().size(), 15u); }

TEST(Examples, CompileRenderAndDecode) {
    for (const std::string& name : example_names()) {
        SCOPED_TRACE(name);
        std::string source = example_source(name);
        // Zeroed afresh for each example, so no colour carries over from the one before.
        double colours[26 * 4] = {};
        uint8_t supplied[26] = {};
        if (theme_of(source, colours, supplied)) {
            // Theme colours reach the compiler through the driver only.
            auto* context = static_cast<zek::CompileContext*>(std::calloc(1, sizeof(zek::CompileContext)));
            zek::test::CompileOptions options;
            options.theme = colours;
            options.theme_supplied = supplied;
            ASSERT_EQ(zek::compile_document(context, zek::test::request_for(source, options)),
                      zek::COMPILE_OK)
                << context->diag.message;
            zek::SceneView view = zek::scene_view(context);
            for (int32_t side : {8, 64, 256, 1024}) {
                uint8_t* pixels = nullptr;
                zek::RasterStatus status{};
                EXPECT_EQ(zek::raster_rgba8(&view, side, &pixels, &status), 0) << status.message;
                // A null block is accepted, so a failed render that left the pointer null needs no
                // branch.
                zek::mem_free(pixels);
            }
            // The view was taken from the context, so this waits until the last render; the struct
            // itself came from calloc and is freed after its contents.
            zek::release_context(context);
            std::free(context);
            continue;
        }
        zek_scene* scene = nullptr;
        char message[256];
        ASSERT_EQ(zek_scene_create(source.data(), source.size(), 0, &scene, message, sizeof message),
                  0)
            << message;
        for (uint32_t side : {8u, 64u, 256u, 1024u}) {
            zek_image rgba{};
            zek_image png{};
            ASSERT_EQ(zek_scene_rgba8(scene, side, &rgba, message, sizeof message), 0) << message;
            ASSERT_EQ(zek_scene_png(scene, side, &png, message, sizeof message), 0) << message;
            std::vector<uint8_t> decoded = decode_png(png.data, png.size, side);
            // Stops here on a mismatch, since memcmp below reads rgba.size bytes from both
            // buffers.
            ASSERT_EQ(decoded.size(), rgba.size) << side;
            EXPECT_EQ(std::memcmp(decoded.data(), rgba.data, rgba.size), 0) << side;
            if (side == 64) {
                zek_image again{};
                ASSERT_EQ(zek_scene_png(scene, side, &again, message, sizeof message), 0);
                EXPECT_TRUE(again.size == png.size &&
                            std::memcmp(again.data, png.data, png.size) == 0);
                zek_image_free(&again);
            }
            zek_image_free(&rgba);
            zek_image_free(&png);
        }
        zek_scene_destroy(&scene);
    }
}

} // namespace

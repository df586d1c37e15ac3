// The rendering exports: argument rules, record zeroing, result mapping of
// scene renders and one-shot renders, the float conversion, PNG output read
// back by libpng, and allocation failures that end in result 3.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "effects/render_fixture.h"
#include "support/memory.h"
#include "testing/allocation_walk.h"
#include "zek_full_renderer.h"

namespace {

using zek::test::Rendered;
using zek::test::SourceScene;

const char kSource[] = "V3 [M :#000%0.6 R00=W0 ] :#eee R00==0 { :r/1k CWW8 :b CMMA }::~1+22k@@M "
                       "{ :y CKKA :- CKK4 }::%0.7";

// A scene created through the exports, destroyed at the end of the test.
struct ExportScene {
    zek_scene* scene = nullptr;
    explicit ExportScene(const char* source = kSource) {
        char message[128];
        EXPECT_EQ(zek_scene_create(source, std::strlen(source), 0, &scene, message, sizeof message), 0)
            << message;
    }
    ~ExportScene() { zek_scene_destroy(&scene); }
    ExportScene(const ExportScene&) = delete;
    ExportScene& operator=(const ExportScene&) = delete;
};

bool all_zero(const void* record, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(record);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Decodes a PNG with libpng's simplified API into RGBA8.
std::vector<uint8_t> decode_png(const uint8_t* data, size_t size, uint32_t* width,
                                uint32_t* height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) return {};
    image.format = PNG_FORMAT_RGBA;
    *width = image.width;
    *height = image.height;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    return pixels;
}

TEST(RenderExports, OutputRecordsMustBeEmptyAndAreLeftAlone) {
    ExportScene s;
    char message[128];
    uint8_t byte = 7;
    zek_image used{&byte, 99, 3, 4};
    EXPECT_EQ(zek_scene_rgba8(s.scene, 16, &used, message, sizeof message), 1);
    EXPECT_STREQ(message, "release image before reuse; output must be empty");
    EXPECT_TRUE(used.data == &byte && used.size == 99 && used.width == 3 && used.height == 4);
    EXPECT_EQ(zek_scene_png(s.scene, 16, &used, message, sizeof message), 1);
    EXPECT_EQ(zek_render_rgba8(kSource, 3, 16, 0, &used, message, sizeof message), 1);
    EXPECT_STREQ(message, "release image before reuse; output must be empty");
    EXPECT_EQ(zek_render_png(kSource, 3, 16, 0, nullptr, message, sizeof message), 1);
    float value = 0;
    zek_float_image used_float{&value, 1, 2, 3, 4, 5};
    EXPECT_EQ(zek_scene_pre32(s.scene, 16, &used_float, message, sizeof message), 1);
    EXPECT_STREQ(message, "float output must be empty");
    EXPECT_EQ(used_float.data, &value);
    EXPECT_EQ(zek_scene_pre32(s.scene, 16, nullptr, message, sizeof message), 1);
}

TEST(RenderExports, ArgumentRulesAndResultCodes) {
    ExportScene s;
    char message[128];
    struct Case {
        const char* what;
        int32_t (*call)(zek_scene*, zek_image*, char*, size_t);
        int32_t result;
        const char* message;
    };
    const Case cases[] = {
        {"scene size 7", [](zek_scene* sc, zek_image* o, char* m, size_t n) {
             return zek_scene_rgba8(sc, 7, o, m, n); }, 1, "invalid scene or size (8..1024)"},
        {"scene size 1025", [](zek_scene* sc, zek_image* o, char* m, size_t n) {
             return zek_scene_png(sc, 1025, o, m, n); }, 1, "invalid scene or size (8..1024)"},
        {"null scene", [](zek_scene*, zek_image* o, char* m, size_t n) {
             return zek_scene_rgba8(nullptr, 8, o, m, n); }, 1, "invalid scene or size (8..1024)"},
        {"one-shot size 7", [](zek_scene*, zek_image* o, char* m, size_t n) {
             return zek_render_rgba8(kSource, sizeof kSource - 1, 7, 0, o, m, n); }, 2,
         "size must be 8..1024"},
        {"one-shot size 1025", [](zek_scene*, zek_image* o, char* m, size_t n) {
             return zek_render_png(kSource, sizeof kSource - 1, 1025, 1, o, m, n); }, 2,
         "size must be 8..1024"},
        {"one-shot null source", [](zek_scene*, zek_image* o, char* m, size_t n) {
             return zek_render_png(nullptr, 5, 8, 0, o, m, n); }, 1,
         "invalid source pointer or profile"},
        {"one-shot profile 2", [](zek_scene*, zek_image* o, char* m, size_t n) {
             return zek_render_rgba8(kSource, 5, 8, 2, o, m, n); }, 1,
         "invalid source pointer or profile"},
        {"one-shot empty source", [](zek_scene*, zek_image* o, char* m, size_t n) {
             return zek_render_rgba8(kSource, 0, 8, 0, o, m, n); }, 2,
         "source must be 1..262144 bytes"},
        {"one-shot long source", [](zek_scene*, zek_image* o, char* m, size_t n) {
             return zek_render_rgba8(kSource, 262145, 8, 0, o, m, n); }, 2,
         "source must be 1..262144 bytes"},
        {"one-shot compile error", [](zek_scene*, zek_image* o, char* m, size_t n) {
             return zek_render_png("V3 x", 4, 8, 0, o, m, n); }, 2, "unknown op letter"},
        // A raster failure that is not about memory: 5 from a scene render,
        // 2 from a one-shot render, with the rasteriser's message.
        {"raster failure", [](zek_scene*, zek_image* o, char* m, size_t n) {
             ExportScene big("V3 { :r CWW8 }::~100");
             return zek_scene_rgba8(big.scene, 1024, o, m, n); }, 5,
         "filter region/radius planning failed (radius cap 4096, byte cap 536870912)"},
        {"one-shot raster failure", [](zek_scene*, zek_image* o, char* m, size_t n) {
             return zek_render_rgba8("V3 { :r CWW8 }::~100", 20, 1024, 0, o, m, n); }, 2,
         "filter region/radius planning failed (radius cap 4096, byte cap 536870912)"},
    };
    for (const Case& c : cases) {
        zek_image out{};
        std::memset(message, 'x', sizeof message);
        EXPECT_EQ(c.call(s.scene, &out, message, sizeof message), c.result) << c.what;
        EXPECT_STREQ(message, c.message) << c.what;
        EXPECT_TRUE(all_zero(&out, sizeof out)) << c.what;
    }
    // The message buffer is optional.
    zek_image out{};
    EXPECT_EQ(zek_scene_rgba8(s.scene, 7, &out, nullptr, 0), 1);
    EXPECT_EQ(zek_scene_rgba8(s.scene, 8, &out, message, 1), 0);
    EXPECT_STREQ(message, "");
    zek_image_free(&out);
    EXPECT_TRUE(all_zero(&out, sizeof out));
}

TEST(RenderExports, PngFloatAndRgba8AgreeWithTheRasteriser) {
    ExportScene s;
    char message[128];
    for (uint32_t size : {8u, 97u, 256u}) {
        zek_image rgba{}, png{};
        ASSERT_EQ(zek_scene_rgba8(s.scene, size, &rgba, message, sizeof message), 0) << message;
        EXPECT_EQ(rgba.size, uint64_t{size} * size * 4);
        EXPECT_TRUE(rgba.width == size && rgba.height == size);
        ASSERT_EQ(zek_scene_png(s.scene, size, &png, message, sizeof message), 0) << message;
        EXPECT_TRUE(png.width == size && png.height == size);
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> decoded = decode_png(png.data, png.size, &w, &h);
        EXPECT_TRUE(w == size && h == size);
        EXPECT_TRUE(decoded == std::vector<uint8_t>(rgba.data, rgba.data + rgba.size)) << size;

        zek_float_image pre{};
        ASSERT_EQ(zek_scene_pre32(s.scene, size, &pre, message, sizeof message), 0) << message;
        EXPECT_EQ(pre.size, uint64_t{size} * size * 16);
        EXPECT_EQ(pre.stride, uint64_t{size} * 16);
        EXPECT_EQ(pre.format, 1u);
        SourceScene same(kSource);
        Rendered reference = zek::test::render(same.view, static_cast<int32_t>(size));
        ASSERT_EQ(reference.code, 0);
        bool equal = true;
        for (size_t i = 0; i < reference.pixels.size(); ++i)
            equal = equal && pre.data[i] == static_cast<float>(reference.pixels[i]);
        EXPECT_TRUE(equal) << size;
        EXPECT_TRUE(zek::test::to_rgba8(reference) ==
                    std::vector<uint8_t>(rgba.data, rgba.data + rgba.size));
        zek_image_free(&rgba);
        zek_image_free(&png);
        zek_float_image_free(&pre);
        EXPECT_TRUE(all_zero(&pre, sizeof pre));
    }
    // One-shot renders give the same bytes.
    zek_image once{}, again{};
    ASSERT_EQ(zek_render_png(kSource, sizeof kSource - 1, 97, 0, &once, message, sizeof message), 0);
    ASSERT_EQ(zek_scene_png(s.scene, 97, &again, message, sizeof message), 0);
    EXPECT_TRUE(std::vector<uint8_t>(once.data, once.data + once.size) ==
                std::vector<uint8_t>(again.data, again.data + again.size));
    zek_image_free(&once);
    zek_image_free(&again);
}

// Walks every allocation of one export call: each failed call must report
// ZEK_OUT_OF_RESOURCES and leave its record empty, unless the pool recovered
// (the sanitizer build checks that nothing leaks).  Returns how many calls
// failed.
template <typename Call>
int walk_export_failures(Call call, size_t record_size) {
    struct Outcome {
        int32_t result;
        char message[128];
        alignas(8) unsigned char record[64];
    };
    int failed = 0;
    zek::test::walk_allocation_failures(
        [&] {
            Outcome o{};
            o.result = call(o.record, o.message, sizeof o.message);
            return o;
        },
        [&](const Outcome& o, bool injected, uint64_t k) {
            if (o.result == ZEK_OK) return; // whole, or a failure the pool recovered from
            EXPECT_TRUE(injected) << o.message;
            ++failed;
            EXPECT_EQ(o.result, ZEK_OUT_OF_RESOURCES) << "k = " << k << ": " << o.message;
            EXPECT_TRUE(all_zero(o.record, record_size)) << k;
        });
    return failed;
}

// kSource with two more blurred groups: more than a striped render holds,
// so RGBA8 and PNG renders take the whole canvas and report every failure
// (a striped attempt that fails is rendered again the whole way).
const char kUnstriped[] = "V3 [M :#000%0.6 R00=W0 ] :#eee R00==0 { :r/1k CWW8 :b CMMA }::~1+22k@@M "
                          "{ :y CKKA :- CKK4 }::%0.7 { :r CKK4 }::~1 { :b CMMA }::~2";

TEST(RenderExports, AllocationFailuresEndInResult3) {
    ExportScene s(kUnstriped);
    // 128 pixels, so full-size surfaces go through the pool.
    // Every step of a render, an encode and a conversion can fail: dozens
    // of allocations each.
    EXPECT_GT(walk_export_failures([&](unsigned char* record, char* m, size_t n) {
        auto* out = reinterpret_cast<zek_image*>(record);
        int32_t r = zek_scene_png(s.scene, 128, out, m, n);
        if (r == 0) zek_image_free(out);
        return r;
    }, sizeof(zek_image)), 10);
    EXPECT_GT(walk_export_failures([&](unsigned char* record, char* m, size_t n) {
        auto* out = reinterpret_cast<zek_float_image*>(record);
        int32_t r = zek_scene_pre32(s.scene, 128, out, m, n);
        if (r == 0) zek_float_image_free(out);
        return r;
    }, sizeof(zek_float_image)), 10);
    EXPECT_GT(walk_export_failures([&](unsigned char* record, char* m, size_t n) {
        auto* out = reinterpret_cast<zek_image*>(record);
        int32_t r = zek_render_rgba8(kUnstriped, sizeof kUnstriped - 1, 64, 1, out, m, n);
        if (r == 0) zek_image_free(out);
        return r;
    }, sizeof(zek_image)), 10);
    // kSource is drawn in stripes, its blurred group once for all of them:
    // a failure anywhere in that attempt is recovered by rendering the whole
    // canvas, and leaves nothing behind (the sanitizer build checks).
    ExportScene striped;
    EXPECT_EQ(walk_export_failures([&](unsigned char* record, char* m, size_t n) {
        auto* out = reinterpret_cast<zek_image*>(record);
        int32_t r = zek_scene_rgba8(striped.scene, 128, out, m, n);
        if (r == 0) zek_image_free(out);
        return r;
    }, sizeof(zek_image)), 0);
}

} // namespace

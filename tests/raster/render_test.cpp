// Render drivers: entry-point checks, the three drivers, tree budgets,
// banding and viewports, and the RGBA8 conversion in both its forms.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/render_fixture.h"

namespace zek::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ===========================================================================
// Entry points
// ===========================================================================

TEST(RenderDriver, ArgumentsAndSizes) {
    SourceScene scene("V3 :r CWW8");
    ASSERT_TRUE(scene.ok());
    RasterStatus status{};
    EXPECT_EQ(raster_framebuffer(&scene.view, 8, nullptr, &status), RASTER_BAD_ARGUMENT);
    EXPECT_STREQ(status.message, "null compiler or canvas");
    // The out record starts with a size of 7 and a non-null pointer, so the null and zero checks
    // further down prove that the refused call cleared both fields. Nothing reads through the
    // pointer.
    FramebufferOut out{7, reinterpret_cast<double*>(&status)};
    EXPECT_EQ(raster_framebuffer(nullptr, 8, &out, &status), RASTER_BAD_ARGUMENT);
    EXPECT_STREQ(status.message, "null compiler or canvas");
    EXPECT_EQ(out.pixels, nullptr);
    EXPECT_EQ(out.size, 0);
    // The range has a refusal on each side: 0 and -3 fall below 1, and 4097 is one past the top.
    // The message must quote the rejected number as given, sign included.
    for (int32_t n : {0, -3, 4097}) {
        EXPECT_EQ(raster_framebuffer(&scene.view, n, &out, &status), RASTER_BAD_SIZE);
        EXPECT_EQ(std::string(status.message),
                  "unsupported output size " + std::to_string(n) + " (1..4096)");
    }
    EXPECT_EQ(raster_rgba8(&scene.view, 8, nullptr, &status), RASTER_BAD_ARGUMENT);
    EXPECT_STREQ(status.message, "null output pointer");
    // Null status records are fine.
    EXPECT_EQ(raster_framebuffer(&scene.view, 0, &out, nullptr), RASTER_BAD_SIZE);

    Rendered one = render(scene.view, 1);
    EXPECT_EQ(one.code, 0);
    // One pixel holds four doubles, so a 1 x 1 render returns 4 values.
    EXPECT_EQ(one.pixels.size(), 4u);
    // 4096 passes the size check; the filter plan then finds no room for
    // the coverage row next to a 512 MiB surface.
    Rendered huge = render(scene.view, 4096);
    EXPECT_EQ(huge.code, RASTER_BUDGET);
    EXPECT_EQ(huge.message, "filter planned coverage-row budget exceeded");
}

TEST(RenderDriver, EmptySceneIsTransparentInEveryDriver) {
    for (const char* profile : {"art-r45-f1", "icon-r45-f1", "art-r45", "icon-r45", "art", "icon"}) {
        SourceScene scene("V3 // nothing", profile);
        ASSERT_TRUE(scene.ok()) << profile;
        for (int32_t n : {1, 17}) {
            Rendered r = render(scene.view, n);
            ASSERT_EQ(r.code, 0) << profile << ": " << r.message;
            // The comparison is exact and checks the length too: at 17 pixels it expects 17 x 17 x
            // 4 = 1156 zeros. A -0.0 would pass, since it equals 0.0, but a NaN or any tiny
            // residue would not.
            EXPECT_EQ(r.pixels, std::vector<double>(static_cast<size_t>(n * n * 4), 0.0)) << profile;
        }
    }
}

TEST(RenderDriver, StatusIsClearedOnSuccess) {
    SourceScene scene("V3 { :r CWW8 }::~1");
    RasterStatus status{};
    // Planting an old code and message makes the zero and the empty string below proof that a
    // successful call overwrites both. A fresh record would pass even if the call left it alone.
    status.code = RASTER_BUDGET;
    std::strcpy(status.message, "stale");
    std::vector<uint8_t> px = render_rgba8(scene.view, 16, &status);
    EXPECT_EQ(px.size(), 16u * 16 * 4);
    EXPECT_EQ(status.code, 0);
    EXPECT_STREQ(status.message, "");
}

// ===========================================================================
// Tree driver budgets
// ===========================================================================

TEST(TreeDriver, PlaneCountBoundsTheNestingOfWholeCanvasBuffers) {
    SourceScene fifteen(nested_groups(15, ":r CWW8 CWW4"), "art-r45");
    SourceScene sixteen(nested_groups(16, ":r CWW8 CWW4"), "art-r45");
    ASSERT_TRUE(fifteen.ok() && sixteen.ok()) << sixteen.compiled.message();
    // The totals are four planes for each of depth + 1 buffers: 4 x 16 = 64 for fifteen groups and
    // 4 x 17 = 68 for sixteen.
    EXPECT_EQ(tree_plane_count(scene_roots(fifteen.view), 0), 64u);
    EXPECT_EQ(tree_plane_count(scene_roots(sixteen.view), 0), 68u);
    // At 1024 one buffer is 8 planes of 4 MiB: 64 planes fill 512 MiB.
    Rendered r = render(sixteen.view, 1024);
    EXPECT_EQ(r.code, RASTER_BUDGET);
    EXPECT_EQ(r.message, "experimental live compositing-buffer budget exceeded");
    // The same sixteen levels pass at 64 pixels, so the refusal above comes from depth and canvas
    // size together, not from the nesting alone.
    EXPECT_EQ(render(sixteen.view, 64).code, 0);
    // Masks count as a buffer and a plane more.
    SourceScene masked("V3 [M R00==0 ] { :r CWW8 CWW4 }::@@M", "art-r45");
    ASSERT_TRUE(masked.ok());
    // 9 is two buffers of four planes plus the single extra plane for the mask.
    EXPECT_EQ(tree_plane_count(scene_roots(masked.view), 0), 9u);
}

TEST(TreeDriver, SeventeenLevelsFailInBothGroupDrivers) {
    for (const char* profile : {"art-r45", "art-r45-f1"}) {
        SourceScene scene(nested_groups(16, ":r CWW8 CWW4"), profile);
        ASSERT_TRUE(scene.ok());
        SceneNode* inner = innermost_group(scene);
        // The copy must be taken before the children are replaced. It keeps the original children,
        // so hanging it under the innermost group adds a seventeenth level. Copied afterwards, it
        // would list itself as its own child and the tree would have no end. The copy and its list
        // are locals that the scene points to, so they have to outlive the calls below.
        SceneNode extra = *inner;
        SceneNode* extra_list[1] = {&extra};
        inner->children = NodeList{extra_list, 1, 1};
        Rendered r = render(scene.view, 32);
        EXPECT_EQ(r.code, RASTER_BUDGET);
        // Both drivers return the same code for the same tree, and the message tells which of them
        // refused it.
        EXPECT_EQ(r.message, scene.view.f1 ? "filter scene nesting exceeds 16"
                                           : "experimental live compositing-buffer budget exceeded");
        // Past the depth limit the count is the largest 64-bit value instead of a real total, so
        // it exceeds any smaller budget it is compared with.
        EXPECT_EQ(tree_plane_count(scene_roots(scene.view), 0), std::numeric_limits<uint64_t>::max());
    }
}

TEST(TreeDriver, CompositorBudgets) {
    // A list drawn at depth 17.
    SourceScene scene("V3 :r CWW8", "art-r45");
    RasterState state;
    raster_state_init(&state, 8);
    // Calling the compositor directly with depth 17 reaches its own nesting check without building
    // a deep scene. The error comes back in the state, which therefore has to be initialised
    // before the call and released after the checks.
    composite_list(&state, scene.view, scene_roots(scene.view), 17);
    EXPECT_EQ(state.error_code, RASTER_BUDGET);
    EXPECT_STREQ(state.error_message, "experimental scene nesting exceeds 16");
    raster_state_release(&state);
    // Each node costs n x n pixel work: 4096 nodes at 1024 pass 2^32.
    SourceScene many("V3 { C001@*_ }*_ C001@*_ C001@*_ C001 C001", "art-r45");
    ASSERT_TRUE(many.ok()) << many.compiled.message();
    // At 1024 a node costs 1024 x 1024 = 2^20, so 4096 nodes alone come to 2^32.
    Rendered r = render(many.view, 1024);
    EXPECT_EQ(r.code, RASTER_BUDGET);
    EXPECT_EQ(r.message, "experimental pixel-work budget exceeded");
}

// ===========================================================================
// Banding and viewports
// ===========================================================================

TEST(Banding, BandCountAndTheConditionsForBanding) {
    // 1024 and 4096 both give 16 bands, so an even split means 64 rows per band at the first size
    // and 256 at the second.
    EXPECT_EQ(band_count(1024), 16);
    EXPECT_EQ(band_count(110), 1); // one band's surface is small enough
    EXPECT_EQ(band_count(111), 2);
    EXPECT_EQ(band_count(256), 8);
    EXPECT_EQ(band_count(3), 1);
    EXPECT_EQ(band_count(4096), 16);

    SourceScene isolated("V3 { { :r C442 :#00f8 C552 }+XW*_::%0.7 }+WX*2");
    ASSERT_TRUE(isolated.ok());
    // The third argument caps the answer. The scene holds 63 x 2 = 126 isolated groups, reported
    // as 64 under a cap of 64 and in full under a cap of 1000.
    EXPECT_EQ(count_isolated_groups(isolated.view, scene_roots(isolated.view), 64, 0), 64);
    EXPECT_EQ(count_isolated_groups(isolated.view, scene_roots(isolated.view), 1000, 0), 126);
    EXPECT_FALSE(scene_has_blur_or_shadow(scene_roots(isolated.view), 0));
    // One-item groups draw straight into their target and are not counted,
    // unless their item erases.
    SourceScene direct("V3 { :r C442 }+XW*_::%0.7 { :- C442 }+XW*3::%0.7");
    ASSERT_TRUE(direct.ok());
    // The first group's copies hold one painting item each and add nothing; the three copies of
    // the erasing group make up the 3.
    EXPECT_EQ(count_isolated_groups(direct.view, scene_roots(direct.view), 64, 0), 3);
    // Blur inside a mask counts; inside a clip it cannot occur.
    SourceScene masked("V3 [M { :r CWW4 }::~1 ] { :r CWW8 }::@@M");
    ASSERT_TRUE(masked.ok());
    // The drawn content has no blur of its own, so a true result requires the search to look
    // inside the mask.
    EXPECT_TRUE(scene_has_blur_or_shadow(scene_roots(masked.view), 0));
}

// 252 isolated two-item groups (with clips and masks on some) over 504+
// items: banded at 1024.
const char kBandedScene[] =
    "V3 [C CWWU ] [M :#000%0.6 R00=W0 ] :#eee R00==0 "
    "{ { :r C443 :#00f8/1k C553 }+XW*_::%0.7 }+WX*2 "
    "{ { :g C4T3 :- C4T1 }+XW*_::@C%0.8 }+WX*2 "
    "{ :y/1.5b R8Uu80 R6Uu40 }::@@M";

TEST(Banding, BandedRenderEqualsTheWholeRender) {
    SourceScene scene(kBandedScene);
    ASSERT_TRUE(scene.ok()) << scene.compiled.message();
    // These two checks keep later edits to the scene text from shrinking it until the comparison
    // below no longer exercises banding. The group count is capped at 64, so here it can say "at
    // least 64" but not how many.
    ASSERT_GE(scene.view.item_count, 128u);
    ASSERT_GE(count_isolated_groups(scene.view, scene_roots(scene.view), 64, 0), 64);
    RasterStatus status{};
    std::vector<uint8_t> banded = render_rgba8(scene.view, 1024, &status);
    ASSERT_EQ(status.code, 0) << status.message;
    Rendered whole = render(scene.view, 1024);
    ASSERT_EQ(whole.code, 0) << whole.message;
    EXPECT_TRUE(banded == to_rgba8(whole));
    // Uneven bands too.
    uint8_t* three = nullptr;
    // The band count is passed in directly here, so the split does not depend on band_count. 200
    // rows do not divide by 3, so the bands cannot all have the same height. The caller owns the
    // returned buffer and frees it with mem_free.
    ASSERT_EQ(raster_banded(&scene.view, 200, 3, &three, &status), 0) << status.message;
    EXPECT_TRUE(std::vector<uint8_t>(three, three + 200 * 200 * 4) == to_rgba8(render(scene.view, 200)));
    mem_free(three);
}

TEST(Banding, PlanFailuresStopBandingBeforeAnyBand) {
    SourceScene scene(kBandedScene);
    ASSERT_TRUE(scene.ok());
    // Alpha is changed on the scene after compiling, so the refusal has to come from the
    // renderer's planning and not from the compiler.
    scene.root(2).alpha = 2;
    uint8_t* out = nullptr;
    RasterStatus status{};
    EXPECT_EQ(raster_banded(&scene.view, 1024, 16, &out, &status), RASTER_BAD_ARGUMENT);
    EXPECT_STREQ(status.message, "invalid group alpha");
    EXPECT_EQ(out, nullptr);
}

TEST(Viewport, WindowsMatchTheWholeImageAndStayZeroOffCanvas) {
    SourceScene scene("V3 [C CWWU ] :#eee R00==0 { :r/1k CWW8 :b CMMA }::@C%0.8 :g C0WA");
    ASSERT_TRUE(scene.ok());
    const int32_t n = 48;
    std::vector<uint8_t> whole = to_rgba8(render(scene.view, n));
    uint8_t* window = nullptr;
    RasterStatus status{};
    // The window covers columns -5 to 24 and rows 30 to 54 of a 48-pixel canvas. Its first 5
    // columns and last 7 rows are off the canvas, and the rest overlaps it.
    const int32_t x0 = -5, y0 = 30, w = 30, h = 25;
    ASSERT_EQ(raster_viewport(&scene.view, n, x0, y0, w, h, &window, &status), 0) << status.message;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int dx = x0 + x, dy = y0 + y;
            bool on = dx >= 0 && dx < n && dy >= 0 && dy < n;
            for (size_t c = 0; c < 4; ++c) {
                uint8_t got = window[pixel_offset(x, y, w) + c];
                // The whole image is indexed just for points on the canvas, since other offsets
                // would fall outside it or land on another row. Window pixel (0, 0) is canvas (-5,
                // 30) and must be 0; window pixel (5, 0) is canvas (0, 30) and must match. The two
                // offsets differ in row width: w for the window, n for the image.
                uint8_t want = on ? whole[pixel_offset(dx, dy, n) + c] : 0;
                ASSERT_EQ(got, want) << dx << "," << dy;
            }
        }
    }
    mem_free(window);
}

TEST(Viewport, InvalidWindowsAndProfilesAreRefused) {
    SourceScene scene("V3 :r CWW8");
    SourceScene flat("V3 :r CWW8", "art");
    const int32_t kMin = std::numeric_limits<int32_t>::min();
    struct Case {
        const SceneView* view;
        int32_t n, x0, y0, w, h;
    };
    // In order: no view, a profile without the filter, a zero size, a zero width, a height one
    // past 4096, the lowest origin on each axis, and two windows whose far edge does not fit in 32
    // bits. In the last, 2147483000 + 1000 is 353 past the largest int32_t.
    const Case cases[] = {
        {nullptr, 8, 0, 0, 8, 8},     {&flat.view, 8, 0, 0, 8, 8},
        {&scene.view, 0, 0, 0, 8, 8}, {&scene.view, 8, 0, 0, 0, 8},
        {&scene.view, 8, 0, 0, 8, 4097}, {&scene.view, 8, kMin, 0, 8, 8},
        {&scene.view, 8, 0, kMin, 8, 8}, {&scene.view, 8, 2147483647, 0, 1, 8},
        {&scene.view, 8, 0, 2147483000, 8, 1000},
    };
    for (const Case& c : cases) {
        // A non-null start value makes the null check below show that each refusal clears the
        // output pointer.
        uint8_t* out = reinterpret_cast<uint8_t*>(&scene);
        RasterStatus status{};
        EXPECT_EQ(raster_viewport(c.view, c.n, c.x0, c.y0, c.w, c.h, &out, &status),
                  RASTER_BAD_ARGUMENT);
        EXPECT_STREQ(status.message, "invalid viewport or missing development filter profile");
        EXPECT_EQ(out, nullptr);
    }
    RasterStatus status{};
    EXPECT_EQ(raster_viewport(&scene.view, 8, 0, 0, 8, 8, nullptr, &status), RASTER_BAD_ARGUMENT);
}

// ===========================================================================
// RGBA8 conversion
// ===========================================================================

TEST(Rgba8, ScalarRule) {
    struct Case {
        double px[4];
        uint8_t expected[4];
    };
    // Colour is divided by alpha, clamped to 0..1, scaled by 255 and rounded with halves going up:
    // 0.25 / 0.5 gives 127.5, stored as 128, and 1/510 gives 0.5, stored as 1. Alpha is clamped
    // before the division, or 0.5 under alpha 2 would give 64. Clearing depends on the alpha value
    // and not its byte, so alpha 1e-300 still yields a colour of 255.
    const Case cases[] = {
        {{0.25, 0, 0, 0.5}, {128, 0, 0, 128}},
        {{0.75, 0.5, 0.5, 0.5}, {255, 255, 255, 128}}, // colour above alpha
        {{0.5, 0.5, 0.5, 2.0}, {128, 128, 128, 255}},  // alpha above 1 counts as 1
        {{0.5, 0.5, 0.5, -0.1}, {0, 0, 0, 0}},
        {{0.5, 0.5, 0.5, 0.0}, {0, 0, 0, 0}},
        {{0.5, 0.5, 0.5, -0.0}, {0, 0, 0, 0}},
        {{0.5, kNaN, -0.2, 1}, {128, 255, 0, 255}}, // NaN colour: min(NaN, 1) is 1
        {{0.5, 0.5, 0.5, kNaN}, {128, 128, 128, 255}}, // NaN alpha is not transparent
        {{kInf, -kInf, 0.5, kInf}, {255, 0, 128, 255}},
        {{1e-300, 0, 0, 1e-300}, {255, 0, 0, 0}},
        {{0.001, 0, 0, 1}, {0, 0, 0, 255}},
        {{1.0 / 510 - 1e-17, 1.0 / 510, 0, 1}, {0, 1, 0, 255}},
    };
    for (const Case& c : cases) {
        // No case expects a 9, so a byte the conversion fails to write shows up, including in
        // pixels that should become all zero.
        uint8_t out[4] = {9, 9, 9, 9};
        framebuffer_to_rgba8_scalar(c.px, 1, out);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.expected[i]) << c.px[0] << " " << i;
    }
}

TEST(Rgba8, VectorFormGivesTheScalarBytes) {
    // Edge values in every lane, then seeded noise; odd counts exercise the
    // scalar tail, and guard bytes catch writes past the end.
    const double edges[] = {0,    -0.0, 1e-300, 0.5,  1,    1.0000000000000002, 2, -1, kNaN,
                            kInf, -kInf, 0.99803921568627452, 0.0019607843137254902, 255, 1e300};
    std::vector<double> pixels;
    // Each of the 15 edge values serves as alpha against each as colour, giving 225 pixels. The
    // products with alpha bring the quotient back near 0.5 or the edge value itself, where
    // rounding and clamping decide the byte.
    for (double a : edges)
        for (double c : edges) pixels.insert(pixels.end(), {c, a * 0.5, c * a, a});
    std::mt19937_64 rng(20261112);
    // The range runs past both 0 and 1 so that the noise also reaches the clamps and the cleared
    // case.
    std::uniform_real_distribution<double> unit(-0.1, 1.2);
    for (int i = 0; i < 4000; ++i)
        for (int c = 0; c < 4; ++c) pixels.push_back(unit(rng));
    // Runs of opaque and cleared pixels, which skip the division.
    for (int i = 0; i < 4000; ++i) {
        // Each period of 24 has 16 opaque pixels followed by 8 cleared ones. Both kinds mix two
        // alphas: pixel 0 gets 1.0 and pixel 1 gets 1.5, while pixel 16 gets -0.5 and pixel 17
        // gets 0.0.
        const double alpha = i % 24 < 16 ? (i % 3 == 0 ? 1.0 : 1.5) : (i % 2 ? 0.0 : -0.5);
        pixels.insert(pixels.end(), {unit(rng), unit(rng), unit(rng), alpha});
    }
    // There are 225 + 4000 + 4000 = 8225 pixels. 8225 leaves one over for any power-of-two block
    // from 2 to 32 pixels, and 8224 leaves none. Counts of 1 and 0 cover a lone pixel and an empty
    // input.
    for (size_t count : {pixels.size() / 4, pixels.size() / 4 - 1, size_t{1}, size_t{0}}) {
        std::vector<uint8_t> scalar(count * 4 + 16, 0xA5), vector(count * 4 + 16, 0xA5);
        framebuffer_to_rgba8_scalar(pixels.data(), count, scalar.data());
        // A false return means there is no vector form to compare. The skip leaves the whole test,
        // so the per-level and default conversions below are not checked either.
        if (!framebuffer_to_rgba8_vector(pixels.data(), count, vector.data())) {
            GTEST_SKIP() << "no vector form on this processor";
        }
        EXPECT_TRUE(scalar == vector) << count;
        // Equality with the scalar buffer would miss both forms overrunning in the same way, so
        // the 16 guard bytes are also checked against their fill value.
        for (size_t i = count * 4; i < scalar.size(); ++i) ASSERT_EQ(vector[i], 0xA5);
        for (int level = 0; level <= 2; ++level) {
            std::vector<uint8_t> at(count * 4 + 16, 0xA5);
            // A level that returns false is passed over rather than failed, so the test covers
            // whichever of levels 0 to 2 can run.
            if (!framebuffer_to_rgba8_at(level, pixels.data(), count, at.data())) continue;
            EXPECT_TRUE(scalar == at) << "level " << level << ", " << count << " pixels";
        }
        std::vector<uint8_t> chosen(count * 4 + 16, 0xA5);
        framebuffer_to_rgba8(pixels.data(), count, chosen.data());
        EXPECT_TRUE(scalar == chosen);
    }
}

} // namespace
} // namespace zek::test

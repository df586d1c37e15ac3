// Render work: what a render is charged, that every path charges the same,
// and that the bound stops a render with the same result on every path.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/render_fixture.h"
#include "render/render.h"
#include "render/scene_generator.h"
#include "testing/example_files.h"

namespace zek::test {
namespace {

struct Work {
    RasterCode code;
    std::string message;
    uint64_t work;
};

Work rgba8_work(const SceneView& view, int32_t n, bool fast) {
    set_fast_paths(fast);
    RasterStatus status{};
    uint8_t* pixels = nullptr;
    const RasterCode code = raster_rgba8(&view, n, &pixels, &status);
    set_fast_paths(true);
    mem_free(pixels);
    return Work{code, status.message, status.render_work};
}

// The fast path with stripes at every size (small canvases are otherwise
// drawn whole).
Work striped_work(const SceneView& view, int32_t n) {
    set_whole_surface_side(0);
    const Work w = rgba8_work(view, n, true);
    set_whole_surface_side(kWholeSurfaceSide);
    return w;
}

Work framebuffer_work(const SceneView& view, int32_t n) {
    RasterStatus status{};
    FramebufferOut out{};
    const RasterCode code = raster_framebuffer(&view, n, &out, &status);
    release_framebuffer(&out);
    return Work{code, status.message, status.render_work};
}

// Restores the bound when a test ends, however it ends.
struct WorkLimit {
    explicit WorkLimit(uint64_t limit) { set_render_work_limit(limit); }
    ~WorkLimit() { set_render_work_limit(kMaxRenderWork); }
};

TEST(RenderWork, ARowIsChargedItsCrossingsAndItsCellsByWhatTheyCost) {
    // A full-canvas rectangle under the flat driver (no surfaces): each of
    // n rows crosses its two side edges on 8 sample lines and composites n
    // cells.
    const int32_t n = 32;
    struct Case {
        const char* paint;
        uint64_t cell;
    } cases[] = {
        {":r", 1},           // a solid colour
        {":r~b|N0NW", 3},    // a linear ramp: the field and its colour
        {":r~b&o|N0NW", 7},  // in Oklab: the conversion back to sRGB
        {":r~b|WWW@", 5},    // radial
        {":r~b|WW>", 9},     // conic
        {":r~b|?F4", 11},    // one octave of noise
        {":r~b|?F14", 35},   // four octaves
        {":r~b|?F0", 7},     // grain
        {":r~b|N0NW?F4?F14", 43},
    };
    for (const Case& c : cases) {
        SourceScene scene(std::string("V3 ") + c.paint + " R00==0", "art");
        ASSERT_TRUE(scene.ok()) << c.paint << ": " << scene.compiled.message();
        const Work w = framebuffer_work(scene.view, n);
        ASSERT_EQ(w.code, RASTER_OK) << c.paint;
        EXPECT_EQ(w.work, uint64_t{n} * (16 + n * c.cell)) << c.paint;
    }
    // The filter driver adds the canvas surface, two units a pixel.
    SourceScene scene("V3 :r R00==0");
    ASSERT_TRUE(scene.ok());
    EXPECT_EQ(framebuffer_work(scene.view, n).work, uint64_t{n} * (16 + n) + 2 * n * n);
}

TEST(RenderWork, EveryPathChargesTheSame) {
    // Striped, banded and whole renders of the same scene visit the same
    // rows: the totals are equal, so the bound is met by all or by none.
    int compared = 0;
    for (uint64_t seed = 1; seed <= 120; ++seed) {
        SceneGenerator generator(seed);
        const std::string source = generator.source(seed % 3 != 0);
        SourceScene scene(source);
        if (!scene.ok()) continue;
        const int32_t n = seed % 2 == 0 ? 64 : 97;
        const Work fast = rgba8_work(scene.view, n, true);
        const Work slow = rgba8_work(scene.view, n, false);
        const Work whole = framebuffer_work(scene.view, n);
        if (whole.code != RASTER_OK) continue;
        ++compared;
        EXPECT_EQ(fast.work, whole.work) << source;
        EXPECT_EQ(slow.work, whole.work) << source;
        EXPECT_EQ(striped_work(scene.view, n).work, whole.work) << source;
        // Bands never carry blur or shadows: their halos would be drawn
        // again by every band they reach.
        if (scene_has_blur_or_shadow(scene_roots(scene.view), 0)) continue;
        RasterStatus status{};
        uint8_t* banded = nullptr;
        ASSERT_EQ(raster_banded(&scene.view, n, 5, &banded, &status), RASTER_OK) << source;
        mem_free(banded);
        EXPECT_EQ(status.render_work, whole.work) << source;
    }
    EXPECT_GE(compared, 30);
}

TEST(RenderWork, TheBoundStopsARenderAlikeOnEveryPath) {
    for (uint64_t seed = 61; seed <= 100; ++seed) {
        SceneGenerator generator(seed);
        const std::string source = generator.source(true);
        SourceScene scene(source);
        if (!scene.ok()) continue;
        const Work whole = framebuffer_work(scene.view, 48);
        if (whole.code != RASTER_OK || whole.work < 4) continue;
        for (const uint64_t limit : {whole.work / 3, whole.work - 1, whole.work}) {
            WorkLimit bound(limit);
            const Work fast = rgba8_work(scene.view, 48, true);
            const Work slow = rgba8_work(scene.view, 48, false);
            const Work floats = framebuffer_work(scene.view, 48);
            const Work striped = striped_work(scene.view, 48);
            const RasterCode expected = limit < whole.work ? RASTER_BUDGET : RASTER_OK;
            EXPECT_EQ(striped.code, expected) << source << " limit " << limit;
            EXPECT_EQ(striped.message, fast.message) << source << " limit " << limit;
            EXPECT_EQ(fast.code, expected) << source << " limit " << limit;
            EXPECT_EQ(slow.code, expected) << source << " limit " << limit;
            EXPECT_EQ(floats.code, expected) << source << " limit " << limit;
            if (expected == RASTER_BUDGET) {
                EXPECT_EQ(fast.message, "render work budget exceeded");
                EXPECT_EQ(slow.message, fast.message);
            }
        }
    }
}

TEST(RenderWork, HeavySourcesStopAtTheBound) {
    // 63 groups clipped by a 3969-vertex zigzag are refused while they are
    // planned; the same clip on a few groups renders.
    const std::string zigzag = "V3 [Z 0=10 ] [Y $Z*_ ] [O P00$Y*_! ] ";
    SourceScene heavy(zigzag + "{ { :r R00==0 }::@O }*_");
    ASSERT_TRUE(heavy.ok()) << heavy.compiled.message();
    const Work w = framebuffer_work(heavy.view, 1024);
    EXPECT_EQ(w.code, RASTER_BUDGET);
    EXPECT_EQ(w.message, "render work budget exceeded");
    SourceScene light(zigzag + "{ { :r R00==0 }::@O }*2");
    ASSERT_TRUE(light.ok());
    EXPECT_EQ(framebuffer_work(light.view, 64).code, RASTER_OK);
    // Every example renders at 1024 far below the bound.
    for (const char* name : {"marble", "sunrise", "window", "leaf"}) {
        SourceScene example(read_file(examples_dir() + "/" + name + ".zek"));
        ASSERT_TRUE(example.ok()) << name;
        EXPECT_LT(framebuffer_work(example.view, 1024).work, kMaxRenderWork / 16) << name;
    }
}

TEST(RenderWork, TheSizeWithinTheBoundIsFoundFarPastIt) {
    // A full-canvas rectangle of sixteen-octave noise (131 units a cell)
    // under a bound that fits about 80 pixels: asked for 1024, every probe
    // from 128 down to 16 pixels stops at its small allowance (a sixty-fourth
    // of the bound), and the one at 8 still gives a size that renders and is
    // not far below the largest.  Under a bound that fits about 40 pixels
    // even 8 is too much for a probe, and no size is suggested.
    SourceScene noise("V3 :r~b|?F1G R00==0");
    ASSERT_TRUE(noise.ok()) << noise.compiled.message();
    {
        const uint64_t limit = 131 * 80 * 80;
        WorkLimit bound(limit);
        EXPECT_EQ(framebuffer_work(noise.view, 1024).code, RASTER_BUDGET);
        const int32_t about = size_within_render_work(noise.view, 1024);
        EXPECT_GE(about, 60);
        EXPECT_LT(about, 80);
        EXPECT_EQ(framebuffer_work(noise.view, about).code, RASTER_OK);
        EXPECT_EQ(render_work_limit(), limit); // the probes put the bound back
    }
    WorkLimit tight(131 * 40 * 40);
    EXPECT_EQ(size_within_render_work(noise.view, 1024), 0);
}

TEST(RenderWork, ChargesSaturateAtTheBound) {
    RasterState state;
    raster_state_init(&state, 8);
    EXPECT_TRUE(charge_render_work(&state, kMaxRenderWork - 1));
    EXPECT_TRUE(charge_render_work(&state, 1));
    EXPECT_FALSE(charge_render_work(&state, 1));
    EXPECT_EQ(state.error_code, RASTER_BUDGET);
    EXPECT_STREQ(state.error_message, "render work budget exceeded");
    raster_state_release(&state);
    raster_state_init(&state, 8);
    EXPECT_FALSE(charge_render_work(&state, UINT64_MAX));
    EXPECT_EQ(state.render_work, kMaxRenderWork);
    raster_state_release(&state);
}

} // namespace
} // namespace zek::test

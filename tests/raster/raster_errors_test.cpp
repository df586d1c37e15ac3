// Raster failures: allocation walks, sticky first errors, state lifecycle.
#include <cmath>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "raster/raster_fixture.h"
#include "support/memory.h"
#include "testing/allocation_walk.h"

namespace zek::test {
namespace {

// Every scratch store of the raster core in one job: a field-driven OKLab
// ramp fill over curves, a stroke with round joins and caps, and a clip.
void busy_job(Canvas& c, TestItem& item, const SceneView& view, const NodeList& clip) {
    // Drawing and clipping share one state and the clip call is made even after a failed draw, so
    // the single error code read afterwards stands for both steps.
    c.draw(item);
    clip_rect(&c.state, view, clip, c.pixels.data(), 0, c.height, 0, c.width);
}

// Returned by value before get() has run, so the item's pointers are not yet set; draw() fills
// them in from the copy the caller holds.
TestItem busy_item() {
    TestItem item;
    // The first outline is closed by its Z segment. The second has none and stays open, which
    // gives the stroke's round caps ends to sit on.
    item.path({seg('M', {1, 1}), seg('C', {12, 0, 0, 12, 12, 12}), seg('L', {2, 14}), seg('Z')})
        .path({seg('M', {14, 8}), seg('A', {8, 8, 6, 6, 0, 1})});
    item.fill.ramp({{1, 0, 0, 1, 0}, {0, 0, 1, 0.5, 0.7}, {0, 1, 0, 1, 1}}, PAINT_RAMP, SPACE_OKLAB)
        .base(term(TERM_RADIAL, {8, 8, 9}))
        .random(term(TERM_FBM, {10, 2, 4}, 5))
        .random(term(TERM_GRAIN, {4}, 6));
    item.stroked(1.5, 'r', 'r');
    item.stroke.solid(0, 0, 0, 0.75);
    return item;
}

TEST(RasterErrors, AllocationFailuresEndInOutOfMemory) {
    // The exact texts a failed allocation in this job may report. A new out-of-memory message on
    // the draw or clip path has to be added here, or the walk fails on it.
    static const std::set<std::string> messages = {
        "out of memory", "out of memory preparing clip", "out of memory storing clip edges",
        "out of memory storing clip crossings"};
    TestItem item = busy_item();
    TestItem clip_item;
    clip_item.rect(2, 2, 14, 14).polygon({0, 0, 16, 0, 8, 16}).rule('e');
    // The clip copies the scene item but still points into clip_item's arrays, so clip_item has to
    // outlive it and stay unchanged.
    OneItemClip one(clip_item);
    const SceneView& view = one.view;
    const NodeList& clip = one.list;

    // The job without failures, for comparison.
    Canvas reference(16, 16);
    busy_job(reference, item, view, clip);
    // Stops the test here, since the walk below would compare against a broken picture.
    ASSERT_EQ(reference.state.error_code, 0) << reference.error();

    // A fresh canvas per run, made before its failure is armed.
    auto c = std::make_unique<Canvas>(16, 16);
    walk_allocation_failures(
        [&] {
            busy_job(*c, item, view, clip);
            return c->state.error_code;
        },
        [&](RasterCode code, bool injected, uint64_t k) {
            if (!injected || code == RASTER_OK) {
                // Whole, or a fast path's scratch that could not grow and
                // left the row to the straightforward sums.
                EXPECT_EQ(code, RASTER_OK);
                // Compares the doubles exactly, so a fallback path has to give the same bits as
                // the fast one, not just close values.
                EXPECT_EQ(c->pixels, reference.pixels);
            } else {
                EXPECT_EQ(code, RASTER_NO_MEMORY) << k;
                EXPECT_TRUE(messages.count(c->error())) << k << ": " << c->error();
            }
            // The old canvas can't be reused: its first error would stick, and its grown stores
            // would ask for less memory than a first run does.
            c = std::make_unique<Canvas>(16, 16);
        });
}

TEST(RasterErrors, FirstErrorSticks) {
    Canvas c;
    TestItem bad_arc;
    // 1e300 is itself a finite double; it is the flattening count worked out from it that leaves
    // the finite range.
    bad_arc.path({seg('M', {0, 0}), seg('A', {0, 0, 1, 1, 0, 1e300})});
    c.draw(bad_arc);
    ASSERT_EQ(c.error(), "arc flattening count is not finite");
    TestItem square;
    square.rect(0, 0, 4, 4);
    c.draw(square); // returns at once
    // A drawn square would have left alpha behind, so a zero sum shows that the second draw
    // touched no pixel.
    EXPECT_EQ(c.total_alpha(), 0.0);
    // Tries both reporting functions on a state that has already failed. Neither may replace the
    // code or the text of the arc error.
    raster_fail(&c.state, RASTER_NO_MEMORY, "out of memory");
    raster_failf(&c.state, RASTER_BUDGET, "budget %d", 1);
    EXPECT_EQ(c.state.error_code, RASTER_GEOMETRY);
    EXPECT_EQ(c.error(), "arc flattening count is not finite");
    RasterStatus status;
    raster_status_from_state(&status, c.state);
    EXPECT_EQ(status.code, RASTER_GEOMETRY);
    EXPECT_STREQ(status.message, "arc flattening count is not finite");
}

TEST(RasterErrors, LongMessagesAreCut) {
    RasterState state;
    raster_state_init(&state, 64);
    std::string text(300, 'x');
    raster_failf(&state, RASTER_BUDGET, "%s", text.c_str());
    // Of 300 characters 159 remain, which with the terminating zero fill 160 bytes. Building a
    // string from the array also shows that the cut text is terminated.
    EXPECT_EQ(std::string(state.error_message), std::string(159, 'x'));
    raster_state_release(&state);
}

TEST(RasterState, InitialValuesAndFramebuffer) {
    RasterState state;
    raster_state_init(&state, 100);
    // 0.015625 is 1/64, a power of two, so 100 gives exactly 1.5625 and the equality test is
    // sound. A size of 64 gives a scale of 1.
    EXPECT_EQ(state.scale, 100 * 0.015625);
    EXPECT_EQ(state.width, 100);
    EXPECT_EQ(state.stride, 100);
    // NaN compares unequal even to itself, so this needs isnan rather than EXPECT_EQ.
    EXPECT_TRUE(std::isnan(state.stroke.round_radius));
    EXPECT_EQ(state.error_code, 0);
    // Equal ends mean an empty dirty range before anything is drawn.
    EXPECT_EQ(state.dirty_x0, state.dirty_x1);
    raster_state_release(&state);
    Framebuffer fb;
    ASSERT_TRUE(framebuffer_create(3, &fb));
    // A size of 3 gives 3 * 3 pixels of 4 doubles, 36 in all.
    for (int i = 0; i < 36; ++i) EXPECT_EQ(fb.pixels[i], 0.0);
    framebuffer_release(&fb);
    EXPECT_FALSE(framebuffer_create(0, &fb));
    EXPECT_EQ(fb.pixels, nullptr);
}

TEST(RasterState, SetupFailuresReportTheCallersMessage) {
    // With k = 1 the worker's allocation fails. With k = 2 that one succeeds and the row's fails,
    // so the two messages tell the steps apart.
    for (uint64_t k : {1u, 2u}) {
        RasterState state;
        raster_state_init(&state, 64);
        set_allocation_failure(k);
        // The && skips the row reservation once the worker has failed, so the first message is the
        // one under test.
        bool ok = raster_worker_create(&state, "out of memory allocating the framebuffer") &&
                  raster_reserve_row(&state, 64, "out of memory");
        // Disarmed before the checks and the release, so that they run with normal allocation.
        set_allocation_failure(0);
        EXPECT_FALSE(ok);
        EXPECT_EQ(state.error_code, RASTER_NO_MEMORY);
        EXPECT_EQ(std::string(state.error_message),
                  k == 1 ? "out of memory allocating the framebuffer" : "out of memory");
        raster_state_release(&state);
    }
    Framebuffer fb;
    set_allocation_failure(1);
    EXPECT_FALSE(framebuffer_create(8, &fb));
    set_allocation_failure(0);
    EXPECT_EQ(fb.pixels, nullptr);
}

TEST(RasterState, SteadyStateDrawingAllocatesNothing) {
    // After one pass the stores have grown; drawing the same items again
    // makes no allocation request at all.
    Canvas c(16, 16);
    TestItem item = busy_item();
    c.draw(item);
    ASSERT_EQ(c.state.error_code, 0) << c.error();
    // A failure number of about a billion is far beyond what two draws could reach, so requests
    // are counted but none is made to fail.
    set_allocation_failure(1u << 30);
    c.draw(item);
    c.draw(item);
    uint64_t requests = allocation_requests();
    set_allocation_failure(0);
    EXPECT_EQ(requests, 0u);
    // Without this check a failed state would pass too, because its draws return at once and
    // request nothing.
    EXPECT_EQ(c.state.error_code, 0);
}

TEST(RasterState, MissingWorkerIsReported) {
    RasterState state;
    raster_state_init(&state, 64);
    std::vector<double> px(64, 0.0);
    // The target is bound and its 4 * 4 * 4 doubles exist, but no worker was created, so the draw
    // has to report an error instead of going ahead.
    raster_bind_target(&state, px.data(), 4, 4, 4, 0, 0);
    TestItem item;
    item.rect(0, 0, 2, 2);
    draw_item(&state, item.get());
    EXPECT_EQ(state.error_code, RASTER_BAD_ARGUMENT);
    raster_state_release(&state);
}

} // namespace
} // namespace zek::test

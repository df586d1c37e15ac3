// The filter planner and its surfaces: rectangle arithmetic, pixel work and
// live memory, the recycling pool, view binding, plans checked before any
// drawing, and the live bytes staying within the plan.
#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/render_fixture.h"
#include "testing/allocation_walk.h"

namespace zek::test {
namespace {

// Checks that filter rendering keeps to its limits on coordinates, pixel work and memory. The
// first tests call the helpers directly on a PlannerState and often plant a counter close to its
// limit, so that a small request crosses it. The later ones compile a source, plan or render it,
// and compare the measured live_peak with the planned bytes. RasterState ties these together: it
// carries the work and live-byte counters, the pool, the bound view and the last error. A buffer
// goes back with the same byte count it was taken with, because both the live count and the pool
// work by size.
constexpr int64_t kMax = kMaxCoordinate;

// A bare state with a worker and a small coverage row.
struct PlannerState {
    RasterState state{};
    // The row of 8 doubles sets row_bytes to 64 but leaves live_bytes at 0. The pool tests rely on
    // that when they expect exact live counts.
    explicit PlannerState(int32_t n = 64) {
        raster_state_init(&state, n);
        raster_worker_create(&state, "worker");
        raster_reserve_row(&state, 8, "row");
    }
    ~PlannerState() { raster_state_release(&state); }
    // The destructor releases the state, so a copy would release the same worker, row and pool
    // twice.
    PlannerState(const PlannerState&) = delete;
    PlannerState& operator=(const PlannerState&) = delete;
    std::string error() const { return state.error_message; }
};

// ===========================================================================
// Rectangles
// ===========================================================================

TEST(Rectangles, ValidityAndGrowth) {
    // This box has half the area of the one refused at the end of the group: 2 kMax by kMax still
    // fits in int64.
    EXPECT_TRUE(rect_valid({-kMax, -kMax, kMax, 0}));
    EXPECT_TRUE(rect_valid({3, 3, 3, 9})); // empty is valid
    EXPECT_FALSE(rect_valid({-kMax - 1, 0, 0, 1}));
    EXPECT_FALSE(rect_valid({0, 0, kMax + 1, 1}));
    EXPECT_FALSE(rect_valid({5, 0, 4, 1}));
    // The area of the largest coordinate box overflows int64.
    EXPECT_FALSE(rect_valid({-kMax, -kMax, kMax, kMax}));

    Rect out{};
    ASSERT_TRUE(expand_rect({0, 0, 10, 10}, 3, false, &out));
    EXPECT_TRUE(out.x0 == -3 && out.y0 == -3 && out.x1 == 13 && out.y1 == 13);
    // With the flag set only y grows: rows -3 to 13, while x stays 0 to 10.
    ASSERT_TRUE(expand_rect({0, 0, 10, 10}, 3, true, &out));
    EXPECT_TRUE(out.x0 == 0 && out.y0 == -3 && out.x1 == 10 && out.y1 == 13);
    ASSERT_TRUE(expand_rect({4, 4, 4, 9}, 4096, false, &out)); // empty: unchanged
    EXPECT_TRUE(out.x0 == 4 && out.y0 == 4 && out.x1 == 4 && out.y1 == 9);
    // 4096 is the largest growth accepted, so 4097 fails even for a small rectangle.
    EXPECT_FALSE(expand_rect({0, 0, 10, 10}, 4097, false, &out));
    // Growing y1 gives kMax - 2 + 3 = kMax + 1, one past the coordinate range, so the result is
    // refused, not clamped.
    EXPECT_FALSE(expand_rect({0, 0, 10, kMax - 2}, 3, true, &out));

    uint64_t bytes = 0;
    // 4096 x 4096 pixels x 4 channels x 8 bytes = 536870912, exactly the live-byte limit. The
    // limit is inclusive, and one more row goes over it.
    ASSERT_TRUE(rect_bytes({0, 0, 4096, 4096}, 4, &bytes));
    EXPECT_EQ(bytes, 536870912u);
    EXPECT_FALSE(rect_bytes({0, 0, 4096, 4097}, 4, &bytes));
    EXPECT_FALSE(rect_bytes({0, 0, 2, 2}, 2, &bytes));
}

// ===========================================================================
// Budgets, the pool and views
// ===========================================================================

TEST(Budgets, PixelWorkAndLiveBytesReportTheRequestedTotal) {
    PlannerState p;
    p.state.pixel_work = 4000000000;
    // 4000000000 + 294967296 lands exactly on the limit of 4294967296, which is still allowed.
    EXPECT_TRUE(charge_pixel_work(&p.state, 294967296));
    EXPECT_EQ(p.state.pixel_work, 4294967296u);
    p.state.pixel_work = 4000000000;
    EXPECT_FALSE(charge_pixel_work(&p.state, 1000000000));
    EXPECT_EQ(p.state.error_code, RASTER_BUDGET);
    EXPECT_EQ(p.error(), "filter pixel work requested 5000000000, allowed 4294967296");

    PlannerState q;
    // Adding 5 here would wrap round to 3 and look affordable. The total saturates at the largest
    // uint64 instead, and that is the figure in the message.
    q.state.pixel_work = std::numeric_limits<uint64_t>::max() - 1;
    EXPECT_FALSE(charge_pixel_work(&q.state, 5));
    EXPECT_EQ(q.error(), "filter pixel work requested 18446744073709551615, allowed 4294967296");

    PlannerState r;
    // The counter is planted with no memory behind it. The request would bring it to 536870912 -
    // 100 + 200 = 536871012, the total in the message.
    r.state.live_bytes = kMaxLiveBytes - 100;
    EXPECT_EQ(alloc_surface_bytes(&r.state, 200), nullptr);
    EXPECT_EQ(r.error(), "filter live bytes requested 536871012, allowed 536870912");
}

TEST(Pool, OnlyLargeBuffersAreKeptAndReusedByExactSize) {
    PlannerState p;
    // One byte below the pooling threshold of 524288, so the release leaves the pool empty.
    double* small = alloc_surface_bytes(&p.state, 524287);
    ASSERT_NE(small, nullptr);
    release_buffer(&p.state, small, 524287);
    EXPECT_EQ(p.state.pool.bytes, 0u);
    EXPECT_EQ(p.state.live_bytes, 0u);

    double* large = alloc_surface_bytes(&p.state, 524288);
    ASSERT_NE(large, nullptr);
    release_buffer(&p.state, large, 524288);
    EXPECT_EQ(p.state.pool.bytes, 524288u);
    // Eight bytes more than the pooled block. Since the match is by exact size, the pooled block
    // stays where it is and pool.bytes does not change.
    double* other = alloc_surface_bytes(&p.state, 524296); // another size: a fresh block
    EXPECT_NE(other, large);
    EXPECT_EQ(p.state.pool.bytes, 524288u);
    EXPECT_EQ(alloc_surface_bytes(&p.state, 524288), large);
    // A block handed out again leaves the pool and counts as live, so it is never counted in both
    // places.
    EXPECT_EQ(p.state.pool.bytes, 0u);
    EXPECT_EQ(p.state.live_bytes, 524288u + 524296u);
    EXPECT_EQ(p.state.live_peak, 524288u + 524296u);
    release_buffer(&p.state, large, 524288);
    release_buffer(&p.state, other, 524296);
}

TEST(Pool, ReuseClearsWhatItsLastUserWrote) {
    PlannerState p;
    // 128 x 128 colour pixels: exactly the smallest pooled size.
    FilterSurface s;
    ASSERT_TRUE(new_plane(&p.state, {0, 0, 128, 128}, 4, &s));
    double* block = s.pixels;
    for (int64_t y = 10; y < 20; ++y)
        for (int64_t x = 5; x < 9; ++x) surface_at(s, x, y)[2] = 0.75;
    // The dirty rectangle is half-open and covers just the loop's writes, x 5 to 8 and y 10 to 19.
    // It has to be set before the release, because the next reuse clears by it.
    s.dirty = {5, 10, 9, 20};
    // Values outside the dirty rectangle break the surface's promise; they
    // show that a reuse clears that rectangle and nothing else.
    surface_at(s, 0, 50)[0] = 0.5;
    // x = 9 is the first column right of the dirty rectangle, on a row that is partly dirty.
    // Clearing whole rows would wipe this value and fail the check below.
    surface_at(s, 9, 12)[3] = 0.25;
    release_surface(&p.state, &s);
    EXPECT_EQ(s.pixels, nullptr);
    FilterSurface again;
    // The origin differs, but the size is again 128 x 128 x 4 x 8 = 524288 bytes, so the same
    // block comes back.
    ASSERT_TRUE(new_plane(&p.state, {-7, 3, 121, 131}, 4, &again));
    EXPECT_EQ(again.pixels, block);
    // Indexes the raw block with the first surface's layout, since the new surface's coordinates
    // start at (-7, 3) and would name other pixels.
    for (int64_t y = 10; y < 20; ++y)
        for (int64_t x = 5; x < 9; ++x) EXPECT_EQ(block[(y * 128 + x) * 4 + 2], 0.0);
    EXPECT_EQ(block[50 * 128 * 4], 0.5);
    EXPECT_EQ(block[(12 * 128 + 9) * 4 + 3], 0.25);
    // Wipes the two planted values by hand. The coming release marks nothing dirty, so nothing
    // else would clear them before the next user.
    block[50 * 128 * 4] = block[(12 * 128 + 9) * 4 + 3] = 0;
    release_surface(&p.state, &again); // nothing dirty: nothing to clear next time
    EXPECT_EQ(p.state.pool.slots[0].dirty_first, p.state.pool.slots[0].dirty_end);
    // A plain buffer is cleared whole.
    double* plain = alloc_surface_bytes(&p.state, 524296);
    // 65536 x 8 = 524288, so this is the last double of the 524296-byte block. It comes back as
    // zero only if the clear reaches the very end.
    plain[65536] = 1;
    release_buffer(&p.state, plain, 524296);
    EXPECT_EQ(alloc_surface_bytes(&p.state, 524296), plain);
    EXPECT_EQ(plain[65536], 0.0);
    release_buffer(&p.state, plain, 524296);
}

TEST(Pool, HoldsEightBuffersAndSixteenMegabytesAtMost) {
    PlannerState p;
    std::vector<double*> blocks;
    // All ten are held at once, so they are ten separate blocks. Released one by one, they would
    // just pass the same pooled block round.
    for (int i = 0; i < 10; ++i) blocks.push_back(alloc_surface_bytes(&p.state, 524288));
    for (double* b : blocks) release_buffer(&p.state, b, 524288);
    // Eight blocks come to only 4 MiB, so it is the count of slots that stops the pool here, not
    // its byte limit.
    EXPECT_EQ(p.state.pool.bytes, 8u * 524288);
    empty_pool(&p.state);

    const uint64_t four = 4194304;
    blocks.clear();
    for (int i = 0; i < 5; ++i) blocks.push_back(alloc_surface_bytes(&p.state, four));
    for (double* b : blocks) release_buffer(&p.state, b, four);
    // Five blocks of 4 MiB would need only five slots but 20 MiB. The byte limit keeps four of
    // them, 16 MiB in all.
    EXPECT_EQ(p.state.pool.bytes, 4 * four);
    EXPECT_EQ(p.state.live_bytes, 0u);
}

TEST(Pool, IsDroppedWhenMemoryIsTight) {
    PlannerState p;
    const uint64_t four = 4194304;
    release_buffer(&p.state, alloc_surface_bytes(&p.state, four), four);
    ASSERT_EQ(p.state.pool.bytes, four);
    // Near the live budget the pool would push the process past it.
    p.state.live_bytes = kMaxLiveBytes - 5 * 1048576;
    // The request alone fits, leaving 3 MiB of budget. With the 4 MiB still in the pool the total
    // would be 1 MiB over, so the pool is emptied first.
    double* b = alloc_surface_bytes(&p.state, 2 * 1048576);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(p.state.pool.bytes, 0u);
    release_buffer(&p.state, b, 2 * 1048576);
    // Removes the planted count, which no buffer stands behind, so that the second half starts
    // from a true zero.
    p.state.live_bytes = 0;

    // A failed allocation with a full pool drops the pool and tries again.
    release_buffer(&p.state, alloc_surface_bytes(&p.state, four), four);
    set_allocation_failure(1);
    // No pooled block has this size, so the request goes to the allocator and meets the planted
    // failure. The retry succeeds because only the first allocation is made to fail.
    b = alloc_surface_bytes(&p.state, 1048576);
    set_allocation_failure(0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(p.state.pool.bytes, 0u);
    release_buffer(&p.state, b, 1048576);
    // With nothing in the pool there is no memory to give back, so the next failure is final and
    // is reported.
    empty_pool(&p.state);
    set_allocation_failure(1);
    EXPECT_EQ(alloc_surface_bytes(&p.state, 1000), nullptr);
    set_allocation_failure(0);
    EXPECT_EQ(p.state.error_code, RASTER_NO_MEMORY);
    EXPECT_EQ(p.error(), "out of memory allocating filter surface");
}

TEST(Views, BindingChecksTheViewAndGrowsTheRow) {
    PlannerState p;
    FilterSurface s;
    ASSERT_TRUE(new_plane(&p.state, {-50, 10, 50, 20}, 4, &s));
    uint64_t live = p.state.live_bytes;
    ASSERT_TRUE(bind_view(&p.state, s, {-40, 12, 45, 15}));
    EXPECT_EQ(p.state.width, 85);
    EXPECT_EQ(p.state.height, 3);
    EXPECT_EQ(p.state.origin_x, -40);
    EXPECT_EQ(p.state.origin_y, 12);
    // The stride stays the surface's 100 pixels although the view is 85 wide, so stepping down a
    // row still lands in the same column.
    EXPECT_EQ(p.state.stride, 100);
    EXPECT_EQ(p.state.pixels, surface_at(s, -40, 12));
    EXPECT_EQ(p.state.row_bytes, 85u * 8);
    // The row grows from 8 to 85 doubles, and live_bytes rises by the difference only: 680 - 64 =
    // 616.
    EXPECT_EQ(p.state.live_bytes, live + 85 * 8 - 64);
    EXPECT_TRUE(bind_view(&p.state, s, {60, 60, 60, 70})); // empty views bind anywhere

    // x1 = 51 is one past the surface's right edge at 50.
    EXPECT_FALSE(bind_view(&p.state, s, {-40, 12, 51, 15}));
    EXPECT_EQ(p.state.error_code, RASTER_BAD_ARGUMENT);
    EXPECT_EQ(p.error(), "invalid filter surface view");
    release_surface(&p.state, &s);

    // Too wide for the raster target, checked before anything is touched.
    PlannerState q;
    double dummy[4];
    FilterSurface wide{{-kMax, 0, kMax, 1}, {}, {}, 2 * kMax, 4, 0, dummy};
    // The view lies within the surface, so the refusal comes from its width, 1 + kMax, and not
    // from the bounds check.
    EXPECT_FALSE(bind_view(&q.state, wide, {-kMax, 0, 1, 1}));
    EXPECT_EQ(q.state.error_code, RASTER_BUDGET);
    EXPECT_EQ(q.error(), "filter surface dimensions exceeded");

    PlannerState r;
    FilterSurface t;
    ASSERT_TRUE(new_plane(&r.state, {0, 0, 100, 1}, 4, &t));
    r.state.live_bytes = kMaxLiveBytes - 10;
    // The new row needs 100 x 8 = 800 bytes in place of 64. That adds 736 where only 10 are left.
    EXPECT_FALSE(bind_view(&r.state, t, {0, 0, 100, 1}));
    EXPECT_EQ(r.error(), "filter coverage row budget exceeded");
    // Puts back the true count before the release, which subtracts t.bytes from it.
    r.state.live_bytes = t.bytes;
    release_surface(&r.state, &t);
}

// ===========================================================================
// Plans
// ===========================================================================

TEST(Plans, ItemsOnlyPlanOneSurfaceAndOneRow) {
    SourceScene scene("V3 :r CWW8 :b R88GG0 :g CMM4");
    ASSERT_TRUE(scene.ok());
    RasterState state;
    raster_state_init(&state, 1024);
    uint64_t planned = 0;
    ASSERT_TRUE(plan_list(&state, scene.view, scene_roots(scene.view), {0, 0, 1024, 1024}, 0,
                          &planned));
    // The surface takes 1024 x 1024 x 4 x 8 = 33554432 bytes and the coverage row 1024 x 8 = 8192.
    EXPECT_EQ(planned, 33554432u + 8192u);
    // One charge of 1048576 pixels for each of the three items and one more for the surface.
    EXPECT_EQ(state.pixel_work, 4u * 1048576);
    EXPECT_EQ(state.live_bytes, 0u); // planning allocates nothing
    raster_state_release(&state);
}

// At 1024 x 1024 the work limit allows 4096 passes of 1048576 pixels. These items use all of them,
// and the surface's own pass makes 4097 x 1048576 = 4296015872.
std::string many_items() {
    // 63 x 63 + 63 + 63 + 1 = 4096 items at the top level.
    return "V3 { C001@*_ }*_ C001@*_ C001@*_ C001";
}

TEST(Plans, BudgetFailuresComeBeforeAnyDrawing) {
    struct Case {
        const char* what;
        std::string source;
        int32_t n;
        // Changes the compiled scene before it is rendered, for data the source alone does not
        // give. Null when the source is enough.
        void (*plant)(SourceScene&);
        const char* message;
    };
    // Sizes are picked so that the named limit is the one hit. The nesting case runs at 64 to keep
    // its surfaces small, while at 4096 the surface alone uses all 536870912 live bytes and leaves
    // none for the row.
    const Case cases[] = {
        {"pixel work", many_items(), 1024, nullptr,
         "filter pixel work requested 4296015872, allowed 4294967296"},
        {"live memory", nested_groups(16, ":r CWW8 CWW4"), 1024, nullptr,
         "filter live compositing-buffer budget exceeded"},
        {"nesting", nested_groups(16, ":r CWW8 CWW4"), 64,
         [](SourceScene& s) {
             // One more group than the compiler can nest.
             static SceneNode extra{};
             // Static, like the node, because the scene keeps pointing at both after the lambda
             // returns and the render reads them later.
             static SceneNode* extra_list[1] = {&extra};
             SceneNode* inner = innermost_group(s);
             // The copy must come before the children are replaced. Taken afterwards, extra would
             // list itself as its child and the tree would never end.
             extra = *inner;
             inner->children = NodeList{extra_list, 1, 1};
         },
         "filter scene nesting exceeds 16"},
        {"surface size", "V3 { :r CWW8 }::+22r", 1024,
         [](SourceScene& s) { s.root(0).shadows[0].dx = s.root(0).shadows[0].dy = 500; },
         "filter surface size limit exceeded"},
        {"coverage row at 4096", "V3", 4096, nullptr,
         "filter planned coverage-row budget exceeded"},
    };
    for (const Case& c : cases) {
        SourceScene scene(c.source);
        ASSERT_TRUE(scene.ok()) << c.what << ": " << scene.compiled.message();
        if (c.plant != nullptr) c.plant(scene);
        FilterRun run(scene.view, {0, 0, c.n, c.n}, c.n);
        EXPECT_FALSE(run.ok) << c.what;
        EXPECT_EQ(run.state.error_code, RASTER_BUDGET) << c.what;
        EXPECT_EQ(run.error(), c.message) << c.what;
        // A peak of zero shows that no surface was ever allocated, and the null worker that
        // drawing was not even prepared.
        EXPECT_EQ(run.state.live_peak, 0u) << c.what;
        EXPECT_EQ(run.state.worker, nullptr) << c.what;
    }
}

// Group-heavy scenes: nesting, masks holding groups, clips, blur and
// shadows, erase, and many sibling groups.
const char* const kGroupHeavy[] = {
    kBusyTree,
    "V3 [C CWWS ] { { :r CWW8 :b CMM6 }::~2+33~1k+!11y%0.8 { :g R88880 }::@C }::~1%0.9",
    "V3 [M R00W=0 { :k CWW9 }::~1+22r ] { :r CWWF :b CMMA }::+!22~2k+44r@@M%0.7 { :y C00K }::~3",
    "V3 { { :r C442 :#00f8 C552 }+XW*_::%0.7 }+WX*4",
    "V3 [C R88uu0 ] { { { :r CWWK }::~0.5%0.9 }::@C }::+00~4k",
};

TEST(Plans, LiveBytesStayWithinThePlannedPeak) {
    for (const char* source : kGroupHeavy) {
        SourceScene scene(source);
        ASSERT_TRUE(scene.ok()) << source << ": " << scene.compiled.message();
        for (int32_t n : {64, 128, 256}) {
            FilterRun run(scene.view, {0, 0, n, n}, n);
            ASSERT_TRUE(run.ok) << source << ": " << run.error();
            // Guards the next check, which a render that allocated nothing would pass without
            // proving anything.
            EXPECT_GT(run.state.live_peak, 0u);
            EXPECT_LE(run.state.live_peak, run.planned) << source << " at " << n;
            // Everything but the output surface and the row is handed back.
            EXPECT_EQ(run.state.live_bytes, run.surface.bytes + run.state.row_bytes) << source;
        }
        // A window in the middle plans and stays within its plan too.
        FilterRun window(scene.view, {40, -10, 200, 90}, 256);
        // The window is 160 x 100 and starts above the canvas at y = -10, so planning also meets a
        // negative origin and a rectangle that is not square.
        ASSERT_TRUE(window.ok) << window.error();
        EXPECT_LE(window.state.live_peak, window.planned) << source;
    }
}

TEST(Plans, AllocationFailuresEndInOutOfMemoryAndLeakNothing) {
    // Which message appears depends on the allocation that failed, so each step may end in any one
    // of these.
    static const std::set<std::string> messages = {
        "out of memory", "out of memory allocating the framebuffer",
        "out of memory allocating filter surface", "out of memory preparing clip",
        "out of memory storing clip edges", "out of memory storing clip crossings"};
    for (const char* source : kGroupHeavy) {
        SourceScene scene(source);
        ASSERT_TRUE(scene.ok());
        // 128 pixels: full-size surfaces are large enough for the pool.
        const Rendered reference = render(scene.view, 128);
        // The reference is rendered before any failure is armed, so it can serve as the expected
        // image for every step.
        ASSERT_EQ(reference.code, 0) << reference.message;
        struct Outcome {
            RasterCode code;
            FramebufferOut out;
            RasterStatus status;
        };
        walk_allocation_failures(
            [&] {
                // Starts zeroed, so a failing render that never sets the output still reads as
                // null pixels.
                Outcome o{};
                o.code = raster_framebuffer(&scene.view, 128, &o.out, &o.status);
                return o;
            },
            [&](Outcome& o, bool, uint64_t k) {
                // Success does not mean that nothing failed: a surface allocation may have emptied
                // the pool and tried again. The image must then still equal the reference exactly.
                if (o.code == RASTER_OK) {
                    // Either nothing failed, or a pooled retry recovered.
                    EXPECT_TRUE(std::equal(reference.pixels.begin(), reference.pixels.end(),
                                           o.out.pixels))
                        << k;
                    release_framebuffer(&o.out);
                    return;
                }
                EXPECT_EQ(o.code, RASTER_NO_MEMORY) << source << " k = " << k;
                EXPECT_TRUE(messages.count(o.status.message)) << k << ": " << o.status.message;
                // A failed render hands over no framebuffer, so there is nothing to release on
                // this path.
                EXPECT_EQ(o.out.pixels, nullptr);
            });
    }
}

} // namespace
} // namespace zek::test

// Clipping by the union of clip items.
#include <gtest/gtest.h>

#include "raster/raster_fixture.h"

namespace zek::test {
namespace {

// A clip list over its own items; nodes reference them in order.
struct ClipList {
    // Deques leave existing elements in place as more are appended, so a reference returned by
    // add() stays usable while later items are added.
    std::deque<TestItem> sources;
    std::vector<SceneItem> items;
    std::deque<SceneNode> nodes;
    std::vector<SceneNode*> pointers;
    NodeList list{};
    SceneView view{};

    TestItem& add() {
        sources.emplace_back();
        SceneNode node{};
        node.kind = NODE_ITEM;
        // The index counts sources only, so it still matches the items array when add_group() has
        // put nodes without an item in between.
        node.item = sources.size() - 1;
        nodes.push_back(node);
        return sources.back();
    }
    void add_group() {
        SceneNode node{};
        node.kind = NODE_GROUP;
        nodes.push_back(node);
    }
    // Call this after the last add() and before clipping: list and view only point into the
    // vectors filled here, so a later add() would not be seen. Both vectors are cleared first,
    // which makes a second call harmless.
    void finish() {
        items.clear();
        for (TestItem& t : sources) items.push_back(t.get());
        pointers.clear();
        for (SceneNode& n : nodes) pointers.push_back(&n);
        list = NodeList{pointers.data(), pointers.size(), pointers.size()};
        view = SceneView{items.data(), items.size(), nullptr, 1, 1};
    }
};

// An 8x8 canvas filled with opaque white, then clipped.
struct Clipped {
    Canvas canvas;
    explicit Clipped(ClipList& clip, bool filter_mode = false) {
        // With every channel at 1, the values left after the clip are the clip coverage itself.
        for (double& v : canvas.pixels) v = 1;
        clip.finish();
        canvas.state.filter_mode = filter_mode;
        clip_rect(&canvas.state, clip.view, clip.list, canvas.pixels.data(), 0, 8, 0, 8);
    }
    double alpha(int x, int y) const { return canvas.alpha(x, y); }
};

TEST(Clip, UnionKeepsEachItemsRule) {
    // An even-odd item with a self-overlap hole at [3, 5)^2, and a nonzero
    // item covering [4, 6)^2: the union is inside wherever either is.
    ClipList clip;
    clip.add().rect(1, 1, 5, 5).rect(3, 3, 7, 7).rule('e');
    clip.add().rect(4, 4, 6, 6).rule('n');
    Clipped c(clip);
    EXPECT_EQ(c.canvas.state.error_code, 0);
    EXPECT_EQ(c.alpha(2, 2), 1.0);
    // Winding is counted per item: one nonzero count over all contours would reach 2 here and fill
    // the hole.
    EXPECT_EQ(c.alpha(3, 3), 0.0); // hole of the even-odd item only
    EXPECT_EQ(c.alpha(4, 4), 1.0); // hole, but inside the second item
    EXPECT_EQ(c.alpha(6, 6), 1.0);
    EXPECT_EQ(c.alpha(0, 0), 0.0);
    // Colour scales with alpha.
    EXPECT_EQ(c.canvas.at(3, 3)[0], 0.0);
    EXPECT_EQ(c.canvas.at(2, 2)[0], 1.0);
}

TEST(Clip, OverlappingItemsCountOnce) {
    ClipList clip;
    clip.add().rect(1, 1, 5, 5).rule('n');
    clip.add().rect(3, 3, 7, 7).rule('e');
    Clipped c(clip);
    // Both items cover this pixel fully, so summing their coverage would give 2 and toggling would
    // give 0.
    EXPECT_EQ(c.alpha(4, 4), 1.0);
    EXPECT_EQ(c.alpha(2, 2), 1.0);
    EXPECT_EQ(c.alpha(6, 6), 1.0);
    // Within the box around both squares, but in neither of them.
    EXPECT_EQ(c.alpha(6, 1), 0.0);
}

TEST(Clip, PartialCoverageScalesPixels) {
    ClipList clip;
    clip.add().rect(1.25, 0, 3.75, 8);
    Clipped c(clip);
    // Column 1 is covered from 1.25 to 2, which is 0.75. Quarters are exact in binary, so equality
    // can be tested without a tolerance.
    EXPECT_EQ(c.alpha(1, 0), 0.75);
    EXPECT_EQ(c.canvas.at(1, 0)[1], 0.75);
    EXPECT_EQ(c.alpha(2, 0), 1.0);
}

TEST(Clip, ItemsWithoutAreaHideEverything) {
    ClipList clip;
    // The path goes out and back along one line and encloses nothing. Such a clip must hide the
    // whole canvas, not count as having no clip.
    clip.add().polygon({1, 1, 6, 6, 1, 1});
    Clipped c(clip);
    EXPECT_EQ(c.canvas.state.error_code, 0);
    EXPECT_EQ(c.canvas.total_alpha(), 0.0);
}

TEST(Clip, StrokeAndPaintAreIgnored) {
    ClipList clip;
    TestItem& item = clip.add();
    item.rect(2, 2, 4, 4).no_fill().stroked(4);
    item.fill.paint.op = PAINT_OUT;
    Clipped c(clip);
    // The 2 x 2 fill area alone gives 4; a stroke of width 4 would add coverage outside the
    // square.
    EXPECT_EQ(c.canvas.total_alpha(), 4.0);
}

TEST(Clip, BoundsAreConservative) {
    ClipList clip;
    clip.add().rect(2.5, 1.5, 4.25, 3.5);
    clip.finish();
    Canvas canvas;
    ClipMask mask;
    ASSERT_TRUE(prepare_clip(&canvas.state, clip.view, clip.list, &mask));
    EXPECT_TRUE(mask.bounds_valid);
    // The rectangle touches columns 2 to 4 and rows 1 to 3, so tight half-open bounds would be 2,
    // 1, 5, 4. Each expected side lies one pixel further out.
    EXPECT_EQ(mask.x0, 1);
    EXPECT_EQ(mask.y0, 0);
    EXPECT_EQ(mask.x1, 6);
    EXPECT_EQ(mask.y1, 5);
    EXPECT_EQ(mask.item_count, 1u);
    EXPECT_EQ(mask.edge_count, 2u); // the two vertical sides
    // The charge is for all 8 canvas rows, not just the 5 within the bounds: 8 x 2 x 8 = 128.
    EXPECT_EQ(canvas.state.pixel_work, 8u * 2 * 8);
    release_clip(&mask);
    ClipList empty;
    empty.add().polygon({1, 1, 2, 2});
    empty.finish();
    // A clip without edges is still a success; only bounds_valid tells the caller that there is no
    // area.
    ASSERT_TRUE(prepare_clip(&canvas.state, empty.view, empty.list, &mask));
    EXPECT_FALSE(mask.bounds_valid);
    release_clip(&mask);
}

TEST(Clip, ApplyRespectsRowsAndColumns) {
    ClipList clip;
    clip.add().rect(0, 0, 1, 1);
    clip.finish();
    Canvas canvas;
    for (double& v : canvas.pixels) v = 1;
    ClipMask mask;
    ASSERT_TRUE(prepare_clip(&canvas.state, clip.view, clip.list, &mask));
    // Rows come first, then columns, both half-open. The limits 100 and -5 lie outside the 8 x 8
    // canvas and have to be cut to it.
    apply_clip(&canvas.state, mask, canvas.pixels.data(), 2, 100, -5, 3);
    release_clip(&mask);
    EXPECT_EQ(canvas.alpha(0, 0), 1.0); // rows above 2 untouched
    EXPECT_EQ(canvas.alpha(0, 2), 0.0);
    EXPECT_EQ(canvas.alpha(2, 7), 0.0);
    EXPECT_EQ(canvas.alpha(3, 7), 1.0); // columns from 3 untouched
}

TEST(Clip, Failures) {
    {
        ClipList clip;
        clip.add().rect(0, 0, 4, 4);
        clip.add_group();
        Clipped c(clip);
        EXPECT_EQ(c.canvas.state.error_code, RASTER_BAD_ARGUMENT);
        EXPECT_EQ(c.canvas.error(), "effect-bearing group in clip");
    }
    // Budgets count over the render and hold only outside filter mode: one
    // edge short of the edge limit, and 100 short of the work limit while
    // this clip scans 8 rows x 2 edges x 8.
    struct Budget {
        // Totals already used before this clip. Each case leaves the other at 0 so that just one
        // limit is passed: 4194303 + 2 edges, or 2^32 - 100 + 128 work.
        uint64_t clip_edges, pixel_work;
        const char* message;
    } budgets[] = {{4194303, 0, "experimental clip edge budget exceeded"},
                   {0, (uint64_t{1} << 32) - 100, "experimental clip scan budget exceeded"}};
    for (const Budget& b : budgets) {
        for (bool filter : {false, true}) {
            ClipList clip;
            clip.add().rect(0, 0, 4, 4);
            clip.finish();
            // A fresh canvas for each run, since the state carries both the running totals and the
            // error.
            Canvas canvas;
            canvas.state.filter_mode = filter;
            canvas.state.clip_edges = b.clip_edges;
            canvas.state.pixel_work = b.pixel_work;
            ClipMask mask;
            // The same totals must fail with filter mode off and succeed with it on, so the
            // expected result equals the flag.
            EXPECT_EQ(prepare_clip(&canvas.state, clip.view, clip.list, &mask), filter);
            release_clip(&mask);
            EXPECT_EQ(canvas.error(), filter ? "" : b.message);
        }
    }
    {
        ClipList clip;
        // The end angle 1e12 is itself finite; it is the number of chords needed for the sweep
        // that gets refused, and the error must reach the canvas state through the clip call.
        clip.add().path({seg('M', {26, 16}), seg('A', {16, 16, 10, 10, 0, 1e12})});
        Clipped c(clip);
        EXPECT_EQ(c.canvas.error(), "arc flattening count is not finite");
    }
}

} // namespace
} // namespace zek::test

// Group semantics through real sources: isolation, alpha, erase, masks and
// clips, drawn by the filter renderer and by the tree compositor, which must
// agree to the last bit.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "effects/render_fixture.h"

namespace zek::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Pixel = std::array<double, 4>;

// Copies the four premultiplied channels into an array, so two pixels compare by exact value. at()
// checks no bounds: the render must have succeeded, and x and y must lie in 0 to n - 1.
Pixel pixel(const Rendered& r, int x, int y) {
    const double* p = r.at(x, y);
    return {p[0], p[1], p[2], p[3]};
}

// One source and one probed pixel. The expected channels are premultiplied and compared without
// tolerance, which works because 0, 0.5 and 1 are exact in binary. Black at group alpha 0.5 over
// white gives 0 * 0.5 + 1 * (1 - 0.5) = 0.5 per colour channel and 0.5 + 0.5 = 1 for alpha.
struct GroupCase {
    const char* what;
    const char* source;
    int x, y;
    Pixel expected;
};

// n = 64, so canvas units are pixels.  White is #fff, black #000.
const GroupCase kGroupCases[] = {
    {"alpha over opaque, one item drawn directly", "V3 :#fff R00==0 { :#000 R88880 }::%0.5", 10,
     10, {0.5, 0.5, 0.5, 1}},
    {"alpha over opaque, isolated", "V3 :#fff R00==0 { :#000 R88880 R88440 }::%0.5", 10, 10,
     {0.5, 0.5, 0.5, 1}},
    {"overlap of two opaque items shows the upper one only",
     "V3 :#fff R00==0 { :#f00 R88880 :#00f RC8880 }::%0.5", 13, 10, {0.5, 0.5, 1, 1}},
    {"beside the overlap", "V3 :#fff R00==0 { :#f00 R88880 :#00f RC8880 }::%0.5", 17, 10,
     {0.5, 0.5, 1, 1}},
    {"a lone erase is isolated and erases nothing below", "V3 :#fff R00==0 { :- R88880 }::%0.5",
     10, 10, {1, 1, 1, 1}},
    {"erase inside the group cuts only the group",
     "V3 :#fff R00==0 { :#000 R88880 :- R88880 }::%0.5", 10, 10, {1, 1, 1, 1}},
    {"half-opaque mask shows half the group",
     "V3 [M :#000%0.5 R00==0 ] :#fff R00==0 { :#000 R88880 }::@@M", 10, 10, {0.5, 0.5, 0.5, 1}},
    {"mask opaque on the left: left side shown",
     "V3 [M R00W=0 ] :#fff R00==0 { :#000 R00==0 }::@@M", 10, 10, {0, 0, 0, 1}},
    {"mask opaque on the left: right side hidden",
     "V3 [M R00W=0 ] :#fff R00==0 { :#000 R00==0 }::@@M", 40, 10, {1, 1, 1, 1}},
    {"transparent mask hides the group", "V3 [M :#0000 R00==0 ] :#fff R00==0 { :#000 R00==0 }::@@M",
     10, 10, {1, 1, 1, 1}},
    {"clip with alpha: inside", "V3 [C R00W=0 ] :#fff R00==0 { :#000 R00==0 }::@C%0.5", 10, 10,
     {0.5, 0.5, 0.5, 1}},
    {"clip with alpha: outside", "V3 [C R00W=0 ] :#fff R00==0 { :#000 R00==0 }::@C%0.5", 40, 10,
     {1, 1, 1, 1}},
    {"opaque clip-only group: inside", "V3 [C R00W=0 ] { :#000 R00==0 }::@C", 10, 10,
     {0, 0, 0, 1}},
    {"opaque clip-only group: outside", "V3 [C R00W=0 ] { :#000 R00==0 }::@C", 40, 10,
     {0, 0, 0, 0}},
    {"clip and mask together",
     "V3 [C R00W=0 ] [M :#000%0.5 R00==0 ] :#fff R00==0 { :#000 R00==0 }::@C@@M", 10, 10,
     {0.5, 0.5, 0.5, 1}},
    {"a group that draws nothing", "V3 :#fff R00==0 { }::%0.5", 10, 10, {1, 1, 1, 1}},
};

// Compiles each source under two profiles and checks the table's pixel on the first render only.
// The comparison of whole buffers at the end extends that check to the second render.
TEST(GroupSemantics, FilterRendererAndTreeCompositorGiveTheExpectedPixels) {
    for (const GroupCase& c : kGroupCases) {
        SourceScene filtered(c.source, "art-r45-f1");
        SourceScene tree(c.source, "art-r45");
        ASSERT_TRUE(filtered.ok() && tree.ok()) << c.what << ": " << filtered.compiled.message();
        Rendered a = render(filtered.view, 64);
        Rendered b = render(tree.view, 64);
        // These must be ASSERTs: a failed render can leave the pixel vector empty, and pixel()
        // would then read past it.
        ASSERT_EQ(a.code, 0) << c.what << ": " << a.message;
        ASSERT_EQ(b.code, 0) << c.what << ": " << b.message;
        EXPECT_EQ(pixel(a, c.x, c.y), c.expected) << c.what;
        // Covers all 64 * 64 * 4 = 16384 channels, so a difference away from the probed pixel also
        // fails.
        EXPECT_EQ(a.pixels, b.pixels) << c.what;
    }
}

// Both scenes use the default profile. The group is the sole root here and has alpha 1, so its
// erase must act on the background drawn inside the same group, just as in the plain list.
TEST(GroupSemantics, OpaqueGroupWithoutEffectsDrawsLikeItsChildren) {
    const std::string background = ":#fff R00==0 ";
    const std::string shapes = ":r/1k CWW8 :#00f8 CMM9 :- CKK3";
    SourceScene grouped("V3 { " + background + shapes + " }::%1");
    SourceScene plain("V3 " + background + shapes);
    ASSERT_TRUE(grouped.ok() && plain.ok());
    Rendered a = render(grouped.view, 96);
    EXPECT_EQ(a.pixels, render(plain.view, 96).pixels);
    EXPECT_EQ(a.at(30, 30)[3], 0.0); // the erase reaches the background
    // Beside other nodes the same group is isolated: its erase no longer
    // reaches what lies below.
    SourceScene beside("V3 " + background + "{ " + shapes + " }::%1");
    ASSERT_TRUE(beside.ok());
    // The background is now a separate root below the group. The erase clears only the group's own
    // pixels, so the opaque background keeps alpha 1 at the pixel that was 0 above.
    EXPECT_EQ(render(beside.view, 96).at(30, 30)[3], 1.0);
}

// The first name selects the filter driver, the second the tree compositor it is compared with.
const std::pair<const char*, const char*> kTreeProfiles[] = {{"art-r45-f1", "art-r45"},
                                                            {"icon-r45-f1", "icon-r45"}};
// Here the second name selects the flat driver, so sources used with these pairs must contain no
// groups.
const std::pair<const char*, const char*> kFlatProfiles[] = {{"art-r45-f1", "art"},
                                                            {"icon-r45-f1", "icon"}};

TEST(GroupSemantics, DriversAgreeOnABusyTree) {
    for (const auto& [filter_profile, tree_profile] : kTreeProfiles) {
        SourceScene filtered(kBusyTree, filter_profile);
        SourceScene tree(kBusyTree, tree_profile);
        ASSERT_TRUE(filtered.ok()) << filtered.compiled.message();
        ASSERT_TRUE(tree.ok()) << tree.compiled.message();
        // The canvas is 64 units wide: 128 gives two pixels per unit, while 37 gives about 0.58,
        // so whole-unit edges mostly fall inside pixels and partial coverage is compared too.
        for (int32_t n : {37, 128}) {
            Rendered a = render(filtered.view, n);
            Rendered b = render(tree.view, n);
            ASSERT_EQ(a.code, 0) << a.message;
            ASSERT_EQ(b.code, 0) << b.message;
            EXPECT_EQ(a.pixels, b.pixels) << filter_profile << " at " << n;
        }
    }
}

TEST(GroupSemantics, FlatDriverAgreesWithTheFilterDriverWithoutGroups) {
    const char* source = "V3 :#fff R00==0 :r/1k CWW8 :#00f8 RCC880 :- CKK4 &n :q SKKA55 "
                         ":#f0f/2#0f0 NWWA6";
    for (const auto& [filter_profile, flat_profile] : kFlatProfiles) {
        SourceScene filtered(source, filter_profile);
        SourceScene flat(source, flat_profile);
        ASSERT_TRUE(filtered.ok() && flat.ok()) << flat.compiled.message();
        Rendered a = render(filtered.view, 50);
        Rendered b = render(flat.view, 50);
        ASSERT_EQ(a.code, 0);
        ASSERT_EQ(b.code, 0);
        EXPECT_EQ(a.pixels, b.pixels) << flat_profile;
    }
}

TEST(GroupSemantics, ClipWithoutAreaHidesTheGroupAndItsShadow) {
    // The compiler never emits an item without contours; planting one
    // gives a clip list whose items have no area.
    SourceScene scene("V3 [C R00880 ] :#fff R00==0 { :#000 R88880 }::+22r@C");
    ASSERT_TRUE(scene.ok()) << scene.compiled.message();
    // Root 0 is the white background, so the group is root 1. The reference leads into the
    // compiled scene itself, which the view made at construction must still see after the edit.
    SceneNode& group = scene.root(1);
    // Guards the access to the clip's first item below.
    ASSERT_TRUE(group.has_clip);
    // A clip node holds an index into the scene's item table, so the contour count is changed
    // there. The clip list keeps its one entry: an empty clip area must hide everything, not count
    // as no clip.
    scene.item(group.clip.items[0]->item).subpath_count = 0;
    SourceScene background("V3 :#fff R00==0");
    EXPECT_EQ(render(scene.view, 64).pixels, render(background.view, 64).pixels);
}

TEST(GroupSemantics, ItemReferencesOutsideTheSceneAreRefused) {
    SourceScene scene("V3 { :r CWW8 CWW4 }::%0.5");
    ASSERT_TRUE(scene.ok());
    // The group is root 0 and has two children. The second now carries index 99, far beyond this
    // small scene's items, and the renderer must report an error instead of reading there.
    scene.root(0).children.items[1]->item = 99;
    Rendered r = render(scene.view, 16);
    EXPECT_EQ(r.code, RASTER_BAD_ARGUMENT);
    EXPECT_EQ(r.message, "item reference out of range");
}

TEST(GroupCompositing, VectorFormGivesTheScalarSums) {
    // Edge values in every channel of source and target, then seeded noise;
    // each vector form against the scalar one, bit for bit (NaN for NaN),
    // with a guard pixel past the end.
    const double edges[] = {0, -0.0, 1, 0.5, 1e-310, -1e-310, 2, -0.25, kNaN, kInf, -kInf,
                            1e300, 0.1};
    // Flat RGBA buffers with four doubles per pixel. The 13 edge values paired with each other
    // give 169 pixels, with each value reaching source alpha as s.
    std::vector<double> source, target;
    for (double s : edges)
        for (double t : edges) {
            source.insert(source.end(), {s, t, s * 0.5, s});
            target.insert(target.end(), {t, s, t, t * 0.25});
        }
    // The fixed seed repeats the same noise on every run. The range reaches slightly past 0 and 1
    // on both sides, so out-of-range channels are covered as well.
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> unit(-0.1, 1.1);
    // Each pass adds one channel to both buffers, so 4 * 301 passes add 301 whole pixels and keep
    // the buffers equally long.
    for (int i = 0; i < 4 * 301; ++i) {
        source.push_back(unit(rng));
        target.push_back(unit(rng));
    }
    // Counted in pixels, not doubles: 169 + 301 = 470. The guard pixels are appended later to the
    // copies, so the count leaves them out.
    const int64_t count = static_cast<int64_t>(source.size() / 4);
    for (double alpha : {0.0, 1.0, 0.6, 0.3333333333333333}) {
        // Compositing writes into its first argument, so each alpha and each level starts from a
        // fresh copy of the target.
        std::vector<double> scalar = target;
        scalar.insert(scalar.end(), {7, 7, 7, 7});
        // Level 0 is the scalar form and the reference for the others, so it has to be available.
        ASSERT_TRUE(composite_pixels_at(0, scalar.data(), source.data(), count, alpha));
        for (int level = 1; level <= 2; ++level) {
            std::vector<double> vector = target;
            vector.insert(vector.end(), {7, 7, 7, 7});
            // A level that returns false is skipped rather than failed, so the test also passes
            // where a vector form cannot run.
            if (!composite_pixels_at(level, vector.data(), source.data(), count, alpha)) continue;
            // A NaN's sign and payload follow the operand order the compiler
            // picks for a product or sum, in the scalar form as well.
            for (size_t i = 0; i < scalar.size(); ++i) {
                // Skips only when both are NaN. A NaN on one side alone goes on to the bit
                // comparison and fails there.
                if (std::isnan(vector[i]) && std::isnan(scalar[i])) continue;
                // Comparing bits tells -0.0 from 0.0, which == would treat as equal. The loop runs
                // over the guard's four values too, so a vector form writing beyond pixel 469
                // shows up here.
                ASSERT_EQ(std::bit_cast<uint64_t>(vector[i]), std::bit_cast<uint64_t>(scalar[i]))
                    << "level " << level << ", alpha " << alpha << ", value " << i;
            }
        }
    }
}

} // namespace
} // namespace zek::test

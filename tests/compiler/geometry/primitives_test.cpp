// Primitive shapes: their contours, exact vertex angles, and every check.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/geometry/geometry_reader.h"

namespace {

using zek::test::expect_table;
using zek::test::read_text;

TEST(Primitives, Contours) {
    expect_table({
        {"C888", "M 16 8 A 8 8 8 8 0 1 Z"},
        {"E8843", "M 12 8 A 8 8 4 3 0 1 Z"},
        {"R12340", "M 1 2 L 4 2 L 4 6 L 1 6 Z"},
        // Rounded corners clockwise from the top right, each followed by its edge.
        {"R00881",
         "M 7 0 A 7 1 1 1 0.75 0.25 L 8 7 A 7 7 1 1 0 0.25 L 1 8 A 1 7 1 1 0.25 0.25 L 0 1 "
         "A 1 1 1 1 0.5 0.25 L 7 0 Z"},
        // 2r = w = h: four quarter arcs and no zero-length edge.
        {"R00884",
         "M 4 0 A 4 4 4 4 0.75 0.25 A 4 4 4 4 0 0.25 A 4 4 4 4 0.25 0.25 A 4 4 4 4 0.5 0.25 Z"},
        // 2r = h < w: only the horizontal edges remain.
        {"R00G84",
         "M 12 0 A 12 4 4 4 0.75 0.25 A 12 4 4 4 0 0.25 L 4 8 A 4 4 4 4 0.25 0.25 "
         "A 4 4 4 4 0.5 0.25 L 12 0 Z"},
        // Vertex 0 straight above the centre, then clockwise on screen.
        {"N8844", "M 8 4 L 12 8 L 8 12 L 4 8 Z"},
        {"S88422", "M 8 4 L 10 8 L 8 12 L 6 8 Z"},
        {"A8880111", "M 16 8 A 8 8 8 8 0 1 Z"},
        {"A8880134", "M 16 8 A 8 8 8 8 0 0.75"},
        {"A8880134!", "M 16 8 A 8 8 8 8 0 0.75 Z"},
        // A start of 5/4 is the start 1/4.
        {"A8885434", "M 8 16 A 8 8 8 8 0.25 0.75"},
        {"A8881434", "M 8 16 A 8 8 8 8 0.25 0.75"},
        // Slots from a # list and from expressions.
        {"C#8,8,2.5", "M 10.5 8 A 8 8 2.5 2.5 0 1 Z"},
        {"N88$(3+1)$(2*2)", "M 8 4 L 12 8 L 8 12 L 4 8 Z"},
    });
}

TEST(Primitives, HexagonIsSymmetricToTheLastBit) {
    // Vertices at -1/4, -1/12, 1/12, 1/4, 5/12 and 7/12 of a turn.
    EXPECT_EQ(read_text("N#0,0,1,6"),
              "M 0 -1 L 0.8660254037844387 -0.49999999999999994 "
              "L 0.8660254037844387 0.49999999999999994 L 0 1 "
              "L -0.8660254037844387 0.49999999999999994 "
              "L -0.8660254037844387 -0.49999999999999994 Z");
}

TEST(Primitives, GearWithEqualRadiiIsTheRegularPolygonOfItsQuarterTeeth) {
    EXPECT_EQ(read_text("G#20,20,9,9,7"), read_text("N#20,20,9,28"));
    // A gear tooth: floor, top, top, floor.
    zek::test::GeometryRun run("G#0,0,2,1,3");
    ASSERT_EQ(run.error, "");
    const zek::Subpath& s = run.list.items[0].subpaths[0];
    ASSERT_EQ(s.segment_count, 13u);
    EXPECT_EQ(s.segments[0].values[1], -1); // vertex 0, straight up, on the floor
    EXPECT_EQ(s.segments[3].values[0], 1);  // vertex 3, at angle 0, on the floor
    EXPECT_EQ(s.segments[6].values[1], 2);  // vertex 6, straight down, on a top
}

TEST(Primitives, Checks) {
    // Checks run after every slot is read, with the mark at the cursor.
    expect_table({
        {"C880", "error: C needs r > 0 [4,1,2,geometry] @4"},
        {"E8804", "error: E needs rx, ry > 0 [4,1,2,geometry] @5"},
        {"E8840", "error: E needs rx, ry > 0 [4,1,2,geometry] @5"},
        {"R12040", "error: R needs w, h > 0 [4,1,2,geometry] @6"},
        {"R12300", "error: R needs w, h > 0 [4,1,2,geometry] @6"},
        {"R00443", "error: R needs 0 <= 2r <= min(w, h) [4,1,2,geometry] @6"},
        {"R0044..10", "error: R needs 0 <= 2r <= min(w, h) [4,1,2,geometry] @9"},
        {"G88453", "error: G needs 0 < ri <= ro [4,1,2,geometry] @6"},
        {"G88403", "error: G needs 0 < ri <= ro [4,1,2,geometry] @6"},
        {"G88442", "error: G needs n >= 3 [4,1,2,geometry] @6"},
        {"N8804", "error: N needs r > 0 [4,1,2,geometry] @5"},
        {"N8842", "error: N needs n >= 3 [4,1,2,geometry] @5"},
        {"S88402", "error: S needs r1, r2 > 0 [4,1,2,geometry] @6"},
        {"S88421", "error: S needs n >= 2 [4,1,2,geometry] @6"},
        {"A8800111", "error: A needs r > 0 [4,1,2,geometry] @8"},
        {"A8880101", "error: A needs 0 < p <= q in its sweep [4,1,2,geometry] @8"},
        {"A8880154", "error: A needs 0 < p <= q in its sweep [4,1,2,geometry] @8"},
        {"C888!", "error: ! on a primitive other than A [4,0,2,geometry] @4"},
        {"N8844!", "error: ! on a primitive other than A [4,0,2,geometry] @5"},
        // Slot reads fail as the cursor does; list entries left over name the shape's slots.
        {"C#8,8,2,1", "error: a # list running past its shape's slots [3,1,1,geometry]"},
        {"N888=", "error: = is never a side count [3,0,1,geometry]"},
        {"G8842$(64)", "error: computed a tooth count out of range 0..63 [3,1,1,geometry]"},
        {"S884?", "error: token ends where a ? bound is expected [3,0,1,geometry]"},
        {"A88880", "error: angle denominator q = 0 [3,1,1,geometry] @6"},
    });
}

} // namespace

// Paths P, T, B and Q: elements, markers, headings, delta bases and contour
// ends.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/geometry/geometry_reader.h"

namespace {

using zek::test::expect_table;
using zek::test::read_text;

TEST(Paths, ElementsAndContourEnds) {
    expect_table({
        {"P0088", "M 0 0 L 8 8"},
        {"P008808!", "M 0 0 L 8 8 L 0 8 Z"},
        // Back at the start exactly: closed without '!'; one unit short: open.
        {"P00880800", "M 0 0 L 8 8 L 0 8 L 0 0 Z"},
        {"P00880801", "M 0 0 L 8 8 L 0 8 L 0 1"},
        {"B00112233", "M 0 0 C 1 1 2 2 3 3"},
        {"Q001122", "M 0 0 Q 1 1 2 2"},
        // '+' starts a new contour; a contour that never left its M is dropped.
        {"P0011+2233", "M 0 0 L 1 1 / M 2 2 L 3 3"},
        {"P00+1122", "M 1 1 L 2 2"},
        {"P0011!;2233", "M 0 0 L 1 1 Z ; M 2 2 L 3 3"},
        // The digit '-' (62) starts an element.
        {"P00--", "M 0 0 L 62 62"},
        // List entries feed elements even where a marker would be read.
        {"P#1,2,3,4", "M 1 2 L 3 4"},
        {"P00", "error: a path with no segment [4.1,1,2,geometry] @3"},
        {"P00>14", "error: a path with no segment [4.1,1,2,geometry] @6"},
        {"P00+11!", "error: a path with no segment [4.1,1,2,geometry] @7"},
    });
}

TEST(Paths, CurveMarkers) {
    expect_table({
        {"P00~112233", "M 0 0 C 1 1 2 2 3 3"},
        {"T00~112233", "M 0 0 C 1 1 2 2 3 3"},
        {"P00^1122", "M 0 0 Q 1 1 2 2"},
        // A smooth cubic after a line starts at the current point ...
        {"P0033~~4455", "M 0 0 L 3 3 C 3 3 4 4 5 5"},
        // ... after a cubic it mirrors the last control point.
        {"P00~112233~~4455", "M 0 0 C 1 1 2 2 3 3 C 4 4 4 4 5 5"},
        {"B00112233~~4455", "M 0 0 C 1 1 2 2 3 3 C 4 4 4 4 5 5"},
        {"P00^1322^^44", "M 0 0 Q 1 3 2 2 Q 3 1 4 4"},
        // A quadratic's control is mirrored by a smooth cubic as well.
        {"P00^1322~~4455", "M 0 0 Q 1 3 2 2 C 3 1 4 4 5 5"},
        // An arc clears the curve flag.
        {"P00^0222)412^^44", "M 0 0 Q 0 2 2 2 A 2 6 4 4 0.75 0.5 Q 2 10 4 4"},
    });
}

TEST(Paths, TurtleSteps) {
    expect_table({
        // The exact heading 1/4 has cos 0 and sin 1: the step lands exactly.
        {"T00>144", "M 0 0 L 0 4"},
        {"T00>=4", "error: a bare > or < inside path data is an error: spell the angle "
                   "[3,0,1,geometry] @4"},
        {"T00<144", "M 0 0 L 0 -4"},
        {"T00>124", "M 0 0 L -4 0"},
        // A step of 0 appends a zero-length line (which returns to the start).
        {"T880", "M 8 8 L 8 8 Z"},
        // Backwards steps turn the heading by half a turn, so the arc that
        // follows bends to the other side on screen than after a forward step.
        {"T884)414", "M 8 8 L 12 8 A 12 12 4 4 0.75 0.25"},
        {"T88..40)414", "M 8 8 L 4 8 A 4 4 4 4 0.25 0.25"},
        {"T880)414", "M 8 8 L 8 8 A 8 12 4 4 0.75 0.25"},
    });
}

TEST(Paths, TurtleStepsInDeltaTokens) {
    expect_table({
        // Divisor 2: W (32) is no step, 0 steps back 16 units, _ forward 15.5.
        {"+T88W", "M 8 8 L 8 8 Z"},
        {"+T880", "M 8 8 L -8 8"},
        {"+T88_", "M 8 8 L 23.5 8"},
        {"++T88_", "M 8 8 L 15.75 8"},
        {"+++T88_", "M 8 8 L 9.9375 8"},
        // Fine escapes, '=' and list entries are lengths as written.
        {"+T88.1W", "M 8 8 L 9.5 8"},
        {"+T88=", "M 8 8 L 72 8"},
        {"+T88#2.25", "M 8 8 L 10.25 8"},
        {"+T88$(40)", "M 8 8 L 12 8"},
        {"+T88?WW", "M 8 8 L 8 8 Z"},
        {"+T88$(63.6)",
         "error: a computed delta code must land in 0..63 [3.1,1,1,geometry] @5"},
    });
}

TEST(Paths, ArcMarkers) {
    expect_table({
        {"P88)412", "M 8 8 A 8 12 4 4 0.75 0.5"},
        {"P88(412", "M 8 8 A 8 4 4 4 0.25 -0.5"},
        // Two half turns come back to the start, which closes the contour.
        {"P88)412)412", "M 8 8 A 8 12 4 4 0.75 0.5 A 8 12 4 4 0.25 0.5 Z"},
        // The arc's end is the current point: (8, 16), then (8, 0).
        {"P88)41200", "M 8 8 A 8 12 4 4 0.75 0.5 L 0 0"},
        // The radius is absolute even in a delta token, and the arc's end
        // becomes the delta base.
        {"+P88)412WY", "M 8 8 A 8 12 4 4 0.75 0.5 L 8 17"},
        {"P88)012", "error: an arc marker needs a positive radius [4.1,1,2,geometry] @5"},
        {"P88)401", "error: an arc marker with p = 0 (zero sweep) [4.1,1,2,geometry] @7"},
        {"P88)454",
         "error: an arc marker sweeps at most one turn (p <= q); chain markers for more "
         "[4.1,1,2,geometry] @7"},
        {"P88)4", "error: token ends where an angle numerator is expected [3,0,1,geometry]"},
    });
}

TEST(Paths, HeadingFollowsTheTravel) {
    expect_table({
        // After a line along +x the approximate heading 0 puts the centre below.
        {"P0040)412", "M 0 0 L 4 0 A 4 4 4 4 0.75 0.5"},
        // A quadratic points along end − control, or end − start when those meet.
        {"P00^4444)111", "M 0 0 Q 4 4 4 4 A 3.2928932188134525 4.707106781186548 1 1 0.875 1"},
        // A cubic falls back to end − c1, then end − start.
        {"P00~44AAAA)111",
         "M 0 0 C 4 4 10 10 10 10 A 9.292893218813452 10.707106781186548 1 1 0.875 1"},
        {"P00~AAAAAA)111",
         "M 0 0 C 10 10 10 10 10 10 A 9.292893218813452 10.707106781186548 1 1 0.875 1"},
        // A degenerate curve leaves the exact heading alone.
        {"P00^0000)111", "M 0 0 Q 0 0 0 0 A 0 1 1 1 0.75 1 Z"},
        // Turn markers accept any angle, zero and several turns included.
        {"T00>01>_44", "M 0 0 L 0 -4"},
        {"T00>10", "error: angle denominator q = 0 [3,1,1,geometry] @6"},
    });
}

TEST(Paths, DeltaBase) {
    expect_table({
        {"+P88YW", "M 8 8 L 9 8"},
        // Every pair of a curve is relative to the pair before it.
        {"+B00YYYYYY", "M 0 0 C 1 1 2 2 3 3"},
        // A pair after T steps is relative to the last pair read, not to the
        // point the steps reached.
        {"+T88Y+WWY", "M 8 8 L 9 8 / M 8 8 L 9 8"},
        {"+T88YY~WWWWYW", "M 8 8 L 9 8 L 10 8 C 8 8 8 8 9 8"},
        // Chained ops start with their own absolute first point.
        {"+P88YW,P00W1", "M 8 8 L 9 8 / M 0 0 L 0 -15.5"},
    });
}

} // namespace

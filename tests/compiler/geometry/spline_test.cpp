// The K spline: ranges, closing, phantom end points and the span arithmetic.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/geometry/geometry_reader.h"

namespace {

using zek::test::expect_table;
using zek::test::read_text;

// The expected spans below were worked out independently from the
// centripetal Catmull-Rom formulas in the same operation order.
const char kOpenBend[] =
    "M 0 0 C 1.3333333333333333 0 3.3333333333333335 -0.6666666666666666 4 0 "
    "C 4.666666666666667 0.6666666666666666 4 2.6666666666666665 4 4";
const char kClosedBend[] =
    "M 0 0 C 0.21213811299504723 -0.5121467094888793 3.3333333333333335 -0.6666666666666666 4 0 "
    "C 4.666666666666667 0.6666666666666666 4.512146709488879 3.787861887004953 4 4 "
    "C 3.3909514891505936 4.252276153336962 -0.25227615333696135 0.6090485108494069 0 0 Z";

TEST(Spline, Spans) {
    expect_table({
        // Open: the ends get reflected phantom neighbours.
        {"K004044", kOpenBend},
        // Repeating the first point closes the range: three spans and a Z.
        {"K00404400", kClosedBend},
        {"K004044!", kClosedBend},
        // Repeated points are dropped before the spans are made.
        {"K00004040", "M 0 0 C 1.3333333333333333 0 2.6666666666666665 0 4 0"},
        {"K#1.5,2.25,10,3,7.75,12.5,0,9",
         "M 1.5 2.25 C 4.333333333333334 2.5 8.874458098119254 1.4403450645499327 10 3 "
         "C 11.203920049969291 4.668262944883987 9.5438123500435 11.617900272979323 7.75 12.5 "
         "C 6.075855700005344 13.323253463486683 2.583333333333333 10.166666666666666 0 9"},
    });
}

TEST(Spline, Ranges) {
    expect_table({
        // '+' ends a range; '!' closes only the last one.
        {"K004044+88C8CC!",
         std::string(kOpenBend) +
             " / M 8 8 C 8.212138112995047 7.48785329051112 11.333333333333334 7.333333333333333 "
             "12 8 C 12.666666666666666 8.666666666666666 12.512146709488878 11.787861887004953 "
             "12 12 C 11.390951489150595 12.252276153336961 7.747723846663039 8.609048510849409 "
             "8 8 Z"},
        // A range of one distinct point is skipped when others exist.
        {"K1111+004044", kOpenBend},
        {"K004044+11", kOpenBend},
        // In a delta token each pair is relative to the previous point.
        {"+K00WWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", "error: a K spline needs at least two points (a path "
                                              "with no segment) [4.1,1,2,geometry] @34"},
        {"+K00_WW_", "M 0 0 C 5.166666666666666 0 12.916666666666664 -2.583333333333333 15.5 0 "
                     "C 18.083333333333332 2.583333333333333 15.499999999999998 10.333333333333332 "
                     "15.5 15.5"},
    });
}

TEST(Spline, Errors) {
    expect_table({
        {"K1111",
         "error: a K spline needs at least two points (a path with no segment) [4.1,1,2,geometry] @5"},
        {"K11+", "error: a path with no segment [4.1,1,2,geometry] @4"},
        {"K11+22", "error: a path with no segment [4.1,1,2,geometry] @6"},
        {"K0040!",
         "error: a closed K spline needs at least three distinct points [4.1,1,2,geometry] @6"},
        {"K004000",
         "error: a closed K spline needs at least three distinct points [4.1,1,2,geometry] @7"},
        {"K00~", "error: K takes only + and ! among the markers [4.1,0,2,geometry] @3"},
        {"K0011)", "error: K takes only + and ! among the markers [4.1,0,2,geometry] @5"},
        {"K0011>14", "error: K takes only + and ! among the markers [4.1,0,2,geometry] @5"},
        {"K0011^", "error: K takes only + and ! among the markers [4.1,0,2,geometry] @5"},
        {"K004044!!", "error: ! is legal only at a contour end of a path or A [4,0,2,geometry] @8"},
        {"K001", "error: token ends where a measurement is expected [3,0,1,geometry] @4"},
    });
}

} // namespace

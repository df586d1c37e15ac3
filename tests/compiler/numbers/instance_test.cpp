// Instance suffixes: placement forms, literal matrices, composition and the
// matrix checks.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/numbers/numbers.h"
#include "testing/compile.h"
#include "testing/sentinels.h"

namespace {

using zek::test::ScratchContext;

// The six entries are printed in storage order, two for x, two for y, then the translation. At 17
// digits a double takes at most 24 characters, so a full line with the longest count and the flag
// stays below 200.
std::string show(const zek::InstanceSpec& s) {
    char text[200];
    std::snprintf(text, sizeof text, "[%.17g %.17g %.17g %.17g %.17g %.17g] x%d%s", s.step.m[0],
                  s.step.m[1], s.step.m[2], s.step.m[3], s.step.m[4], s.step.m[5], s.copies,
                  s.first_untransformed ? " first-untransformed" : "");
    return text;
}

// Returns the parsed suffix as text, or the diagnostic with its category, so a single table can
// hold both good and bad suffixes.
std::string suffix(const std::string& text) {
    ScratchContext ctx;
    try {
        zek::Text t = zek::test::with_sentinels(ctx.c, text);
        zek::RandomStream stream = zek::stream_start(0);
        return show(zek::parse_instance_suffix(ctx.c, t, &stream, 4, 9));
    } catch (const zek::CompileUnwind&) {
        const zek::Diagnostic& d = ctx.c->diag;
        // The span handed to the parser must come back in the diagnostic for each failing row,
        // whichever check refused the suffix.
        EXPECT_EQ(d.span_start, 4);
        EXPECT_EQ(d.span_end, 9);
        return std::string("error: ") + d.message + " [" + d.section + "," +
               std::to_string(d.diag_class) + "," + std::to_string(d.layer) + "," + d.category +
               "]";
    }
}

// Where a suffix's first step sends a point.
std::string apply(const std::string& text, double x, double y) {
    // There is no catch here: a suffix that fails to parse unwinds out of the helper and fails the
    // calling test, so it suits valid suffixes only.
    ScratchContext ctx;
    zek::Text t = zek::test::with_sentinels(ctx.c, text);
    zek::RandomStream stream = zek::stream_start(0);
    const zek::InstanceSpec spec = zek::parse_instance_suffix(ctx.c, t, &stream, 0, 1);
    const double* m = spec.step.m;
    char out[80];
    // Entries 0 and 1 are the image of the x axis, 2 and 3 that of the y axis, and 4 and 5 the
    // translation. Swapping m[1] and m[2] would reverse the rotations.
    std::snprintf(out, sizeof out, "(%.17g, %.17g)", m[0] * x + m[2] * y + m[4],
                  m[1] * x + m[3] * y + m[5]);
    return out;
}

// Scales and turns keep the point (32, 32) fixed, which is where the translations come from: %2%3
// needs 32 - 2*32 = -32 and 32 - 3*32 = -64. For the same reason %4096 fails, since its
// translation is far beyond 4096. A bare > or < divides the full turn by the copy count, so >*4
// steps a quarter turn. With zero copies the matrix checks are skipped: the all-zero matrix passes
// with *0 and is singular without it.
TEST(InstanceSuffix, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "[1 0 0 1 0 0] x1"},
        {"*0", "[1 0 0 1 0 0] x0"},
        {"*3", "[1 0 0 1 0 0] x3"},
        {"**3", "[1 0 0 1 0 0] x3 first-untransformed"},
        {"+WW", "[1 0 0 1 0 0] x1"},
        {"+XW", "[1 0 0 1 1 0] x1"},
        {"%2%3", "[2 0 0 3 -32 -64] x1"},
        {"%2", "[2 0 0 2 -32 -32] x1"},
        {"<>", "[-1 0 0 1 64 0] x1"},
        {">14", "[0 1 -1 0 64 0] x1"},
        {">*4", "[0 1 -1 0 64 0] x4"},
        {">**4", "[0 1 -1 0 64 0] x4 first-untransformed"},
        {"<*4", "[0 -1 1 0 0 64] x4"},
        {">*0", "[1 0 0 1 0 0] x0"},
        {">#(1/4)", "[0 1 -1 0 64 0] x1"},
        {"<#(-1/4)", "[0 1 -1 0 64 0] x1"},
        {">04*2", "[1 0 0 1 0 0] x2"},
        {"#1,0,0,1,5,5", "[1 0 0 1 5 5] x1"},
        {"#1,0,0,1,5,5**2", "[1 0 0 1 5 5] x2 first-untransformed"},
        {"#0,0,0,0,0,0*0", "[0 0 0 0 0 0] x0"},
        {"#$(2),0,0,1,0,0", "[2 0 0 1 0 0] x1"},
        {">", "error: a bare > or < is legal in a suffix only with *n [3,0,5,suffix]"},
        {"<%2", "error: a bare > or < is legal in a suffix only with *n [3,0,5,suffix]"},
        {"%0", "error: scale must be positive [3.1,1,1,suffix]"},
        {"%4096", "error: composed matrix is not finite or exceeds magnitude 4096 [7.2,1,5,suffix]"},
        {"#1,0,0,1,5", "error: literal matrix: wrong number of decimals (5) [3,0,1,suffix]"},
        {"#1,0,0,1,0,0,0,0", "error: spelling reserved for a later revision: an 8- or 9-entry "
                             "matrix, a projective transform (18.4) [18.4,3,1,suffix]"},
        {"#0,0,0,0,0,0", "error: singular matrix [7.2,1,5,suffix]"},
        {"#1,2,2,4,0,0", "error: matrix fails the relative determinant test [7.2,1,5,suffix]"},
        {"#5000,0,0,1,0,0", "error: typed value out of range [3,1,1,suffix]"},
        {"#1,0,0,1,0,0x", "error: unexpected character after the literal matrix [7.2,0,5,suffix]"},
        {"#1,0,0,1,0,0::", "error: spelling reserved for a later revision: group compositing :: "
                           "after a scope [18.4,3,5,suffix]"},
        {"#1,0,0,1,0,0|", "error: spelling reserved for a later revision: a field on a scope "
                          "[18.4,3,5,suffix]"},
        {"*3#1", "error: a # after + values is a typed list, never the matrix [7.2,0,5,suffix]"},
        {"::", "error: spelling reserved for a later revision: group compositing :: after a "
               "scope (18.4) [18.4,3,5,suffix]"},
        {"|", "error: spelling reserved for a later revision: a field on a scope (18.4) "
              "[18.4,3,5,suffix]"},
        {"x", "error: unexpected character in an instance suffix [7.2,0,5,suffix]"},
        {"+#1,2,3", "error: a # list in a + suffix supplies exactly two values; a pivot is written "
                    "before /, as +pxpy/qxqy [7.2,0,5,suffix]"},
        {"+WW/#1,2,3", "error: a # list after / in a + suffix supplies exactly two values "
                       "[7.2,0,5,suffix]"},
        {"+#$(1),$(2),$(3)", "error: a + group supplies exactly two values [7.2,0,5,suffix]"},
        {"*#2,3", "error: a # list in a suffix runs past its slots [3,1,5,suffix]"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(suffix(text), expected) << text;
}

// Checks the direction of each form on real points. A point one unit right of the centre goes to
// (32, 33) under >14 and to (32, 31) under <14, while in +AA/WW the pivot (10, 10) lands on (32,
// 32).
TEST(InstanceSuffix, PlacementMovesPoints) {
    EXPECT_EQ(apply(">14", 33, 32), "(32, 33)");
    EXPECT_EQ(apply("<14", 33, 32), "(32, 31)");
    EXPECT_EQ(apply("<>", 33, 32), "(31, 32)");
    EXPECT_EQ(apply("+AA/WW", 10, 10), "(32, 32)");
    EXPECT_EQ(apply("+XW", 5, 5), "(6, 5)");
    EXPECT_EQ(apply("+WW/WW>14", 40, 32), "(32, 40)");
}

// The order matters because these two operations do not commute: shifting first would send (1, 0)
// to (6, 0) and then to (0, 6), not (5, 1).
TEST(InstanceSuffix, ComposeAppliesTheRightOperandFirst) {
    zek::Matrix shift{{1, 0, 0, 1, 5, 0}};
    zek::Matrix turn{{0, 1, -1, 0, 0, 0}};
    // Turn first, then shift: (1, 0) -> (0, 1) -> (5, 1).
    zek::Matrix m = zek::compose(shift, turn);
    EXPECT_EQ(m.m[0] * 1 + m.m[2] * 0 + m.m[4], 5);
    EXPECT_EQ(m.m[1] * 1 + m.m[3] * 0 + m.m[5], 1);
    // Copies composed until an entry passes 4096 fail at that copy.
    ScratchContext ctx;
    zek::Matrix doubling{{2, 0, 0, 2, 0, 0}};
    zek::Matrix acc = zek::kIdentity;
    int passed = 0;
    try {
        // The loop has no exit of its own and ends only when check_matrix unwinds, so a check that
        // stopped enforcing the limit would show up as a hang.
        for (;;) {
            acc = zek::compose(doubling, acc);
            zek::check_matrix(ctx.c, acc, 0, 1);
            // Counted after the check, so the copy that fails is left out: the thirteenth doubling
            // reaches 8192 and unwinds before this line.
            ++passed;
        }
    } catch (const zek::CompileUnwind&) {
    }
    EXPECT_EQ(passed, 12); // 2^12 = 4096 is the last allowed
}

} // namespace

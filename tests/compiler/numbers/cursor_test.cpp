// The token cursor: measurements, deltas, slots, angles, typed values and #
// lists, with their messages and in-token marks.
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

// Seventeen significant digits identify any double exactly, so the tables can compare results as
// text and still notice a difference in the last bit.
std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    std::string s = text;
    // A plain comparison treats both zeros as equal, so the sign bit decides. Rows such as "..00"
    // and "#-0" expect "0" and would fail if a read returned negative zero.
    if (v == 0 && std::signbit(v)) s = "-0";
    return s;
}

// Settings for one run of reads(), which copies them into the context, the stream and the cursor.
// The constants below and several rows initialize it by position, so reordering the fields would
// silently change what those rows test.
struct Reader {
    bool fine = false;
    int divisor = 0;
    int32_t revision = 4503;
    uint32_t seed = 0;
};

// Runs a script of reads over `text`: m measurement, d delta (base 10),
// s slot, a angle, u typed [0,1], p typed positive, e expect_list_exhausted.
// Returns the values separated by spaces, then "|rest" (the unread text)
// or the failure.
std::string reads(const std::string& text, const std::string& script, Reader r = {}) {
    ScratchContext ctx;
    ctx.c->revision = r.revision;
    // One stream serves the whole script, so a later ? read continues from the draw where the
    // previous one stopped.
    zek::RandomStream stream = zek::stream_start(r.seed);
    std::string out;
    try {
        // Each $(...) becomes a single unit here, so the @ marks count units, not source
        // characters: "$(63.4)$(-0.6)" reports its second entry at @2, just past two units.
        zek::Text t = zek::test::with_sentinels(ctx.c, text);
        // The category and the span 3..9 are arbitrary but must match the checks in the catch
        // block, which prove that the cursor carries them into its diagnostics.
        zek::TokenCursor c = zek::cursor_open(ctx.c, t, "geometry", 3, 9);
        // The mode fields are set on the opened cursor before the first read, since they change
        // how the same characters are decoded: "1W" is 1.5 when fine, while a coarse reader takes
        // one character for each value.
        c.fine = r.fine;
        c.delta_divisor = r.divisor;
        for (char op : script) {
            // The separator goes in before the read runs, so a failure halfway keeps the earlier
            // values: "#1,2" with script "me" gives "1 error: ...".
            if (!out.empty()) out += ' ';
            switch (op) {
            case 'm': out += number(zek::read_measurement(&c, &stream)); break;
            case 'd': out += number(zek::read_delta(&c, &stream, 10)); break;
            case 's': out += std::to_string(zek::read_slot(&c, &stream, "a side count")); break;
            case 'a': {
                zek::Rational q = zek::read_angle(&c, &stream);
                out += std::to_string(static_cast<long long>(q.num)) + "/" +
                       std::to_string(static_cast<long long>(q.den));
                break;
            }
            case 'u': out += number(zek::read_typed(&c, &stream, zek::kUnitInterval, "alpha factor")); break;
            case 'p': out += number(zek::read_typed(&c, &stream, zek::kPositive, "stroke width")); break;
            case 'e': zek::expect_list_exhausted(&c, "its shape's slots"); out += "done"; break;
            }
        }
        out += "|";
        // Narrowing each unit to a char is enough because the rows that succeed leave only plain
        // characters unread.
        for (size_t i = c.pos; i < t.count; ++i) out += static_cast<char>(t.units[i]);
    } catch (const zek::CompileUnwind&) {
        const zek::Diagnostic& d = ctx.c->diag;
        out += std::string("error: ") + d.message + " [" + d.section + "," +
               std::to_string(d.diag_class) + "," + std::to_string(d.layer) + "]";
        // The mark is printed only when the diagnostic has one, so a row without "@" also asserts
        // that no position inside the token was reported.
        if (d.inner_mark) out += " @" + std::to_string(d.inner_start);
        EXPECT_STREQ(d.category, "geometry");
        EXPECT_EQ(d.span_start, 3);
        EXPECT_EQ(d.span_end, 9);
    }
    // The string is declared outside the try block, so the same return serves both the complete
    // run and the one cut short by a failure.
    return out;
}

// One row of a table. The reader comes last and has a default, so rows for the ordinary coarse
// reader can leave it out.
struct Case {
    std::string text;
    std::string script;
    std::string expected;
    Reader reader = {};
};

// EXPECT_EQ does not stop the loop, so one bad row does not hide the others; the text and script
// are printed to identify the row.
void run_table(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(reads(c.text, c.script, c.reader), c.expected) << c.text << " / " << c.script;
}

const Reader kFine{true, 0, 4503, 0};
const Reader kDelta2{false, 2, 4503, 0};
const Reader kRevision4502{false, 0, 4502, 0};

// A coarse digit is one packed character (W is 32, _ is 63) and = is 64. A fine value is a digit
// plus a second digit in 64ths, so 1W is 1 + 32/64 = 1.5; coarse text needs a leading dot for it,
// and two dots negate it. Computed values are rounded to the reader's grid: 2.4999 becomes 2 when
// coarse, but 160/64 = 2.5 when fine. The range check follows the rounding, so 4096.4 passes as
// 4096 and 4096.5 fails.
TEST(Cursor, Measurements) {
    run_table({
        {"=", "m", "64|"},
        {"0z_", "mmm", "0 61 63|"},
        {".10", "m", "1|"},
        {".1W", "m", "1.5|"},
        {".0=", "m", "error: .d= is an error: = is not a residual digit [3,0,1] @2"},
        {"1W", "m", "1.5|", kFine},
        {"=", "m", "64|", kFine},
        {"1=", "m",
         "error: = is one character even in a fine token; it cannot be a residual [3,0,1] @1",
         kFine},
        {".1W", "m", "error: .dd inside a fine token [3,0,1] @0", kFine},
        {"..10", "m", "-1|"},
        {"..00", "m", "0|"},
        {"..1W", "m", "-1.5|", kFine},
        {"..10", "m", "error: ..dd requires an R45c reader [45c.4,3,1] @0", kRevision4502},
        {"", "m", "error: token ends where a measurement is expected [3,0,1] @0"},
        {"!", "m", "error: unexpected character where a measurement is expected [3,0,1] @0"},
        {".", "m", "error: token ends where a fine escape is expected [3,0,1]"},
        {".1", "m", "error: token ends where a fine residual is expected [3,0,1]"},
        {"1", "m", "error: token ends where a fine residual is expected [3,0,1]", kFine},
        {"$(2.4999)", "m", "2|"},
        {"$(2.4999)", "m", "2.5|", kFine},
        {"$(-0.4)", "m", "0|"},
        {"$(4096.4)", "m", "4096|"},
        {"$(4096.5)", "m",
         "error: computed measurement out of range (|v| <= 4096) [3,1,1] @1"},
        {"?55", "m", "5|"},
        {"?50", "m", "error: ?lohi with lo > hi [3.1,1,1] @3"},
        {"?0", "m", "error: token ends where a ? bound is expected [3,0,1]"},
        {"C", "m", "12|"},
    });
}

// A one-digit delta is base + (code - 32) / divisor. With base 10 and divisor 2, W (32) gives 10,
// 0 gives -6 and _ (63) gives 25.5; with divisor 4, 0 gives 2. The = sign, the dotted escapes and
// # entries are absolute and ignore the base. A computed value is a code, rounded before its range
// check: $(40) gives 14, 63.4 counts as 63, and -0.6 becomes -1 and is refused.
TEST(Cursor, Deltas) {
    run_table({
        {"W0_=", "dddd", "10 -6 25.5 64|", kDelta2},
        {"..10.1W", "dd", "-1 1.5|", kDelta2},
        {".1=", "d", "error: .d= is an error [3,0,1] @2", kDelta2},
        {"$(40)", "d", "14|", kDelta2},
        {"$(63.4)$(-0.6)", "dd", "25.5 error: a computed delta code must land in 0..63 [3.1,1,1] @2",
         kDelta2},
        {"!", "d", "error: unexpected character where a delta coordinate is expected [3,0,1] @0",
         kDelta2},
        {"", "d", "error: token ends where a delta coordinate is expected [3,0,1] @0", kDelta2},
        {"?WW", "d", "10|", kDelta2},
        {"?W=", "d", "error: not a digit where a ? bound is expected [3,0,1]", kDelta2},
        {"#1.5W", "dd", "1.5 10|", kDelta2},
        {"W", "d", "10|", Reader{false, 16, 4503, 0}},
        {"0", "d", "2|", Reader{false, 4, 4503, 0}},
    });
}

TEST(Cursor, SlotsAndAngles) {
    run_table({
        {"9_", "ss", "9 63|"},
        {".1", "s", "error: .dd is never a side count [3,0,1]"},
        {"..1", "s", "error: ..dd is never a side count [3,0,1]"},
        {"=", "s", "error: = is never a side count [3,0,1]"},
        {"!", "s", "error: unexpected character where a side count is expected [3,0,1]"},
        {"", "s", "error: token ends where a side count is expected [3,0,1]"},
        {"$(63.5)", "s", "error: computed a side count out of range 0..63 [3,1,1]"},
        {"$(62.4)", "s", "62|"},
        {"?33", "s", "3|"},
        {"#2", "s", "2|"},
        {"#2.5", "s", "error: a # list entry in a side count slot must be an integer 0..63 [3,1,1]"},
        {"#64", "s", "error: a # list entry in a side count slot must be an integer 0..63 [3,1,1]"},
        {"68", "a", "3/4|"},
        {"08", "a", "0/1|"},
        {"_9", "a", "7/1|"},
        {"30", "a", "error: angle denominator q = 0 [3,1,1] @2"},
        {"#2.5,4", "a",
         "error: spelling reserved for a later revision: a decimal angle in data >#... (18.3) "
         "[18.3,3,1]"},
        {"#$(2.5),4", "a",
         "error: a # list entry in an angle numerator slot must be an integer 0..63 [3,1,1]"},
        {"#2,4", "a", "1/2|"},
    });
}

// A ? range must lie wholly inside the domain, whatever would be drawn: ?05 is refused for a
// positive value because it includes 0. A bare ? uses the draw itself for the unit interval and
// one minus the draw for a positive value, hence 0.0506... and 0.9493... from the same seed. The
// length limit counts the whole decimal: "0." plus 62 digits is exactly 64 characters and passes,
// while 63 digits fail.
TEST(Cursor, TypedValues) {
    run_table({
        {"0.5", "u", "0.5|"},
        {".5", "u", "0.5|"},
        {"1.", "u", "1|."},
        {"1.0001", "u", "error: alpha factor outside its range [3.1,1,1]"},
        {"0", "p", "error: stroke width must be positive [3.1,1,1]"},
        {"4097", "p", "error: stroke width out of range [3,1,1]"},
        {".x", "u", "error: a . must be followed by a base-10 digit [3,0,1] @0"},
        {"x", "u", "error: alpha factor: expected a base-10 decimal [3,0,1]"},
        {"#1", "u", "error: alpha factor: expected a base-10 decimal [3,0,1]"},
        {"-1", "u", "error: alpha factor: expected a base-10 decimal [3,0,1]"},
        {"0." + std::string(63, '1'), "u",
         "error: a typed decimal longer than 64 characters [9,1,1] @65"},
        {"0." + std::string(62, '1'), "u", "0.1111111111111111|"},
        {"$(0.25)", "u", "0.25|"},
        {"$(1.5)", "u", "error: computed alpha factor outside its domain [3.1,1,1]"},
        {"$(-1)", "p", "error: computed stroke width must be positive [3.1,1,1]"},
        {"$(5000)", "p", "error: computed typed value out of range (|v| <= 4096) [3,1,1] @1"},
        {"?01", "u", "0|"},
        {"?02", "u", "error: ?lohi range leaves the domain of alpha factor [3.1,1,1]"},
        {"?05", "p", "error: ?lohi range leaves the domain of stroke width [3.1,1,1]"},
        {"?15", "p", "1|"},
        {"?10", "p", "error: ?lohi with lo > hi [3.1,1,1] @3"},
        {"?x", "u", "0.050664246082305908|x"},
        {"?x", "p", "0.94933575391769409|x"},
    });
}

// A comma is consumed only when a decimal or computed entry follows it; otherwise the list ends
// and the comma stays unread, as in "#1.5,A". After the last entry the cursor goes back to packed
// digits, so the A in "#1.5,-2.25,3A" reads as 10. An overlong decimal is scanned to its end
// before it is refused: 90 digits after the # put the mark at @91.
TEST(Cursor, HashLists) {
    run_table({
        {"#1.5,-2.25,3", "mmm", "1.5 -2.25 3|"},
        {"#1.5,-2.25,3A", "mmmm", "1.5 -2.25 3 10|"},
        {"#1.5,A", "m", "1.5|,A"},
        {"#-0", "m", "0|"},
        {"#1,2", "me", "1 error: a # list running past its shape's slots [3,1,1]"},
        {"#1,2", "mme", "1 2 done|"},
        {"#", "m", "error: typed list requires a decimal or computed entry [3,0,1] @1"},
        {"#1,x", "m", "1|,x"},
        {"#1,", "m", "1|,"},
        {"#5000", "m", "error: typed value out of range [3,1,1] @5"},
        {"#" + std::string(65, '1'), "m",
         "error: a typed decimal longer than 64 characters [9,1,1] @66"},
        {"#" + std::string(90, '1'), "m",
         "error: a typed decimal longer than 64 characters [9,1,1] @91"},
        {"#0." + std::string(61, '5'), "m", "0.55555555555555558|"},
        {"#$(1+1),$(5000)", "mm", "2 error: computed typed entry out of range [3,1,1] @4"},
        {"#1.5#2", "mm", "1.5 2|"},
    });
}

// The first draw is about 0.0507. Had ?55 not consumed it, ?0= would have turned it into
// floor(0.0507 * 65) = 3 instead of 63.
TEST(Cursor, RandomDrawsFollowTheStream) {
    // Golden draws of host seed 0 (first three unit draws); every ? form
    // consumes exactly one draw, even a range with lo = hi.
    EXPECT_EQ(reads("?55?0=", "mm"), "5 63|");
    EXPECT_EQ(reads("?0=?0=?0=", "mmm"), reads("?0=?0=?0=", "mmm"));
    // A different seed must change the values; without this check a stream that ignored its seed
    // would pass the line above.
    EXPECT_NE(reads("?0=?0=?0=", "mmm", Reader{false, 0, 4503, 1}), reads("?0=?0=?0=", "mmm"));
    // In a fine token the bounds take two characters each and the draw picks a step of 1/64: 10 is
    // 64/64, 20 is 128/64, and floor(0.0507 * 65) = 3 steps above the lower bound gives 67/64 =
    // 1.046875.
    EXPECT_EQ(reads("?1020", "m", kFine), "1.046875|");
}

TEST(Cursor, DryRunReadsWithoutEffects) {
    ScratchContext ctx;
    zek::RandomStream stream = zek::stream_start(9);
    zek::Text t = zek::test::with_sentinels(ctx.c, "#$(1/0),5?3A$(2+3)");
    zek::TokenCursor c = zek::cursor_open(ctx.c, t, "suffix", 0, 1);
    zek::TokenCursor dry = zek::dry_run_copy(c);
    EXPECT_EQ(zek::read_measurement(&dry, &stream), 1); // the expression is not evaluated
    // Getting 5 here shows that the copy still tracks list state, since it is the second entry of
    // the list opened by the previous read.
    EXPECT_EQ(zek::read_measurement(&dry, &stream), 5);
    EXPECT_EQ(zek::read_measurement(&dry, &stream), 3); // the lower bound, no draw
    EXPECT_EQ(zek::read_measurement(&dry, &stream), 1);
    EXPECT_EQ(stream.draws, 0u);
    // Evaluating $(2+3) would have counted one operation, so zero confirms that it was only
    // stepped over.
    EXPECT_EQ(ctx.c->expression_ops_used, 0u);
    EXPECT_EQ(c.pos, 0u); // the original cursor did not move
}

// Reading a captured turn yields an expression node and leaves its evaluation to a separate call;
// the cursor then stands on the character just after the closing parenthesis.
TEST(Cursor, CapturedTurns) {
    ScratchContext ctx;
    zek::Text t = zek::test::with_sentinels(ctx.c, "#(1/4)x");
    zek::TokenCursor c = zek::cursor_open(ctx.c, t, "field", 0, 1);
    zek::ExpressionNode* node = zek::read_captured_turn(&c);
    // An empty stream is enough because 1/4 contains no ? and so draws nothing.
    zek::RandomStream stream{};
    EXPECT_EQ(zek::evaluate_expression(ctx.c, node, &stream), 0.25);
    EXPECT_EQ(zek::peek(&c), 'x');
    // Without the parenthesis, a # where a measurement is expected still opens an ordinary typed
    // list.
    EXPECT_EQ(reads("#1", "m"), "1|");
}

TEST(Cursor, WrapTurn) {
    EXPECT_EQ(zek::wrap_turn(-0.25), 0.75);
    EXPECT_EQ(zek::wrap_turn(3), 0.0);
    // EXPECT_EQ regards 0.0 and -0.0 as equal, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(zek::wrap_turn(-3)));
    EXPECT_FALSE(std::signbit(zek::wrap_turn(-0.0)));
    EXPECT_EQ(zek::wrap_turn(-1e-300), 0.0); // rounds up to exactly 1, which wraps to 0
    EXPECT_EQ(zek::wrap_turn(1.75), 0.75);
}

// The scanner takes the longest valid decimal and leaves the position just after it: "12." stops
// before the dot and ".5.5" before the second one. When nothing matches, the position does not
// move, even if a sign was already seen, as in "+.".
TEST(Cursor, ScanDecimal) {
    ScratchContext ctx;
    auto scan = [&](const char* text, bool sign) {
        zek::Text t = zek::widen(ctx.c, text, std::strlen(text));
        size_t pos = 0;
        double v = -1;
        bool ok = zek::scan_decimal(t.units, t.count, &pos, sign, &v);
        return ok ? number(v) + "@" + std::to_string(pos) : "none@" + std::to_string(pos);
    };
    EXPECT_EQ(scan("12.5x", false), "12.5@4");
    EXPECT_EQ(scan("12.", false), "12@2");
    EXPECT_EQ(scan(".5.5", false), "0.5@2");
    EXPECT_EQ(scan("-1", false), "none@0");
    EXPECT_EQ(scan("-1", true), "-1@2");
    EXPECT_EQ(scan("+.", true), "none@0");
    EXPECT_EQ(scan(".", true), "none@0");
    const std::string long_run(85, '7');
    // An overlong run still succeeds and is consumed whole, but its value comes back as 0. The
    // value alone cannot be told from a real zero, so the length has to be judged from the
    // position.
    EXPECT_EQ(scan(long_run.c_str(), false), "0@85");
}

} // namespace

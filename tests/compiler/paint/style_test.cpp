// Style and options tokens and the default style.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/paint/paint.h"
#include "paint_cases.h"
#include "testing/compile.h"
#include "testing/sentinels.h"

namespace {

using zek::test::ScratchContext;

using Cases = std::vector<std::pair<std::string, std::string>>;

// Runs style and options tokens through their parsers and compares a one-line summary of the
// outcome with the expected text. Both helpers open a new context and parse inside outcome, which
// turns a raised failure into text as well, after checking its span. A style is shown as its fill
// and then its stroke, an options token as three letters for cap, join and rule. The draws taken
// by ? forms are checked on the parsed struct itself.
std::string style(const std::string& text) {
    ScratchContext ctx;
    zek::RandomStream stream = zek::stream_start(0);
    return zek::test::outcome(ctx.c, 10, 20, [&] {
        zek::Text t = zek::test::with_sentinels(ctx.c, text);
        zek::Style s = zek::parse_style(ctx.c, t, 10, 20, &stream);
        std::string out = s.fill ? "fill " + zek::test::paint_text(s.fill) : "no fill";
        if (!s.stroke_on) {
            // The words "no stroke" say only that the flag is off; these checks add that no width
            // or paint is left behind it.
            EXPECT_EQ(s.stroke_width, 0) << text;
            EXPECT_EQ(s.stroke, nullptr) << text;
            return out + "; no stroke";
        }
        return out + "; stroke " + zek::test::plain_number(s.stroke_width) + " " +
               zek::test::paint_text(s.stroke);
    });
}

// A stroke mark with nothing after it means width 2 and paint i, and either can be given alone: /k
// keeps the width, /1.5 keeps the paint. A zero width is refused in both forms, with its own
// message when it was computed, as with $(0). The second : of :: and the second / of :r// are read
// as stops and fail there.
TEST(Style, Tokens) {
    const Cases cases = {
        {":", "error: a bare : is an error [5.1,0,3,style]"},
        {":r", "fill solid r@0; no stroke"},
        {":-", "fill solid out -%1@0; no stroke"},
        {":/", "no fill; stroke 2 solid i@0"},
        {":r/", "fill solid r@0; stroke 2 solid i@0"},
        {":r/k", "fill solid r@0; stroke 2 solid k@0"},
        {":/1.5", "no fill; stroke 1.5 solid i@0"},
        {":r/2.5b", "fill solid r@0; stroke 2.5 solid b@0"},
        {":r/.5", "fill solid r@0; stroke 0.5 solid i@0"},
        {":/$(3)", "no fill; stroke 3 solid i@0"},
        {":/-", "no fill; stroke 2 solid out -%1@0"},
        {":r~b|8/k~y", "fill ramp r@0 b@1 |field; stroke 2 ramp k@0 y@1"},
        {":/r~b|?", "no fill; stroke 2 ramp r@0 b@1 |field"},
        {":r/0", "error: stroke width must be positive [3.1,1,1,style]"},
        {":r/$(0)", "error: computed stroke width must be positive [3.1,1,1,style]"},
        {":r/.", "error: a . must be followed by a base-10 digit [3,0,1,style] @3"},
        {":rx", "error: unexpected character after the fill paint [5.1,0,3,style] @2"},
        {":#12/3", "error: a hex colour has 3, 4, 6 or 8 hex digits [5.2,0,3,style] @1"},
        {":r|8/", "error: a single stop with a field (use %f for a translucent solid) "
                  "[5.2,0,3,style] @2"},
        {":r/2kx", "error: unexpected character after the stroke paint [5.1,0,3,style] @5"},
        {":r/k/", "error: unexpected character after the stroke paint [5.1,0,3,style] @4"},
        {":r//", "error: unknown character in stop position [5.2,0,3,style] @3"},
        {"::", "error: unknown character in stop position [5.2,0,3,style] @1"},
        {":r~b|8%/k", "error: unexpected character in a field [6,0,4,paint] @6"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(style(text), expected) << text;
}

TEST(Style, RandomFormsDrawInReadingOrder) {
    ScratchContext ctx;
    zek::Text t = zek::widen(ctx.c, ":r%?/?b", 7);
    zek::RandomStream stream = zek::stream_start(11);
    // Copied before parsing, to repeat its draws: the fill's factor first, then the stroke width.
    zek::RandomStream replay = stream;
    zek::Style s = zek::parse_style(ctx.c, t, 0, 7, &stream);
    EXPECT_EQ(s.fill->stops[0].a, zek::stream_next_unit(&replay));
    // A random width is never 0: it is 1 - u.
    EXPECT_EQ(s.stroke_width, 1 - zek::stream_next_unit(&replay));
    EXPECT_EQ(stream.draws, 2u);
}

TEST(Style, DefaultStyleFillsWithInkAndDoesNotStroke) {
    ScratchContext ctx;
    zek::Style s = zek::default_style(ctx.c);
    ASSERT_NE(s.fill, nullptr);
    EXPECT_EQ(zek::test::paint_text(s.fill), "solid i@0");
    EXPECT_EQ(s.fill->op, zek::PAINT_OVER);
    EXPECT_EQ(s.fill->space, zek::SPACE_SRGB);
    EXPECT_EQ(s.stroke_on, 0);
    EXPECT_EQ(s.stroke_width, 0);
    EXPECT_EQ(s.stroke, nullptr);
    const zek::Options o = zek::kDefaultOptions;
    // The same letters that a bare & gives in the options table.
    EXPECT_EQ(std::string({char(o.cap), char(o.join), char(o.rule)}), "bre");
}

// Options letters as cap, join, rule, applied to cap 's', join 'v', rule 'n'.
std::string options(const std::string& text) {
    ScratchContext ctx;
    return zek::test::outcome(ctx.c, 3, 8, [&] {
        zek::Text t = zek::test::with_sentinels(ctx.c, text);
        // The starting letters differ from the defaults bre in all three places, so a kept letter
        // can be told from a reset one.
        zek::Options o = zek::parse_options(ctx.c, zek::Options{'s', 'v', 'n'}, t, 3, 8);
        return std::string({char(o.cap), char(o.join), char(o.rule)});
    });
}

// Letters apply from left to right, and the last one for a place wins. r sets cap and join
// together, so &mr ends with join r while &rm ends with join m. A bare & returns the defaults and
// keeps nothing of the starting options. The class in the message is 3 for an unknown letter and 0
// for other characters.
TEST(Options, Letters) {
    const Cases cases = {
        {"&", "bre"},
        {"&b", "bvn"},
        {"&s", "svn"},
        {"&r", "rrn"},
        {"&m", "smn"},
        {"&v", "svn"},
        {"&e", "sve"},
        {"&n", "svn"},
        {"&rm", "rmn"},
        {"&mr", "rrn"},
        {"&bmebn", "bmn"},
        {"&x", "error: unknown option letter [5.4,3,3,options] @1"},
        {"&bX", "error: unknown option letter [5.4,3,3,options] @2"},
        {"&1", "error: unknown option letter [5.4,0,3,options] @1"},
        {"&&", "error: unknown option letter [5.4,0,3,options] @1"},
        {"&b$(1)", "error: unknown option letter [5.4,0,3,options] @2"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(options(text), expected) << text;
}

} // namespace

// Paints (stop lists, spaces, fields, kinds and positions) and the per-item
// copy of a paint.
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

// Parses a paint at the start of `text` as a style token's fill would.
std::string paint(const std::string& text) {
    // outcome reads the diagnostic from this context after the lambda has thrown, so the context
    // has to live outside the lambda.
    ScratchContext ctx;
    zek::RandomStream stream = zek::stream_start(0);
    return zek::test::outcome(ctx.c, 0, 1, [&] {
        zek::Text t = zek::test::with_sentinels(ctx.c, text);
        zek::TokenCursor c = zek::cursor_open(ctx.c, t, "style", 0, 1);
        const zek::Paint* p = zek::parse_paint(ctx.c, &c, &stream);
        return zek::test::paint_text(p) + zek::test::rest_text(c);
    });
}

// Joins count copies with count - 1 separators: 16 one-letter stops fill 31 units. A count below 1
// still gives one stop.
std::string repeated(const std::string& stop, const std::string& separator, int count) {
    std::string s = stop;
    for (int k = 1; k < count; ++k) s += separator + stop;
    return s;
}

TEST(Paint, KindsAndPositions) {
    const Cases cases = {
        {"r", "solid r@0"},
        {"r%0.5", "solid r%0.5@0"},
        {"-", "solid out -%1@0"},
        {"-%0.25", "solid out -%0.25@0"},
        {"r~b", "ramp r@0 b@1"},
        {"r~g~b", "ramp r@0 g@0.5 b@1"},
        {"r~g@0.25~b", "ramp r@0 g@0.25 b@1"},
        {"r~g@$(1/4)~b", "ramp r@0 g@0.25 b@1"},
        {"r~g~y~b", "ramp r@0 g@0.33333333333333331 y@0.66666666666666663 b@1"},
        {"r~g@0.5~y@0.5~b", "ramp r@0 g@0.5 y@0.5 b@1"},
        {"r~g@0~b", "ramp r@0 g@0 b@1"},
        {"r~g@1~b", "ramp r@0 g@1 b@1"},
        {"#f00~#00f", "ramp #FF0000@0 #0000FF@1"},
        {"r,g,b", "set r@0 g@0.33333333333333331 b@0.66666666666666663"},
        {"r,b", "set r@0 b@0.5"},
        {"-~-%0.5", "ramp out -%1@0 -%0.5@1"},
        {"-,-", "set out -%1@0 -%1@0.5"},
        {"r&o", "solid &o r@0"},
        {"r~b&o", "ramp &o r@0 b@1"},
        {"r~b&l", "ramp &l r@0 b@1"},
        {"r~b|8", "ramp r@0 b@1 |field"},
        {"r,g|?", "set r@0 g@0.5 |field"},
        {"r~b&o|>", "ramp &o r@0 b@1 |field"},
        // What continues no part of a paint is left for the caller.
        {"r~bx", "ramp r@0 b@1 rest x"},
        {"r~b&o~g", "ramp &o r@0 b@1 rest ~g"},
        {"r&o&l", "solid &o r@0 rest &l"},
        {repeated("r", "~", 16), "ramp" + [] {
             std::string s;
             // plain_number prints 17 significant digits, which tell any two doubles apart, so the
             // position must equal k / 15.0 to the last bit.
             for (int k = 0; k < 16; ++k) s += " r@" + zek::test::plain_number(k / 15.0);
             return s;
         }()},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(paint(text), expected) << text;
}

TEST(Paint, Failures) {
    const Cases cases = {
        {"r~g@0.8~y@0.5~b", "error: decreasing stop positions [5.2,1,3,style] @8"},
        {"r~g@0.8~y~b", "error: decreasing stop positions [5.2,1,3,style] @8"},
        {"r@0.5~b", "error: a pin on the first or last ramp stop [5.2,0,3,style] @0"},
        {"r~b@0.5", "error: a pin on the first or last ramp stop [5.2,0,3,style] @2"},
        {"r,g@0.5", "error: a pin on a set [5.2,0,3,style] @2"},
        {"r@0,g", "error: a pin on a set [5.2,0,3,style] @0"},
        {"r~g,b", "error: mixing ~ and , in one stop list [5.2,0,3,style] @3"},
        {"r,g~b", "error: mixing ~ and , in one stop list [5.2,0,3,style] @3"},
        {"r~-", "error: a stop list mixing colour and - stops [5.2,0,3,style] @2"},
        {"-,-,r", "error: a stop list mixing colour and - stops [5.2,0,3,style] @4"},
        {"r~b&x", "error: & in a paint selects the interpolation space: &o Oklab, &l linear "
                  "light [5.2,0,3,style] @4"},
        {"r~b&", "error: & in a paint selects the interpolation space: &o Oklab, &l linear "
                 "light [5.2,0,3,style] @4"},
        {"r@0.5", "error: a pin on a solid [5.2,0,3,style] @0"},
        {"r@0.5|8", "error: a pin on a solid [5.2,0,3,style] @0"},
        {"r|8", "error: a single stop with a field (use %f for a translucent solid) "
                "[5.2,0,3,style] @1"},
        {"-&o|?", "error: a single stop with a field (use %f for a translucent solid) "
                  "[5.2,0,3,style] @3"},
        {"r~", "error: a paint ends where a stop is expected [5.2,0,3,style] @2"},
        {"r~~b", "error: unknown character in stop position [5.2,0,3,style] @2"},
        // A field is the last part of a paint and reads with its own category.
        {"r~b|8%", "error: unexpected character in a field [6,0,4,paint] @5"},
        {"r~b|8~g", "error: unexpected character in a field [6,0,4,paint] @5"},
        {"r~b|", "error: empty field (| with no terms) [6.1,0,4,paint] @4"},
        {"r~b|00", "error: a bare two-digit run is an error (a conic needs its > marker) "
                   "[6.1,0,4,paint] @6"},
        {repeated("r", "~", 17), "error: a stop list has at most 16 stops [5.2,1,3,style] @31"},
        {repeated("r", ",", 17), "error: a stop list has at most 16 stops [5.2,1,3,style] @31"},
        {repeated("r", "~", 16) + ",r", "error: mixing ~ and , in one stop list [5.2,0,3,style] @31"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(paint(text), expected) << text;
}

// ---------------------------------------------------------------------------
// Per-item copies
// ---------------------------------------------------------------------------

struct Instantiated {
    // The context lives as long as the paint parsed with it, because the tests hand both to
    // instantiate_paint.
    ScratchContext ctx;
    const zek::Paint* paint = nullptr;

    explicit Instantiated(const char* text) {
        zek::Text t = zek::test::with_sentinels(ctx.c, text);
        zek::TokenCursor c = zek::cursor_open(ctx.c, t, "style", 0, 1);
        // Parsing has its own stream, so the draw counts in the tests come from instantiate_paint
        // alone.
        zek::RandomStream parse_stream = zek::stream_start(0);
        paint = zek::parse_paint(ctx.c, &c, &parse_stream);
    }
};

// Gives the kind and its parameters, as in noise[1,2]; the opening bracket comes with the first
// parameter.
std::string term_text(const zek::FieldTerm& t) {
    std::string s = zek::term_kind_names[t.kind];
    for (int i = 0; i < t.param_count; ++i)
        s += (i ? "," : "[") + zek::test::plain_number(t.params[i]);
    return s + "]";
}

// The copy as paint_text shows a paint, then its resolved field (channels
// are checked on their own).
std::string item_text(const zek::ItemPaint& item) {
    std::string s = zek::test::stops_text(item.op, item.kind, item.space, item.stops,
                                          item.stop_count);
    // Without a field nothing is added, so a plain stop list in the result also proves that
    // has_field is unset.
    if (!item.has_field) return s;
    s += " |";
    s += item.field.present ? " " + term_text(item.field.base) : " no base";
    for (size_t i = 0; i < item.field.random_count; ++i) s += " " + term_text(item.field.random[i]);
    return s;
}

// A ramp without a field of its own is given one in the copy, dir[0.25], and adding it costs no
// draw.
TEST(InstantiatePaint, RampWithoutFieldRunsTopToBottom) {
    Instantiated p("r~g@0.25~b&o");
    zek::RandomStream stream = zek::stream_start(5);
    zek::ItemPaint item = zek::instantiate_paint(p.ctx.c, p.paint, &stream);
    EXPECT_EQ(item_text(item), "ramp &o r@0 g@0.25 b@1 | dir[0.25]");
    EXPECT_NE(item.stops, p.paint->stops); // the item owns its stops
    EXPECT_EQ(stream.draws, 0u);
}

TEST(InstantiatePaint, FieldTermsDrawFromEachItemsStream) {
    Instantiated p("r,g|8?12");
    zek::RandomStream stream = zek::stream_start(9);
    // Taken before the two copies are made, to replay their draws.
    zek::RandomStream replay = stream;
    zek::ItemPaint first = zek::instantiate_paint(p.ctx.c, p.paint, &stream);
    zek::ItemPaint second = zek::instantiate_paint(p.ctx.c, p.paint, &stream);
    // The order matters: replay moves on by one draw for each item, so first has to be compared
    // with the first draw. Both items show the same text; what sets them apart is the channel.
    for (const zek::ItemPaint* item : {&first, &second}) {
        EXPECT_EQ(item_text(*item), "set r@0 g@0.5 | const[0.125] noise[1,2]");
        // Ends the test here if the count is wrong, since the next line reads random[0].
        ASSERT_EQ(item->field.random_count, 1u);
        EXPECT_EQ(item->field.random[0].channel, zek::stream_next_u32(&replay));
    }
    EXPECT_NE(first.field.random[0].channel, second.field.random[0].channel);
}

TEST(InstantiatePaint, SolidsTakeNoFieldAndNoDraws) {
    Instantiated p("-%0.5");
    zek::RandomStream stream = zek::stream_start(1);
    EXPECT_EQ(item_text(zek::instantiate_paint(p.ctx.c, p.paint, &stream)), "solid out -%0.5@0");
    // A paint that names no space is copied as sRGB.
    zek::Paint unnamed = *p.paint;
    // stops_text would print SPACE_NONE as &none, so the plain text expected below shows that the
    // copy was given sRGB.
    unnamed.space = zek::SPACE_NONE;
    EXPECT_EQ(item_text(zek::instantiate_paint(p.ctx.c, &unnamed, &stream)), "solid out -%0.5@0");
    EXPECT_EQ(stream.draws, 0u);
}

} // namespace

// Colours: spellings, alpha factors, pins, theme letters, the palette and
// shadow colours, with their messages.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/paint/paint.h"
#include "paint_cases.h"
#include "testing/compile.h"
#include "testing/sentinels.h"

namespace {

using zek::test::ScratchContext;

// Theme slot B is supplied; every other slot (Q among them) is not.
void supply_theme_b(zek::CompileContext* c) {
    // The quarters are not whole multiples of 1/255, so rgb_text shows them in its rgb(...) form.
    // The alpha of 0.5 lets B%0.5 show 0.25, the product of slot and factor.
    const double b[4] = {0.25, 0.5, 0.75, 0.5};
    for (int k = 0; k < 4; ++k) c->theme['B' - 'A'][k] = b[k];
    c->theme_supplied['B' - 'A'] = 1;
}

// Shows what a stop should not hold as well as what it should: an erase stop with a colour gains "
// !colour", and a colour stop whose alpha differs from a gains a second alpha. The tables expect
// neither extra, so a stray value fails its row.
std::string stop_summary(const zek::ColourStop& s) {
    using zek::test::paint_number;
    std::string out;
    if (s.erase) {
        out = "- alpha=" + paint_number(s.alpha);
        if (s.r != 0 || s.g != 0 || s.b != 0 || s.a != 0) out += " !colour";
    } else {
        out = zek::test::rgb_text(s.r, s.g, s.b) + " a=" + paint_number(s.a);
        if (s.alpha != s.a) out += " alpha=" + paint_number(s.alpha);
    }
    if (s.pinned) out += " @" + paint_number(s.position);
    return out;
}

// Reads one colour at the start of `text` through a cursor of `category`.
std::string colour(const std::string& text, bool positions = true,
                   const char* category = "style", bool shadow = false) {
    // A new context for each call keeps the diagnostic of a failed case out of the next one.
    ScratchContext ctx;
    supply_theme_b(ctx.c);
    zek::RandomStream stream = zek::stream_start(0);
    // The span 4 to 9 is passed both here and to the cursor, so outcome can check that a failure
    // carries the token's span.
    return zek::test::outcome(ctx.c, 4, 9, [&] {
        zek::Text t = zek::test::with_sentinels(ctx.c, text);
        zek::TokenCursor c = zek::cursor_open(ctx.c, t, category, 4, 9);
        std::string out;
        if (shadow) {
            double rgba[4];
            zek::read_shadow_colour(&c, &stream, rgba);
            out = zek::test::rgb_text(rgba[0], rgba[1], rgba[2]) + " a=" +
                  zek::test::paint_number(rgba[3]);
        } else {
            out = stop_summary(zek::read_colour_stop(&c, &stream, positions));
        }
        // What the reader left is part of the result, so reading one unit too many or too few
        // shows up.
        return out + zek::test::rest_text(c);
    });
}

// The category reaches the messages, as in [7.6,0,5,group]; the positions argument is not used on
// the shadow path.
std::string shadow(const std::string& text) { return colour(text, false, "group", true); }

const char kHexLength[] = "error: a hex colour has 3, 4, 6 or 8 hex digits [5.2,0,3,style] @0";
const char kHexReserved[] =
    "error: spelling reserved for a later revision: a 12- or 16-digit hex colour (18.2) "
    "[18.2,3,3,style] @0";

// A hex run takes in all the hex digits that follow and is judged by its length, so #abcg reads
// three digits and leaves g. In the short forms each digit is doubled: the d of #abcd becomes DD,
// an alpha of 13 x 17 = 221. A palette letter is one unit long, which is why rg leaves g.
TEST(Colour, Spellings) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"#abc", "#AABBCC a=1"},
        {"#ABC", "#AABBCC a=1"},
        {"#abcd", "#AABBCC a=221/255"},
        {"#00A9dc", "#00A9DC a=1"},
        {"#00a9dc80", "#00A9DC a=128/255"},
        {"#abcg", "#AABBCC a=1 rest g"},
        {"#", kHexLength},
        {"#12", kHexLength},
        {"#12345", kHexLength},
        {"#1234567", kHexLength},
        {"#123456789", kHexLength},
        {"#123456789abc", kHexReserved},
        {"#123456789abcdef0", kHexReserved},
        {"#123456789abcdef01", kHexLength},
        {"-", "- alpha=1"},
        {"-%0.25", "- alpha=0.25"},
        {"r", "#ED5262 a=1"},
        {"rg", "#ED5262 a=1 rest g"},
        {"B", "rgb(0.25,0.5,0.75) a=0.5"},
        {"B%0.5", "rgb(0.25,0.5,0.75) a=0.25"},
        {"Q", "error: theme colour Q is not supplied by the container [5.3,0,3,style] @0"},
        {"", "error: a paint ends where a stop is expected [5.2,0,3,style] @0"},
        {"5", "error: spelling reserved for a later revision: a paint index in stop position "
              "(18.2) [18.2,3,3,style] @0"},
        {"!", "error: unknown character in stop position [5.2,0,3,style] @0"},
        {"$(1)", "error: unknown character in stop position [5.2,0,3,style] @0"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(colour(text), expected) << text;
}

TEST(Colour, AlphaFactorsAndPins) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"r%0.5", "#ED5262 a=0.5"},
        {"#abc8%0.5", "#AABBCC a=68/255"},
        {"r%0", "#ED5262 a=0"},
        {"r%$(1/4)", "#ED5262 a=0.25"},
        {"r%1.5", "error: alpha factor outside its range [3.1,1,1,style]"},
        {"r%", "error: alpha factor: expected a base-10 decimal [3,0,1,style]"},
        {"r@0.5", "#ED5262 a=1 @0.5"},
        {"r%0.5@0.25", "#ED5262 a=0.5 @0.25"},
        {"-%0.5@1", "- alpha=0.5 @1"},
        {"r@0.5%0.5", "#ED5262 a=1 @0.5 rest %0.5"},
        {"r@1.5", "error: stop position outside its range [3.1,1,1,style]"},
        {"r@", "error: stop position: expected a base-10 decimal [3,0,1,style]"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(colour(text), expected) << text;
    // Where positions have no meaning the '@' is left for the caller.
    EXPECT_EQ(colour("r@0.5", false), "#ED5262 a=1 rest @0.5");
}

TEST(Colour, RandomFactorsDrawFromTheGivenStreamInReadingOrder) {
    ScratchContext ctx;
    zek::Text t = zek::widen(ctx.c, "r%?@?", 5);
    zek::TokenCursor c = zek::cursor_open(ctx.c, t, "style", 0, 5);
    zek::RandomStream stream = zek::stream_start(7);
    // Copied before the read, so that it yields the same draws again in the order the reader
    // should take them.
    zek::RandomStream replay = stream;
    zek::ColourStop s = zek::read_colour_stop(&c, &stream, true);
    // r has alpha 1, so the product with the factor is the bare draw.
    EXPECT_EQ(s.a, zek::stream_next_unit(&replay));
    EXPECT_EQ(s.position, zek::stream_next_unit(&replay));
    EXPECT_EQ(stream.draws, 2u);
}

TEST(Colour, PaletteLettersAreTheirHexColours) {
    // Indexed by letter - 'a'; r, for example, is entry 17, #ED5262.
    const char* const expected[26] = {
        "#00A9DC", "#268ED6", "#42C7E7", "#8F5B34", "#FFF1DA", "#F1D7C4", "#37B992",
        "#96C4E0", "#253141", "#080B0B", "#111111", "#65C5EB", "#09657D", "#342056",
        "#E17D54", "#F2A8AA", "#C7297F", "#ED5262", "#D1C2A7", "#FFE9BE", "#71398F",
        "#9B78EB", "#FFFFFF", "#9DBE4D", "#FFD85A", "#8B9098",
    };
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        // rgb_text prints hex only when every component is exactly byte / 255.
        EXPECT_EQ(colour(std::string(1, letter)), std::string(expected[letter - 'a']) + " a=1")
            << letter;
    }
}

// An empty colour and an erase stop share one message here, unlike in a paint, where an erase stop
// is valid and empty text has its own error. Shadows read no position, so the @0.5 after k is left
// over.
TEST(Colour, ShadowColours) {
    const char kNonErase[] = "error: a shadow requires a non-erase color [7.6,0,5,group] @0";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", kNonErase},
        {"-", kNonErase},
        {"-%0.5", kNonErase},
        {"k%0.5", "#111111 a=0.5"},
        {"#0008", "#000000 a=136/255"},
        {"B", "rgb(0.25,0.5,0.75) a=0.5"},
        {"k@0.5", "#111111 a=1 rest @0.5"},
        {"5", "error: spelling reserved for a later revision: a paint index in stop position "
              "(18.2) [18.2,3,3,group] @0"},
        {"k%2", "error: alpha factor outside its range [3.1,1,1,group]"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(shadow(text), expected) << text;
}

} // namespace

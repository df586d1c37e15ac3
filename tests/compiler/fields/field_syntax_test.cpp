// Field spellings, their messages, and per-item resolution.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/fields/field_syntax.h"
#include "testing/compile.h"
#include "testing/sentinels.h"

namespace {

using zek::test::ScratchContext;

// Prints the kind name, then the parameters at 17 significant digits, enough to tell any two
// doubles apart, so comparing strings also compares the numbers exactly. The channel value is
// random and stays out of the text; a trailing # records only that the term has one, as in
// noise[5,3]#.
std::string show_term(const zek::FieldTerm& t) {
    std::string s = zek::term_kind_names[t.kind];
    s += "[";
    for (int i = 0; i < t.param_count; ++i) {
        // The longest output is a comma, a sign, 17 digits, a point, a four-character exponent
        // suffix such as e-308 and the terminator, which fits in 40.
        char text[40];
        std::snprintf(text, sizeof text, "%s%.17g", i ? "," : "", t.params[i]);
        s += text;
    }
    s += t.has_channel ? "]#" : "]";
    return s;
}

// Reads the field after '|' and resolves it (paint mode unless asked).
std::string field(const std::string& text, zek::FieldMode mode = zek::FIELD_PAINT,
                  uint32_t seed = 0) {
    // Declared outside the try because the catch block reads the diagnostic from this context
    // after the unwind. Each call gets a fresh one, so no failure carries over to the next
    // spelling.
    ScratchContext ctx;
    std::string out;
    try {
        zek::Text t = zek::test::with_sentinels(ctx.c, text);
        zek::TokenCursor c = zek::cursor_open(ctx.c, t, "paint", 2, 5);
        zek::FieldSyntax* syntax = zek::read_field(&c, mode);
        // A fixed seed makes the drawn uniform values repeatable, which lets exact digits stand in
        // the expected strings.
        zek::RandomStream stream = zek::stream_start(seed);
        zek::Field f = zek::resolve_field(ctx.c, syntax, &stream, true);
        // present speaks for the base term alone: a spelling such as ?50 prints none and still
        // lists its random terms. The default direction does not step in here, although the last
        // argument is true, because a syntax was given.
        out = f.present ? show_term(f.base) : "none";
        for (size_t i = 0; i < f.random_count; ++i) out += " " + show_term(f.random[i]);
        // Reading may stop before the end of the text. Only the first unread character is shown,
        // enough to pin where the cursor stopped: W?3, leaves the comma.
        if (c.pos < t.count) out += " |rest " + std::string(1, static_cast<char>(t.units[c.pos]));
    } catch (const zek::CompileUnwind&) {
        const zek::Diagnostic& d = ctx.c->diag;
        // The bracket holds section, class, layer and category, so a case fails when the right
        // message is filed under the wrong rule.
        out = std::string("error: ") + d.message + " [" + d.section + "," +
              std::to_string(d.diag_class) + "," + std::to_string(d.layer) + "," + d.category +
              "]";
    }
    return out;
}

TEST(FieldSyntax, Table) {
    // Plain values are in 64ths: 8 gives 8/64 = 0.125 and = gives 64/64 = 1. Angles are a fraction
    // of a turn, p then q: >54 is 5/4, which wraps to 0.25, and <14 adds half a turn to 1/4,
    // giving 0.75. The same seed draws -0.4493 for a bare ? and 3/32 of that, -0.0421, for ?3. For
    // fBm, G is the upper limit of 16 and H is already over it. Errors found in computed operands
    // carry the category field, while literal ones carry paint.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"8", "const[0.125]"},
        {"=", "const[1]"},
        {"00>", "conic[0,0,0]"},
        {"00", "error: a bare two-digit run is an error (a conic needs its > marker) [6.1,0,4,paint]"},
        {"WW>34", "conic[32,32,0.75]"},
        {"WW>3=", "error: an angle digit must be a coarse digit [6,0,4,paint]"},
        {"WW>30", "error: angle denominator q = 0 [6,1,4,paint]"},
        {"WW>345", "error: a conic start is a two-digit angle [6,0,4,paint]"},
        {"WW>#1", "error: spelling reserved for a later revision: a decimal field angle |>#... "
                  "(18.5) [18.5,3,4,paint]"},
        {"<", "dir[0.5]"},
        {">", "dir[0]"},
        {"<14", "dir[0.75]"},
        {">54", "dir[0.25]"},
        {">1", "error: a direction term takes a two-digit angle or nothing [6,0,4,paint]"},
        {">#1", "error: spelling reserved for a later revision: a decimal field angle |>#... "
                "(18.5) [18.5,3,4,paint]"},
        {"WW0@", "error: radial term with r = 0 [6,1,4,paint]"},
        {"WW=@", "radial[32,32,64]"},
        {"WW8", "error: a bare three-digit run is an error (a radial needs its @ marker) "
                "[6.1,0,4,paint]"},
        {"00=W", "linear[0,0,64,32]"},
        {"1212", "error: linear axis with equal points [6,1,4,paint]"},
        {"12345", "error: a digit run of five or more is an error [6.1,0,4,paint]"},
        {"@", "bbox[]"},
        {"#1,2,3,4", "linear[1,2,3,4]"},
        {"#1,2,-3.5", "error: literal axis is degenerate [6,1,4,paint]"},
        {"#1,2,1,2", "error: literal axis is degenerate [6,1,4,paint]"},
        {"#1,2", "error: literal axis: wrong number of decimals (2) [3,0,1,paint]"},
        {"#$(1),2,$(1),2", "error: computed axis is degenerate [6,1,4,field]"},
        {"#$(1),2,$(3),4", "linear[1,2,3,4]"},
        {">#(1/4)", "dir[0.25]"},
        {"<#(1/4)", "dir[0.75]"},
        {"$(32)", "const[0.5]"},
        {">$(1)4", "dir[0.25]"},
        {"<$(1)4", "dir[0.75]"},
        {">$(70)4", "error: computed angle digit out of range 0..63 [6,1,4,field]"},
        {">1$(0)", "error: angle denominator q = 0 [6,1,4,field]"},
        {"?12H", "error: fBm needs s >= 1 and 1 <= O <= 16 [6,1,4,paint]"},
        {"?102", "error: fBm needs s >= 1 and 1 <= O <= 16 [6,1,4,paint]"},
        {"?12G", "none fbm[1,2,16]#"},
        {"?50", "none grain[5]#"},
        {"?53", "none noise[5,3]#"},
        {"?5=", "error: = is not a random-term digit [6,0,4,paint]"},
        {"?#1", "error: spelling reserved for a later revision: decimal noise operands |?#a,s,O "
                "(18.5) [18.5,3,4,paint]"},
        {"?>", "none uniform[-0.44933575391769409] |rest >"},
        {"8>", "error: a field has at most one positional term, and it comes first [6.1,0,4,paint]"},
        {"W?3@", "error: a field has at most one positional term, and it comes first [6.1,0,4,paint]"},
        {"W?3,", "const[0.5] uniform[-0.042125226929783821] |rest ,"},
        {"", "error: empty field (| with no terms) [6.1,0,4,paint]"},
        {",", "error: empty field (| with no terms) [6.1,0,4,paint]"},
        {"~D", "error: spelling reserved for a later revision: edge distance |~D (18.5) "
               "[18.5,3,4,paint]"},
        {"!", "error: spelling reserved for a later revision: an arclength term |! (18.5) "
              "[18.5,3,4,paint]"},
        {"|", "error: spelling reserved for a later revision: a field in the enclosing frame || "
              "(18.5) [18.5,3,4,paint]"},
        {"/", "error: empty field (| with no terms) [6.1,0,4,paint]"},
    };
    // The spelling is attached to each check, since many rows share one message and the message
    // alone would not tell which row failed.
    for (const auto& [text, expected] : cases) EXPECT_EQ(field(text), expected) << text;
    // The mode decides how / is read: the paint row above treats it as the end of an empty field,
    // while a displacement field reports a reserved spelling.
    EXPECT_EQ(field("/", zek::FIELD_DISPLACEMENT),
              "error: spelling reserved for a later revision: a stroke-width field |/ (18.5) "
              "[18.5,3,4,paint]");
    // The same spelling resolves to grain[5] in paint mode, so the refusal comes from the mode and
    // not from the digits.
    EXPECT_EQ(field("?50", zek::FIELD_DISPLACEMENT),
              "error: grain is not allowed in a displacement field [6.2,0,4,paint]");
}

// Resolves one parsed syntax twice from a shared stream and checks each result against a second
// stream that repeats the expected draws by hand.
TEST(FieldSyntax, ResolutionDrawsPerItemInTermOrder) {
    ScratchContext ctx;
    zek::Text t = zek::test::with_sentinels(ctx.c, "8??32");
    zek::TokenCursor c = zek::cursor_open(ctx.c, t, "paint", 0, 1);
    zek::FieldSyntax* syntax = zek::read_field(&c, zek::FIELD_PAINT);
    zek::RandomStream stream = zek::stream_start(3);
    // The copy must be taken before the first resolve. Taken later, it would start past the draws
    // it has to reproduce.
    zek::RandomStream replay = stream;
    zek::Field first = zek::resolve_field(ctx.c, syntax, &stream, true);
    zek::Field second = zek::resolve_field(ctx.c, syntax, &stream, true);
    // Fatal on purpose, because the lines below index both random terms.
    ASSERT_EQ(first.random_count, 2u);
    // Order matters on the replay: the bare ? takes one unit draw, centred on zero by the 0.5, and
    // then the noise term ?32 takes one 32-bit channel. The constant 8 takes nothing, or these
    // values would be out of step.
    EXPECT_EQ(first.random[0].params[0], zek::stream_next_unit(&replay) - 0.5);
    EXPECT_EQ(first.random[1].channel, zek::stream_next_u32(&replay));
    // The second item continues where the first stopped; a resolve that restarted or cached its
    // draws would fail here.
    EXPECT_EQ(second.random[0].params[0], zek::stream_next_unit(&replay) - 0.5);
    EXPECT_EQ(second.random[1].channel, zek::stream_next_u32(&replay));
    EXPECT_NE(first.random[1].channel, second.random[1].channel);
    // Without a spelling: the default paint direction, or no field at all.
    zek::Field paint = zek::resolve_field(ctx.c, nullptr, &stream, true);
    EXPECT_EQ(paint.present, 1);
    EXPECT_EQ(paint.base.kind, zek::TERM_DIR);
    EXPECT_EQ(paint.base.params[0], 0.25);
    // With a null syntax the last argument alone chooses between the default direction of a
    // quarter turn and an absent field.
    EXPECT_EQ(zek::resolve_field(ctx.c, nullptr, &stream, false).present, 0);
}

} // namespace

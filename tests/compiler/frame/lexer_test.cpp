// Screening, splitting, continuations and the header rules.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/compile.h"

namespace {

using zek::test::CompileOptions;
using zek::test::Compiled;
using zek::test::compile_into;

// Lexes `source` and returns its tokens as "text@start..end", or the failure.
std::string lex_text(const std::string& source, bool file_mode = false) {
    // The context is declared outside the try block because the handler reads the diagnostic from
    // it after the unwind.
    zek::test::ScratchContext ctx(zek::FAMILY_ART, &source);
    std::string out;
    try {
        // A failed lex returns nothing; it throws CompileUnwind and leaves the details in the
        // context's diag.
        zek::TokenList list = zek::lex(ctx.c, source.data(), source.size(), file_mode);
        for (size_t i = 0; i < list.count; ++i) {
            const zek::Token& t = list.items[i];
            if (i) out += ' ';
            // Token units are wider than char, so each is narrowed for printing. That loses
            // nothing for the plain characters in the expected texts.
            for (size_t k = 0; k < t.length; ++k) out += static_cast<char>(t.text[k]);
            out += '@' + std::to_string(t.span_start) + ".." + std::to_string(t.span_end);
        }
    } catch (const zek::CompileUnwind&) {
        const zek::Diagnostic& d = ctx.c->diag;
        // The order is message, then section, class, layer and category in brackets, then the
        // span.
        out = std::string("error: ") + d.message + " [" + d.section + "," +
              std::to_string(d.diag_class) + "," + std::to_string(d.layer) + "," + d.category +
              "] " + std::to_string(d.span_start) + ".." + std::to_string(d.span_end);
    }
    return out;
}

struct LexCase {
    // A std::string rather than a char pointer, because one source contains a NUL byte that would
    // cut a C string short.
    std::string source;
    bool file_mode;
    std::string expected;
};

TEST(Lexer, Table) {
    // Built by count, since a string made from the literal "\0" would be empty.
    const std::string nul(1, '\0');
    // Spans are half-open byte offsets. In "C /12 /3 E" the pieces join into C123, which keeps the
    // span 0..1 of its first piece, while E stays at its own 9..10. Gluing 3 onto "C#1,2" is
    // refused because the last number would silently turn from 2 into 23; gluing x there is fine.
    // NUL does not separate tokens, so C1, NUL and C2 form one token of five bytes.
    const std::vector<LexCase> cases = {
        // Comments and their boundary rule.
        {"A//x", false,
         "error: a comment needs a token boundary before // [2,0,-1,lexical] 1..3"},
        {"A //x", false, "A@0..1"},
        {"//x", false, ""},
        {"C1 // \"quoted\" \x80\xff 'ok' // again\nC2", false, "C1@0..2 C2@32..34"},
        {"C1 //x\r\nC2", false, "C1@0..2 C2@8..10"},
        {"\"x // y", false, "error: banned character outside a comment [2,0,-1,lexical] 0..1"},
        // The BOM rule comes before the character checks.
        {"\xEF\xBB\xBF", false, "error: a UTF-8 BOM is not allowed [9,0,-1,lexical] 0..1"},
        {"\xEF\xBB", false, "error: non-ASCII outside a comment [2,0,-1,lexical] 0..1"},
        {"\xEF\xBB\xBF A//x", false,
         "error: a comment needs a token boundary before // [2,0,-1,lexical] 5..7"},
        {"C1 \\", false, "error: banned character outside a comment [2,0,-1,lexical] 3..4"},
        {"C1 `", false, "error: banned character outside a comment [2,0,-1,lexical] 3..4"},
        {"C1\fC2", false,
         "error: only space, tab, CR and LF separate tokens [2,0,-1,lexical] 2..3"},
        {"C1\vC2", false,
         "error: only space, tab, CR and LF separate tokens [2,0,-1,lexical] 2..3"},
        {"C1" + nul + "C2", false, "C1" + nul + "C2@0..5"},
        {"a\tb\rc\nd  e", false, "a@0..1 b@2..3 c@4..5 d@6..7 e@9..10"},
        // Continuations.
        {"C /12", false, "C12@0..1"},
        {"C /12 /3 E", false, "C123@0..1 E@9..10"},
        {"x /12", false,
         "error: a continuation may only follow a geometry token [3,0,-1,lexical] 2..5"},
        {"/12", false, "error: a continuation cannot open the document [3,0,-1,lexical] 0..3"},
        {"C /", false, "error: empty continuation [3,0,-1,lexical] 2..3"},
        {"/", false, "error: empty continuation [3,0,-1,lexical] 0..1"},
        {"C#1,2 /3", false,
         "error: a continuation may not glue a decimal onto an unfinished # list [3,0,-1,lexical] "
         "6..8"},
        {"C#1,2 /x", false, "C#1,2x@0..5"},
        {"C# /.5", false,
         "error: a continuation may not glue a decimal onto an unfinished # list [3,0,-1,lexical] "
         "3..6"},
        {"C#1 /A /2", false, "C#1A2@0..3"},
        {"C#($(1)) /2", false, "C#($(1))2@0..8"},
        {"C#1$(2) /3", false,
         "error: a continuation may not glue a decimal onto an unfinished # list [3,0,-1,lexical] "
         "8..10"},
        {"rC /1", false, "rC1@0..2"},
        {"+P /1", false, "+P1@0..2"},
        {".C /1", false, ".C1@0..2"},
        {"++++P /1", false,
         "error: a continuation may only follow a geometry token [3,0,-1,lexical] 6..8"},
        // Header rules.
        {"C1 V3", false, "error: V3 is only legal as the first token [2,0,-1,header] 3..5"},
        {"V3 V3", false, "error: V3 is only legal as the first token [2,0,-1,header] 3..5"},
        {"V3x", false,
         "error: V3 is the whole header token; any other V token is reserved [2,3,-1,header] 0..3"},
        {"C1 V3x", false,
         "error: V3 is the whole header token; any other V token is reserved [2,3,-1,header] 3..6"},
        {"V3 V", false, "V3@0..2 V@3..4"},
        {"", true,
         "error: a file must begin with the V3 header (an empty file has none) [2,0,-1,header] "
         "0..0"},
        {"  // only\n", true,
         "error: a file must begin with the V3 header (an empty file has none) [2,0,-1,header] "
         "0..0"},
        {"C1 V3", true, "error: V3 is only legal as the first token [2,0,-1,header] 3..5"},
        {"C1", true,
         "error: a file must begin with the V3 header (an empty file has none) [2,0,-1,header] "
         "0..2"},
        {"V3 C1", true, "V3@0..2 C1@3..5"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the source is printed to identify
    // the row.
    for (const LexCase& c : cases) EXPECT_EQ(lex_text(c.source, c.file_mode), c.expected) << c.source;
}

TEST(Lexer, GeometryTokenTest) {
    struct Case {
        const char* text;
        bool geometry;
    };
    // Lowercase letters may lead, but a capital or a mark must follow, so rC passes and ab does
    // not. Up to three plus signs may lead: +++Q passes and ++++Q fails. A lone dot and two dots
    // fail, though a dot combined with a plus passes. V and D are not geometry letters, and a
    // lowercase prefix does not change that for V.
    const Case cases[] = {
        {"C", true},   {"K12", true},  {"rC", true},   {"abcN", true}, {"ab", false},
        {"x", false},  {"", false},    {"+P", true},   {"++.", true},  {"+++Q", true},
        {"++++Q", false}, {"+", false}, {"+x", false}, {".C", true},   {".+", true},
        {"..", false}, {".", false},   {"V3", false},  {"cV", false},  {"D", false},
    };
    // Nothing is compiled here; the object only supplies the context that widen needs.
    Compiled c;
    for (const Case& k : cases) {
        zek::Text t = zek::widen(c.context, k.text, std::strlen(k.text));
        EXPECT_EQ(zek::is_geometry_token(t), k.geometry) << k.text;
    }
}

TEST(Lexer, HashListState) {
    Compiled c;
    // The before flag is the state carried in from earlier text. That is how "1,2", which has no #
    // of its own, can still end inside an open list.
    auto open = [&](const char* text, bool before = false) {
        return zek::ends_in_open_hash_list(zek::widen(c.context, text, std::strlen(text)), before);
    };
    EXPECT_TRUE(open("C#1,2"));
    EXPECT_TRUE(open("#"));
    EXPECT_FALSE(open("C#1,2x"));
    EXPECT_TRUE(open("1,2", true));
    EXPECT_FALSE(open("#(1)"));        // a captured turn ends the list
    EXPECT_TRUE(open("#1$(2)"));       // an expression keeps it open
    EXPECT_FALSE(open("#1$(2"));       // an unclosed group stops the scan
    // Internal marker units leave the state alone.
    zek::Unit marked[] = {'#', '1', 0xE005, 0xEFFF};
    // The last two units are markers, and 0xEFFF is the highest one tested as leaving the list
    // open.
    EXPECT_TRUE(zek::ends_in_open_hash_list(zek::Text{marked, 4}, false));
    // 0xF000 is the very next value after 0xEFFF. It is no longer skipped as a marker, so it
    // closes the list.
    zek::Unit past[] = {'#', '1', 0xF000};
    EXPECT_FALSE(zek::ends_in_open_hash_list(zek::Text{past, 3}, false));
}

TEST(Lexer, SplitGivesEveryPieceTheSpan) {
    zek::test::ScratchContext ctx;
    zek::Text t = zek::widen(ctx.c, " C1  E2\t", 8);
    // The text has 8 units but the span passed in is 40..47, so a splitter that worked out
    // positions from the text would give itself away.
    zek::TokenList list = zek::split_tokens(ctx.c, t, 40, 47);
    // Leading, doubled and trailing blanks must not produce empty tokens. This is asserted because
    // items[1] is read next.
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.items[1].span_start, 40);
    EXPECT_EQ(list.items[1].span_end, 47);
    EXPECT_EQ(list.items[1].length, 2u);
}

TEST(Lexer, DriverDropsALeadingHeader) {
    // Only statements reach the statement processor; a header-only document
    // has none.
    for (const char* source : {"V3", "  V3  ", "V3\n// c\n", "", " \t\r\n"}) {
        Compiled c;
        CompileOptions o;
        o.describe = true;
        compile_into(c, source, o);
        ASSERT_EQ(c.result, 0) << source;
        // Even an empty document describes its canvas, 64 by 64 here, with an empty node list.
        EXPECT_STREQ(c.description, "{\"canvas\":[64,64],\"nodes\":[]}");
    }
}

TEST(Lexer, HostileSourcesAreScreenedLinearly) {
    // 262144 bytes of one character in several flavours: accepted or refused
    // with a message, never a crash.
    const std::string sizes[] = {std::string(262144, '/'), std::string(262144, ' '),
                                 std::string(262144, '\x80'), std::string(262144, 'C'),
                                 "C" + std::string(262143, '/'), std::string(262144, '\n')};
    for (const std::string& s : sizes) {
        Compiled c;
        compile_into(c, s);
        // Either verdict on the text is fine, but a resource failure or any other code is not.
        EXPECT_TRUE(c.result == 0 || c.result == 1);
        if (c.result == 1) {
            EXPECT_NE(c.message(), "");
        }
    }
    // Many continuations onto one token join in one pass.
    std::string joined = "C";
    // Every round adds three bytes to the source but only one digit to the token.
    for (int i = 0; i < 20000; ++i) joined += " /1";
    // The expected length is 1 for the C, 20000 digits and 5 for the suffix "@0..1", 20006 in all.
    // The suffix is that short because the joined token keeps the span of the C alone. An error
    // text would be far shorter and fail here too.
    EXPECT_EQ(lex_text(joined).size(), std::string("C").size() + 20000 + 5);
}

} // namespace

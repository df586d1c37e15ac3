// The fragment definition pass.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/compile.h"

namespace {

// Narrows each unit to one char, which keeps the text intact for the ASCII sources used here.
std::string text_of(zek::Text t) {
    std::string s;
    for (size_t i = 0; i < t.count; ++i) s += static_cast<char>(t.units[i]);
    return s;
}

// Lexes and collects; describes the main tokens and every fragment, or the
// failure with its span.
std::string collect(const std::string& source) {
    // Lives outside the try so that its diagnostic can still be read once the unwind has been
    // caught.
    zek::test::ScratchContext scratch(zek::FAMILY_ART, &source);
    zek::CompileContext* ctx = scratch.c;
    try {
        zek::TokenList tokens = zek::lex(ctx, source.data(), source.size(), false);
        // Definitions are taken out of the token stream here, so whatever the returned list still
        // holds is the main program: C1 [A x ] C4 would leave C1 and C4.
        zek::TokenList main_tokens = zek::collect_definitions(ctx, tokens.items, tokens.count);
        std::string out = "main:";
        for (size_t i = 0; i < main_tokens.count; ++i)
            out += " " + text_of(zek::token_text(main_tokens.items[i]));
        // Fragments sit in one slot per capital letter, so they print in alphabetical order
        // whatever their order in the source. A null slot means the letter was never defined.
        for (int k = 0; k < 26; ++k) {
            const zek::FragmentDef* d = ctx->fragments[k];
            if (d == nullptr) continue;
            out += std::string(" | ") + static_cast<char>(d->name) + " body=\"" + text_of(d->body) +
                   "\" arity=" + std::to_string(d->arity) + " span=" +
                   std::to_string(d->span_start) + ".." + std::to_string(d->span_end);
            // An empty defaults list differs from none at all: [A() x ] prints defaults=() while
            // [A ] prints nothing, though both have arity 0.
            if (d->has_defaults) {
                out += " defaults=(";
                for (size_t i = 0; i < d->defaults.count; ++i)
                    out += (i ? "," : "") + text_of(d->defaults.items[i]);
                out += ")";
            }
        }
        return out;
    } catch (const zek::CompileUnwind&) {
        const zek::Diagnostic& d = ctx->diag;
        // Every failing row must share this section, class, layer and category, so they are
        // checked once here and the expected strings need only the message and span. The checks
        // are non-fatal because the fatal kind cannot be used in a function that returns a value.
        EXPECT_STREQ(d.section, "7.3");
        EXPECT_EQ(d.diag_class, 0);
        EXPECT_EQ(d.layer, 5);
        EXPECT_STREQ(d.category, "definition");
        return std::string("error: ") + d.message + " @" + std::to_string(d.span_start) + ".." +
               std::to_string(d.span_end);
    }
}

TEST(Definitions, Table) {
    struct Case {
        std::string source;
        std::string expected;
    };
    // Spans exclude their end: [A ] covers 0..4. Arity is the length of the defaults list, or
    // without one the highest parameter used, so $4 alone gives 4 and $0 gives 0. Commas inside
    // nested parentheses do not split defaults: ((1,2),3) counts as two. A reference must name an
    // earlier fragment, except that @B may name its own body while $B may not; text after #( or $(
    // is not checked for references. A comment is dropped before arity is counted, so the $9 in
    // the last row has no effect.
    const std::vector<Case> cases = {
        {"[A ]", "main: | A body=\"\" arity=0 span=0..4"},
        {"[A]", "error: bad fragment opener @0..3"},
        {"[a x ]", "error: bad fragment opener @0..2"},
        {"[AB x ]", "error: bad fragment opener @0..3"},
        {"C1 [A  C2\n E3 ] C4", "main: C1 C4 | A body=\"C2\n E3\" arity=0 span=3..15"},
        {"{ [A x ] }", "error: a definition inside a scope (definitions are top level only) @2..4"},
        {"} [A x ]", "main: } | A body=\"x\" arity=0 span=2..8"},
        {"{ } [A x ]", "main: { } | A body=\"x\" arity=0 span=4..10"},
        {"[B(1,2) $3 ]", "error: fragment B uses a parameter above its declared arity @0..7"},
        {"[B(1,2) $2 $1 ]", "main: | B body=\"$2 $1\" arity=2 span=0..15 defaults=(1,2)"},
        {"[C $4 ]", "main: | C body=\"$4\" arity=4 span=0..7"},
        {"[C $0 ]", "main: | C body=\"$0\" arity=0 span=0..7"},
        {"[B $A ]", "error: fragment B references A, which is not yet defined @0..2"},
        {"[B @A ]", "error: fragment B references A, which is not yet defined @0..2"},
        {"[B @B ]", "main: | B body=\"@B\" arity=0 span=0..7"},
        {"[B $B ]", "error: fragment B pastes itself @0..2"},
        {"[D #(x $A) ]", "main: | D body=\"#(x $A)\" arity=0 span=0..12"},
        {"[D $(x $A) ]", "main: | D body=\"$(x $A)\" arity=0 span=0..12"},
        {"[D #(x $A ]", "main: | D body=\"#(x $A\" arity=0 span=0..11"},
        {"[A x ] [B $A ]", "main: | A body=\"x\" arity=0 span=0..6 | B body=\"$A\" arity=0 span=7..14"},
        {"[A x ] C [A y ]", "error: fragment A redefined @9..11"},
        {"[A x", "error: unclosed fragment definition [A @0..2"},
        {"[A x ]y", "error: unclosed fragment definition [A @0..2"},
        {"[A [B ]", "error: a definition inside a definition body @3..5"},
        {"[A x[ ]", "error: unbalanced [ in the body of A @0..2"},
        {"[A x] ]", "error: unbalanced ] in the body of A @0..2"},
        {"[A [x]*2 ]", "error: a definition inside a definition body @3..8"},
        {"[A x[y]*2 ]", "main: | A body=\"x[y]*2\" arity=0 span=0..11"},
        {"]x C", "main: ]x C"},
        {"C ]", "error: a stray ] @2..3"},
        {"[A( x ]", "error: bad defaults list on a fragment opener @0..3"},
        {"[A(1)x x ]", "error: bad defaults list on a fragment opener @0..6"},
        {"[A() x ]", "main: | A body=\"x\" arity=0 span=0..8 defaults=()"},
        {"[A(,) x ]", "main: | A body=\"x\" arity=2 span=0..9 defaults=(,)"},
        {"[A((1,2),3) $1 ]", "main: | A body=\"$1\" arity=2 span=0..16 defaults=((1,2),3)"},
        {"[A(C[1]) x ]", "error: a default may not contain [ or ] @0..8"},
        {"[A x // note $9\n  y ]", "main: | A body=\"x \n  y\" arity=0 span=0..21"},
    };
    // The source labels each failure, as several rows expect the same message at the same span.
    for (const Case& c : cases) EXPECT_EQ(collect(c.source), c.expected) << c.source;
}

} // namespace

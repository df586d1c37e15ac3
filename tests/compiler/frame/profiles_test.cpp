// Budgets: reaching a limit exactly passes, one step past fails with its
// message as an ordinary rejection.
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "compiler/frame/frame.h"
#include "testing/compile.h"

namespace {

using zek::CompileContext;

using Context = zek::test::ScratchContext;

// Runs `step` until it unwinds; returns the number of steps that passed.
uint64_t steps_until_failure(CompileContext* c, const std::function<void()>& step, uint64_t cap) {
    uint64_t passed = 0;
    try {
        // Allows one step more than the cap. A correct budget passes cap steps and throws on the
        // next, returning cap, while a budget that is too generous returns cap + 1 instead of
        // looping forever.
        while (passed <= cap) {
            step();
            ++passed;
        }
    } catch (const zek::CompileUnwind&) {
        // These checks run only if a step throws. A budget that never fires is caught by the
        // caller through the returned count.
        const zek::Diagnostic& d = c->diag;
        EXPECT_STREQ(d.section, "9");
        EXPECT_EQ(d.diag_class, 1);
        EXPECT_EQ(d.layer, 5);
        EXPECT_STREQ(d.category, "budget");
        // Budget failures carry the empty span 0..0, as the charge functions are given no source
        // position.
        EXPECT_EQ(d.span_start, 0);
        EXPECT_EQ(d.span_end, 0);
        EXPECT_EQ(d.resource_failure, 0);
    }
    return passed;
}

TEST(Profiles, TableValues) {
    const zek::ProfileRecord& icon = zek::profile_table[zek::FAMILY_ICON];
    const zek::ProfileRecord& art = zek::profile_table[zek::FAMILY_ART];
    EXPECT_STREQ(icon.family, "icon");
    EXPECT_STREQ(art.family, "art");
    // The fields must be listed in the same order as in the expected arrays below, because the
    // loop compares by index and reports only that index.
    const uint64_t icon_values[] = {icon.source_limit, icon.text_budget, icon.item_budget,
                                    icon.subpath_sampler_budget, icon.document_sampler_budget,
                                    icon.copy_budget, icon.expression_budget,
                                    icon.statement_budget};
    const uint64_t art_values[] = {art.source_limit, art.text_budget, art.item_budget,
                                   art.subpath_sampler_budget, art.document_sampler_budget,
                                   art.copy_budget, art.expression_budget,
                                   art.statement_budget};
    const uint64_t icon_expected[] = {16384, 262144, 4096, 1024, 65536, 65536, 1048576, 65536};
    const uint64_t art_expected[] = {4194304, 67108864, 1048576,  65536,
                                     67108864, 16777216, 67108864, 4194304};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(icon_values[i], icon_expected[i]) << i;
        EXPECT_EQ(art_values[i], art_expected[i]) << i;
    }
}

TEST(Profiles, ItemsAndCopiesAreInclusive) {
    for (zek::ProfileFamily family : {zek::FAMILY_ICON, zek::FAMILY_ART}) {
        // Items and copies each get a new context, so neither count starts with charges already
        // made or with the diagnostic of an earlier failure.
        Context items(family);
        uint64_t item_limit = items.c->profile.item_budget;
        // The limit doubles as the cap. For icon, 4096 items pass and the 4097th unwinds, so the
        // count returned is 4096.
        EXPECT_EQ(steps_until_failure(items.c, [&] { zek::charge_item(items.c); }, item_limit),
                  item_limit);
        EXPECT_STREQ(items.c->diag.message, "expanded items exceed the profile budget");

        Context copies(family);
        uint64_t copy_limit = copies.c->profile.copy_budget;
        EXPECT_EQ(steps_until_failure(copies.c, [&] { zek::charge_copy(copies.c); }, copy_limit),
                  copy_limit);
        EXPECT_STREQ(copies.c->diag.message, "instance copies exceed the profile budget");
    }
}

TEST(Profiles, TextBudget) {
    Context ctx(zek::FAMILY_ICON);
    // Leaves exactly one unit of the icon budget of 262144. The next single charge lands on the
    // limit and passes, and the one after it fails, hence the count of 1.
    zek::charge_text(ctx.c, 262143);
    EXPECT_EQ(steps_until_failure(ctx.c, [&] { zek::charge_text(ctx.c, 1); }, 5), 1u);
    EXPECT_STREQ(ctx.c->diag.message, "expanded text exceeds the profile budget");
}

TEST(Profiles, SamplerBudgets) {
    Context ctx(zek::FAMILY_ICON);
    // One subpath above its own limit fails even with an empty document count.
    EXPECT_EQ(steps_until_failure(ctx.c, [&] { zek::charge_sampler_points(ctx.c, 1025); }, 1), 0u);
    EXPECT_STREQ(ctx.c->diag.message,
                 "canonical sampler points per subpath exceed the profile budget");
    EXPECT_EQ(ctx.c->sampler_points_used, 0u); // checked before it is counted

    Context doc(zek::FAMILY_ICON);
    // Each charge sits exactly on the subpath limit, so only the document total can stop it: 64 *
    // 1024 is 65536, the whole icon budget, and the 65th charge fails. The cap of 100 just leaves
    // room above 64.
    EXPECT_EQ(steps_until_failure(doc.c, [&] { zek::charge_sampler_points(doc.c, 1024); }, 100),
              64u);
    EXPECT_STREQ(doc.c->diag.message,
                 "canonical sampler points per document exceed the profile budget");

    Context art(zek::FAMILY_ART);
    // This is the full art allowance for one subpath in a single charge. It is made outside the
    // helper, so an unwind here would fail the test.
    zek::charge_sampler_points(art.c, 65536);
    EXPECT_EQ(art.c->sampler_points_used, 65536u);
}

} // namespace

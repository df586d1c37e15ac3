// Profiles and budgets: each family bounds how much work one document may
// cause, so compile time and memory stay proportional to limits the host
// chose by choosing the profile, whatever the source asks for.
#include "compiler/frame/frame.h"
#include "support/budget.h"

namespace zek {

const ProfileRecord profile_table[2] = {
    // family  source   text       items    per-subpath  per-document  copies    expression  statements
    {"icon", 16384, 262144, 4096, 1024, 65536, 65536, 1048576, 65536},
    {"art", 4194304, 67108864, 1048576, 65536, 67108864, 16777216, 67108864, 4194304},
};
static_assert(FAMILY_ICON == 0 && FAMILY_ART == 1, "profile_table is indexed by ProfileFamily");

namespace {

[[noreturn]] void fail_budget(CompileContext* context, const char* message) {
    compile_fail(context, "9", CLASS_OUT_OF_RANGE, LAYER_STRUCTURE, "budget", 0, 0, "%s",
                 message);
}

} // namespace

// Limits are inclusive.  A charge that fails ends the compile, so the
// counter it leaves behind is never read.
void charge_text(CompileContext* context, uint64_t n) {
    if (!budget_charge(&context->text_used, n, context->profile.text_budget))
        fail_budget(context, "expanded text exceeds the profile budget");
}

uint64_t charge_item(CompileContext* context) {
    if (!budget_charge(&context->items_used, 1, context->profile.item_budget))
        fail_budget(context, "expanded items exceed the profile budget");
    return context->items_used;
}

uint64_t charge_copy(CompileContext* context) {
    if (!budget_charge(&context->copies_used, 1, context->profile.copy_budget))
        fail_budget(context, "instance copies exceed the profile budget");
    return context->copies_used;
}

void charge_statement(CompileContext* context) {
    if (!budget_charge(&context->statements_used, 1, context->profile.statement_budget))
        fail_budget(context, "tokens run exceed the profile budget");
}

void check_sampler_points(CompileContext* context, uint64_t n, uint64_t slack) {
    const ProfileRecord& p = context->profile;
    uint64_t total;
    if (!budget_fits(0, n, p.subpath_sampler_budget + slack, &total))
        fail_budget(context, "canonical sampler points per subpath exceed the profile budget");
    if (!budget_fits(context->sampler_points_used, n, p.document_sampler_budget + slack, &total))
        fail_budget(context, "canonical sampler points per document exceed the profile budget");
}

void charge_sampler_points(CompileContext* context, uint64_t n) {
    check_sampler_points(context, n, 0);
    context->sampler_points_used += n;
}

void charge_displacement_work(CompileContext* context, uint64_t points, uint64_t per_point) {
    // Points stay within the per-subpath budget, so only an absurd per-point
    // figure could overflow the product; it fails either way.
    const uint64_t work = per_point != 0 && points > UINT64_MAX / per_point ? UINT64_MAX
                                                                              : points * per_point;
    if (!budget_charge(&context->displacement_work_used, work, kMaxDisplacementWork))
        fail_budget(context, "displacement work budget exceeded");
}

} // namespace zek

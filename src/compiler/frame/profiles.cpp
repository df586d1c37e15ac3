// Profiles and budgets: each family bounds how much work one document may
// cause, so compile time and memory stay proportional to limits the host
// chose by choosing the profile, whatever the source asks for.
#include "compiler/frame/frame.h"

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

// Limits are inclusive; every counter is updated before it is compared.
void charge_text(CompileContext* context, uint64_t n) {
    context->text_used += n;
    if (context->text_used > context->profile.text_budget)
        fail_budget(context, "expanded text exceeds the profile budget");
}

uint64_t charge_item(CompileContext* context) {
    context->items_used += 1;
    if (context->items_used > context->profile.item_budget)
        fail_budget(context, "expanded items exceed the profile budget");
    return context->items_used;
}

uint64_t charge_copy(CompileContext* context) {
    context->copies_used += 1;
    if (context->copies_used > context->profile.copy_budget)
        fail_budget(context, "instance copies exceed the profile budget");
    return context->copies_used;
}

void charge_statement(CompileContext* context) {
    context->statements_used += 1;
    if (context->statements_used > context->profile.statement_budget)
        fail_budget(context, "tokens run exceed the profile budget");
}

void charge_sampler_points(CompileContext* context, uint64_t n) {
    if (n > context->profile.subpath_sampler_budget)
        fail_budget(context, "canonical sampler points per subpath exceed the profile budget");
    context->sampler_points_used += n;
    if (context->sampler_points_used > context->profile.document_sampler_budget)
        fail_budget(context, "canonical sampler points per document exceed the profile budget");
}

} // namespace zek

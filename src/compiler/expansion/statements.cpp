// Token lists, scopes, groups and item emission.
//
// A group repeats its body once per instance, each instance with its own
// transform, random stream, copy index and depth; with effect prefixes after
// "::" the instances' output is wrapped in a scene group node carrying blur,
// shadows, a clip, an alpha mask and a group alpha.
#include <cstring>

#include "compiler/expansion/expansion.h"
#include "compiler/geometry/geometry.h"
#include "support/budget.h"

namespace zek {

namespace {

// The finished message goes through "%s", so a percent sign inside it is printed rather than read
// as a format directive. The token supplies only the span.
[[noreturn]] void fail_structure(CompileContext* context, const char* section, int32_t diag_class,
                                 const char* category, const Token& at, const char* message) {
    compile_fail(context, section, diag_class, LAYER_STRUCTURE, category, at.span_start,
                 at.span_end, "%s", message);
}

// An empty text starts with nothing, so callers may pass a tail of length zero without checking it
// first.
bool starts_with_unit(Text t, Unit u) { return t.count > 0 && t.units[0] == u; }

} // namespace

// ===========================================================================
// Item emission: the geometry reader's callback, also handed out by token
// dispatch
// ===========================================================================

void emit_geometry_item(CompileContext* context, const Geometry* geometry, void* data) {
    // Random draws happen in a fixed order: displacement field, then fill, then stroke. All three
    // take from the same scope stream, so swapping them changes the picture for a given seed.
    auto* state = static_cast<ScopeState*>(data);
    charge_item(context);
    SceneItem item{};
    if (geometry->displacement != nullptr) {
        Field field = resolve_field(context, geometry->displacement, &state->random, false);
        // The displaced subpaths get their own array, sized exactly, because each is a new result.
        // Without a displacement the item takes over the geometry's array as it is.
        item.subpaths = arena_new_array<Subpath>(context, geometry->subpath_count);
        item.subpath_capacity = geometry->subpath_count;
        for (size_t i = 0; i < geometry->subpath_count; ++i)
            item.subpaths[item.subpath_count++] =
                displace_subpath(context, geometry->subpaths[i], field, geometry->bounds);
    } else {
        item.subpaths = geometry->subpaths;
        item.subpath_count = geometry->subpath_count;
        item.subpath_capacity = geometry->subpath_capacity;
    }
    // A null paint means that part is switched off: the item keeps its zeroed flag and no random
    // numbers are drawn for it.
    if (state->style.fill != nullptr) {
        item.fill_on = 1;
        item.fill = instantiate_paint(context, state->style.fill, &state->random);
    }
    if (state->style.stroke != nullptr) {
        item.stroke_on = 1;
        item.stroke_width = state->style.stroke_width;
        item.stroke = instantiate_paint(context, state->style.stroke, &state->random);
    }
    item.cap = state->options.cap;
    item.join = state->options.join;
    item.rule = state->options.rule;
    std::memcpy(item.xform, state->transform.m, sizeof item.xform);
    std::memcpy(item.paint_bounds, geometry->bounds, sizeof item.paint_bounds);
    // A dry run leaves only here, after the charge and every random draw, so the streams and
    // budgets move just as in a run that stores its items.
    if (context->dry_emission) return;
    // The index must be read before the push raises item_count. The node keeps this index rather
    // than a pointer, so it stays valid however the item array grows.
    size_t index = context->item_count;
    *arena_push(context, context->items, context->item_count, context->item_capacity) = item;
    if (context->tree) {
        auto* node = static_cast<SceneNode*>(arena_alloc(context, sizeof(SceneNode)));
        node->kind = NODE_ITEM;
        node->item = index;
        NodeList* list = context->current_list;
        *arena_push(context, list->items, list->count, list->capacity) = node;
    }
}

namespace {

// ===========================================================================
// Group specs: an instance suffix, then "::" and effect prefixes in order
// ===========================================================================

[[noreturn]] void fail_group(TokenCursor* c, const char* message) {
    fail_at(c, "7.6", CLASS_MALFORMED, LAYER_STRUCTURE, "%s", message);
}

// An uppercase letter naming a fragment defined above, its arguments bound
// from defaults, its body lexed.
EffectBody resolve_effect_reference(TokenCursor* c, ScopeState* state) {
    // The letter is checked before the cursor moves past it. Passing a null argument list makes
    // bind_arguments use the defaults, under the bindings of the scope that holds the group, and
    // the draws come from that scope's stream.
    CompileContext* context = c->context;
    const FragmentDef* def = defined_fragment(context, peek(c));
    if (def == nullptr) fail_group(c, "effect reference must name an already defined fragment");
    ++c->pos;
    EffectBody body{};
    body.present = 1;
    body.arguments = bind_arguments(context, &state->random, def, nullptr, state->bindings,
                                    c->span_start, c->span_end, 0);
    body.tokens = lex_fragment_body(context, def);
    return body;
}

// Reads, in this order, an optional "!" for an inner shadow, the displacement pair, an optional
// "~" with a sigma, and the colour. Fields that are not given keep the zeros the caller set up.
void read_shadow(TokenCursor* c, ScopeState* state, Shadow* shadow) {
    if (peek(c) == '!') {
        ++c->pos;
        shadow->inner = 1;
    }
    read_pair(c, &state->random, &shadow->dx, &shadow->dy);
    // Without this test a third list value would be left for the colour reader and be reported as
    // a bad colour.
    if (list_pending(c)) fail_group(c, "shadow displacement supplies exactly two values");
    if (peek(c) == '~') {
        ++c->pos;
        shadow->has_blur = 1;
        shadow->sigma = read_typed(c, &state->random, kSigmaDomain, "shadow sigma");
    }
    read_shadow_colour(c, &state->random, shadow->color);
}

GroupEffects read_effects(CompileContext* context, Text text, ScopeState* state,
                          int32_t span_start, int32_t span_end) {
    // Zeroing suits every effect but alpha, where 0 would make the group invisible; 1 leaves the
    // output unchanged.
    GroupEffects e{};
    e.alpha = 1;
    TokenCursor cursor = cursor_open(context, text, "group", span_start, span_end);
    TokenCursor* c = &cursor;
    // When f1 is off, neither blur nor shadows are consumed, so their "~" or "+" stays under the
    // cursor and reaches the final end-of-text check, which refuses it.
    if (context->f1 && peek(c) == '~') {
        ++c->pos;
        e.has_blur = 1;
        e.blur = read_typed(c, &state->random, kSigmaDomain, "blur sigma");
    }
    while (context->f1 && peek(c) == '+') {
        // The count is tested before the slot is taken, so the write below stays inside the
        // shadows array.
        if (e.shadow_count == kMaxShadows) fail_group(c, "a group admits at most four shadows");
        ++c->pos;
        read_shadow(c, state, &e.shadows[e.shadow_count++]);
    }
    // One "@" names a clip and two name a mask, which takes a second unit of lookahead to tell
    // apart. "@A@@B" gives clip A and mask B; "@@B" fails this test and gives a mask alone.
    if (peek(c) == '@' && peek(c, 1) != '@') {
        ++c->pos;
        e.clip = resolve_effect_reference(c, state);
    }
    if (peek(c) == '@' && peek(c, 1) == '@') {
        c->pos += 2;
        e.mask = resolve_effect_reference(c, state);
    }
    if (peek(c) == '%') {
        ++c->pos;
        e.alpha = read_typed(c, &state->random, kUnitInterval, "group alpha");
    }
    // Each effect is looked for once, in order, so a repeated or misplaced one is still unread
    // here. In "@A@B" the second "@" is neither a clip nor a mask start, and the text is refused.
    if (!at_end(c)) fail_group(c, "expected ordered blur, shadows, clip, alpha mask, and group alpha");
    return e;
}

// Returns the index of the first "::", or the text's length when there is none. The bound is
// written as i + 1 < count because count - 1 would wrap on an empty text.
size_t find_double_colon(Text t) {
    for (size_t i = 0; i + 1 < t.count; ++i)
        if (t.units[i] == ':' && t.units[i + 1] == ':') return i;
    return t.count;
}

// ===========================================================================
// Running bodies
// ===========================================================================

void run_body(CompileContext* context, const GroupBody& body, ScopeState* state,
              int32_t span_start, int32_t span_end) {
    // Plain scope tokens keep the argument bindings of the fragment around them, while a fragment
    // body swaps in its own. The copy index is left alone in both cases, as run_copy has already
    // set it.
    switch (body.kind) {
    case BODY_TOKENS:
        run_tokens(context, body.tokens, body.count, state);
        break;
    case BODY_FRAGMENT:
        state->bindings.arguments = body.arguments.items;
        state->bindings.argument_count = body.arguments.count;
        run_tokens(context, body.tokens, body.count, state);
        break;
    case BODY_GEOMETRY_HEAD: {
        // The raw head is checked before expansion, since afterwards the variable would no longer
        // be visible. Expansion happens here, once for each copy, so a head can use its copy's
        // index and random stream.
        refuse_leading_host_variable(context, body.head, span_start, span_end);
        Text expanded = expand_text(context, &state->random, body.head, state->bindings,
                                    span_start, span_end, 0, true, true);
        run_geometry_body(context, expanded, state, span_start, span_end, true);
        break;
    }
    }
}

// Runs a clip or mask body into `list` with the instance's placement and
// stream but the enclosing scope's style.
void run_effect_body(CompileContext* context, const EffectBody& effect, NodeList* list,
                     bool clip, const ScopeState& enclosing, ScopeState* instance) {
    // Starting from the instance keeps its transform, depth, copy index and current stream
    // position. Style and options are then put back to the enclosing scope's, undoing whatever the
    // body changed.
    ScopeState state = *instance;
    state.style = enclosing.style;
    state.options = enclosing.options;
    state.bindings.arguments = effect.arguments.items;
    state.bindings.argument_count = effect.arguments.count;
    uint8_t previous_clip = context->inside_clip;
    // While this is set, parse_group_spec refuses groups with effects. A mask body runs with it
    // cleared, so such groups are allowed there.
    context->inside_clip = clip ? 1 : 0;
    // The current list is not restored here; run_instance_with_effects does that once body, clip
    // and mask have all run.
    context->current_list = list;
    run_tokens(context, effect.tokens.items, effect.tokens.count, &state);
    context->inside_clip = previous_clip;
    instance->random = state.random; // the stream carries on from body to clip to mask
}

SceneNode* new_group_node(CompileContext* context, const GroupEffects& e) {
    auto* node = static_cast<SceneNode*>(arena_alloc(context, sizeof(SceneNode)));
    node->kind = NODE_GROUP;
    node->has_clip = e.clip.present;
    node->has_mask = e.mask.present;
    node->has_blur = e.has_blur;
    node->blur = e.blur;
    node->shadow_count = e.shadow_count;
    if (e.shadow_count > 0) {
        const auto count = static_cast<size_t>(e.shadow_count); // at most kMaxShadows
        // The shadows are copied into the arena because the spec they come from is a local of the
        // caller, and the node outlives it. Each copy of the group gets its own array.
        node->shadows = arena_new_array<Shadow>(context, count);
        std::memcpy(node->shadows, e.shadows, count * sizeof(Shadow));
    }
    node->alpha = e.alpha;
    return node;
}

void run_instance_with_effects(CompileContext* context, const GroupSpec& spec,
                               const ScopeState& enclosing, ScopeState* instance,
                               const GroupBody& body, int32_t span_start, int32_t span_end) {
    // The group node costs one item of its own, on top of the items its body, clip and mask
    // charge.
    charge_item(context);
    const GroupEffects& e = spec.effects;
    SceneNode unstored{}; // a dry run's node: nothing is ever added to its lists
    SceneNode* node = context->dry_emission ? &unstored : new_group_node(context, e);
    NodeList* previous_list = context->current_list;
    uint8_t previous_clip = context->inside_clip;
    // Output is redirected to the node's lists by pointer, so the node must stay at a fixed
    // address while the bodies run. Nested groups save and restore the same two context fields in
    // turn.
    context->current_list = &node->children;
    run_body(context, body, instance, span_start, span_end);
    if (e.clip.present) run_effect_body(context, e.clip, &node->clip, true, enclosing, instance);
    if (e.mask.present) run_effect_body(context, e.mask, &node->mask, false, enclosing, instance);
    context->current_list = previous_list;
    context->inside_clip = previous_clip;
    // The flag is tested again because a nested group may have switched the compile to dry during
    // the body. The node was then really allocated, but it is not attached.
    if (context->dry_emission) return;
    *arena_push(context, previous_list->items, previous_list->count, previous_list->capacity) =
        node;
}

} // namespace

// ===========================================================================
// Public operations
// ===========================================================================

void begin_reference(CompileContext* context, int32_t span_start, int32_t span_end) {
    context->referenced_start = span_start;
    context->referenced_end = span_end;
    context->trail_count = 0;
    context->paste_in_progress = 0;
}

TokenList lex_fragment_body(CompileContext* context, const FragmentDef* def) {
    // The const is cast away only to cache the token list in the definition, so a fragment pasted
    // many times is split once. The flag is set last, after both steps have produced their result.
    auto* cached = const_cast<FragmentDef*>(def);
    if (!cached->lexed) {
        TokenList tokens = split_tokens(context, def->body, def->span_start, def->span_end);
        cached->tokens = join_continuations(context, tokens);
        cached->lexed = 1;
    }
    return cached->tokens;
}

void refuse_leading_host_variable(CompileContext* context, Text text, int32_t span_start,
                                  int32_t span_end) {
    // "$a" is refused, but a lone "$" is too short to match and "$(" passes because "(" is not a
    // lowercase letter.
    if (text.count >= 2 && text.units[0] == '$' && is_lower(text.units[1]))
        compile_fail(context, "7.3", CLASS_MALFORMED, LAYER_STRUCTURE, "expansion", span_start,
                     span_end, "a host variable may not begin a token");
}

GroupSpec parse_group_spec(CompileContext* context, Text text, ScopeState* state,
                           int32_t span_start, int32_t span_end) {
    GroupSpec spec{};
    // With tree off the search is skipped and the whole text, any "::" included, goes to the
    // instance suffix parser.
    size_t colons = context->tree ? find_double_colon(text) : text.count;
    if (colons == text.count) {
        spec.instance = parse_instance_suffix(context, text, &state->random, span_start, span_end);
        return spec;
    }
    if (context->inside_clip)
        compile_fail(context, "7.6", CLASS_MALFORMED, LAYER_STRUCTURE, "group", span_start, span_end,
                     "effect-bearing groups are not allowed inside a clip");
    // For "3::@A" the colons are at 1, so "3" is the instance suffix and the text from index 3,
    // "@A", holds the effects. Both parts are read once for the group, so a random blur or alpha
    // has the same value in all copies.
    spec.instance = parse_instance_suffix(context, slice(text, 0, colons), &state->random,
                                          span_start, span_end);
    spec.has_effects = 1;
    spec.effects = read_effects(context, slice(text, colons + 2, text.count), state, span_start,
                                span_end);
    return spec;
}

namespace {

void run_copy(CompileContext* context, const GroupSpec& spec, uint64_t sequence,
              const ScopeState& state, int32_t i, Matrix* placement, int32_t span_start,
              int32_t span_end, const GroupBody& body) {
    const InstanceSpec& instance = spec.instance;
    // Expression nodes built during a copy are dropped at its end by restoring this count, so a
    // long repeat does not pile them up.
    size_t nodes = context->expr_count;
    charge_copy(context);
    if (state.depth + 1 > kMaxGroupDepth)
        compile_fail(context, "9", CLASS_OUT_OF_RANGE, LAYER_STRUCTURE, "scope", span_start,
                     span_end, "scope nesting deeper than 16");
    // The placement builds up from copy to copy. With first_untransformed, copies 0, 1 and 2 have
    // the step applied 0, 1 and 2 times; without it, 1, 2 and 3 times. Copies must therefore run
    // in order from 0.
    if (!(i == 0 && instance.first_untransformed)) {
        *placement = compose(instance.step, *placement);
        check_matrix(context, *placement, span_start, span_end);
    }
    ScopeState copy = state;
    // The stream depends on the parent stream, the group's sequence number and the copy index, not
    // on what earlier copies drew. The parent state is const here, so every copy derives from the
    // same point.
    copy.random = stream_derive(state.random, sequence, static_cast<uint64_t>(i));
    copy.transform = compose(state.transform, *placement);
    check_matrix(context, copy.transform, span_start, span_end);
    copy.depth = state.depth + 1;
    copy.bindings.copy_index = static_cast<uint32_t>(i);
    if (spec.has_effects)
        run_instance_with_effects(context, spec, state, &copy, body, span_start, span_end);
    else
        run_body(context, body, &copy, span_start, span_end);
    context->expr_count = nodes;
}

// The item total the running groups lead to if every copy still to come
// emits what the first copy of its group did (or, while a group is in its
// first copy, what that copy is on course to emit).
uint64_t projected_items(const CompileContext* c) {
    uint64_t to_come = 0; // beyond items_used, from the innermost group out
    // Example: an outer group of 10 is in copy 0, started at 0 items; its inner group of 5 starts
    // copy 2, its first copy having emitted 3, with 6 items used. Inner: 2 copies left times 3 is
    // 6. Outer: 6 used plus 6 is 12 per copy, times 9 left is 108. The result is 6 + 6 + 108 =
    // 120.
    for (size_t k = c->copy_frame_count; k-- > 0;) {
        const CopyFrame& f = c->copy_frames[k];
        // Saturating arithmetic keeps deeply nested repeats at the largest value instead of
        // wrapping to a small total that would seem to fit the budget.
        const uint64_t current = saturating_add(c->items_used - f.copy_start, to_come);
        const uint64_t per_copy = f.index > 0 ? f.first_items : current;
        to_come = saturating_add(to_come, saturating_mul(f.copies - f.index - 1, per_copy));
    }
    return saturating_add(c->items_used, to_come);
}

} // namespace

void run_dry_past_budget(CompileContext* context, uint64_t expected_items) {
    // The comparison is strict, so a total equal to the budget is still emitted. This function
    // only ever sets the flag; it never clears it.
    if (expected_items > context->profile.item_budget && !context->dry_forbidden &&
        compile_shortcuts())
        context->dry_emission = 1;
}

void run_group(CompileContext* context, const GroupSpec& spec, uint64_t sequence,
               const ScopeState& state, int32_t span_start, int32_t span_end,
               const GroupBody& body) {
    const int32_t copies = spec.instance.copies;
    CopyFrame* frame = nullptr;
    // A frame is pushed before run_copy checks the depth, and the test admits a count equal to
    // kMaxGroupDepth, so copy_frames needs kMaxGroupDepth + 1 entries. A group of zero copies
    // pushes none and runs nothing.
    if (copies > 0 && context->copy_frame_count <= kMaxGroupDepth) {
        frame = &context->copy_frames[context->copy_frame_count++];
        *frame = CopyFrame{static_cast<uint64_t>(copies), 0, context->items_used, 0};
    }
    Matrix placement = kIdentity;
    for (int32_t i = 0; i < copies; ++i) {
        if (frame != nullptr) {
            frame->index = static_cast<uint64_t>(i);
            frame->copy_start = context->items_used;
            // Copies are expected to emit alike: once the running groups are
            // on course to pass the item budget, the compile runs dry.
            if (!context->dry_emission) run_dry_past_budget(context, projected_items(context));
        }
        run_copy(context, spec, sequence, state, i, &placement, span_start, span_end, body);
        // Recorded once copy 0 is complete; from copy 1 on, projected_items uses it as the cost of
        // each remaining copy.
        if (frame != nullptr && i == 0) frame->first_items = context->items_used - frame->copy_start;
    }
    if (frame != nullptr) --context->copy_frame_count;
}

void run_tokens(CompileContext* context, const Token* tokens, size_t count, ScopeState* state) {
    size_t i = 0;
    while (i < count) {
        const Token& token = tokens[i];
        Text text = token_text(token);
        size_t nodes = context->expr_count;
        charge_statement(context);
        // Tokens inside a group leave this at the top-level token that led to them, so which
        // fragments count as defined does not depend on where a body's own text stands.
        if (state->depth == 0) context->current_position = token.span_start;
        if (starts_with_unit(text, '['))
            fail_structure(context, "7.3", CLASS_MALFORMED, "definition", token,
                           "a definition inside a scope or body");
        // A matching closer is skipped by the scan below, so any "}" met here has no opener in
        // this list.
        if (starts_with_unit(text, '}'))
            fail_structure(context, "7.1", CLASS_MALFORMED, "scope", token, "a } without its {");
        if (starts_with_unit(text, '{')) {
            if (text.count != 1)
                fail_structure(context, "7.1", CLASS_MALFORMED, "scope", token,
                               "{ must be its own token: braces need spaces, write { CWWQ }");
            size_t level = 1;
            size_t close = i + 1;
            // Only a bare "{" opens a level, while any token beginning with "}" closes one, since
            // a suffix may follow it. In "{ { A }2 B }3" the level goes 1, 2, 1, 0 and the scan
            // stops at "}3".
            for (; close < count; ++close) {
                Text t = token_text(tokens[close]);
                if (text_equals(t, "{")) ++level;
                else if (starts_with_unit(t, '}') && --level == 0) break;
            }
            if (close == count)
                fail_structure(context, "7.1", CLASS_MALFORMED, "scope", token, "unbalanced {");
            begin_reference(context, token.span_start, token.span_end);
            const Token& closing = tokens[close];
            // Drops the brace and keeps what follows: "}3" leaves "3", and a bare "}" leaves an
            // empty tail that skips expansion but is still parsed as a spec.
            Text tail = slice(token_text(closing), 1, closing.length);
            if (tail.count > 0) {
                refuse_leading_host_variable(context, tail, closing.span_start, closing.span_end);
                tail = expand_text(context, &state->random, tail, state->bindings,
                                   closing.span_start, closing.span_end, 0, true, true);
            }
            GroupSpec spec =
                parse_group_spec(context, tail, state, closing.span_start, closing.span_end);
            // Taken after the tail's own draws and even when the group has zero copies. Advancing
            // the scope's stream gives two identical groups in a row different numbers, and so
            // different copies.
            uint64_t sequence = stream_advance(&state->random);
            // The body is the tokens strictly between the braces, borrowed rather than copied:
            // with the opener at 4 and the closer at 7, it is tokens 5 and 6.
            GroupBody body{BODY_TOKENS, tokens + i + 1, close - i - 1, TextList{}, Text{}};
            run_group(context, spec, sequence, *state, closing.span_start, closing.span_end, body);
            context->expr_count = nodes;
            i = close + 1;
            continue;
        }
        if (text_equals(text, "]"))
            fail_structure(context, "7.3", CLASS_MALFORMED, "definition", token, "a stray ]");
        if (text_equals(text, "V3"))
            compile_fail(context, "2", CLASS_MALFORMED, LAYER_SOURCE, "header", token.span_start,
                         token.span_end, "V3 anywhere but as the header");
        dispatch_token(context, token, state, false);
        context->expr_count = nodes;
        ++i;
    }
}

void run_document(CompileContext* context, TokenList tokens) {
    // The zeroed state means depth 0, copy index 0 and no bound arguments. The stream starts from
    // the host's seed alone, so equal seeds repeat the same draws.
    ScopeState state{};
    state.style = default_style(context);
    state.options = kDefaultOptions;
    state.random = stream_start(context->host_seed);
    state.transform = kIdentity;
    run_tokens(context, tokens.items, tokens.count, &state);
}

} // namespace zek

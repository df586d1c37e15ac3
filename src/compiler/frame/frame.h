// Compiler frame: the compilation context, diagnostics with unwinding, the
// compile arena, text helpers, tokens, profiles and the driver.
//
// Every compile-time object lives in the context's arena, so a failure that
// unwinds to the driver needs no clean-up: the arena is released in one step.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "scene/scene.h"

namespace zek {

// ---------------------------------------------------------------------------
// Text: source text is handled as 16-bit units, one per source byte; expansion
// adds expression sentinels in 0xE000..0xEFFF.
// ---------------------------------------------------------------------------
using Unit = uint16_t;

struct Text {
    const Unit* units;
    size_t count;
};

// ---------------------------------------------------------------------------
// Tokens
// ---------------------------------------------------------------------------
struct Token {
    const Unit* text;
    size_t length;
    int32_t span_start;
    int32_t span_end;
};

struct TokenList {
    Token* items;
    size_t count;
    size_t capacity;
};

struct TextList {
    Text* items;
    size_t count;
    size_t capacity;
};

// ---------------------------------------------------------------------------
// Fragments: `[X body ]` or `[X(defaults) body ]` at the top level
// ---------------------------------------------------------------------------
struct FragmentDef {
    uint8_t name; // 'A'..'Z'
    Text body;    // source text between opener and "]", comments removed, trimmed
    int32_t span_start;
    int32_t span_end;
    uint8_t has_defaults;
    TextList defaults;
    int32_t arity;
    // The body lexed once for every draw and effect reference (it never
    // changes, and every token carries the definition's span).
    uint8_t lexed;
    TokenList tokens;
};

// ---------------------------------------------------------------------------
// Diagnostics
// ---------------------------------------------------------------------------
enum DiagClass : int32_t {
    CLASS_MALFORMED = 0,
    CLASS_OUT_OF_RANGE = 1,
    CLASS_UNSUPPORTED_TIER = 2,
    CLASS_RESERVED = 3,
};
// The library's own words for the classes, indexed by DiagClass.
extern const char* const diag_class_names[4];

enum Layer : int32_t {
    LAYER_SOURCE = -1,
    LAYER_NUMBERS = 1,
    LAYER_GEOMETRY = 2,
    LAYER_STYLE = 3,
    LAYER_FIELDS = 4,
    LAYER_STRUCTURE = 5,
};

struct Diagnostic {
    char message[256];
    const char* section;
    int32_t diag_class;
    int32_t layer;
    const char* category;
    int32_t span_start;
    int32_t span_end;
    const char* trail;   // "" when there is no trail
    char* trail_buffer;  // owned (C allocator), behind `trail`
    uint8_t inner_mark;
    int32_t inner_start;
    int32_t inner_end;
    uint8_t resource_failure;
};

// One fragment paste of the expansion in progress; becomes one via-line.
struct ExpansionStep {
    uint8_t fragment;
    int32_t defined_start;
    int32_t defined_end;
    uint8_t pasted_by; // 0 when the source referenced the fragment directly
};

// Pastes recorded for the via-lines of one token.  A hostile source can make
// millions of pastes inside its text budget; the first ones name the chain
// that led to a failure, and the cap keeps the trail (and the text it becomes)
// small.
constexpr size_t kMaxTrailSteps = 1024;

// Thrown by compile_fail; only the driver catches it.
struct CompileUnwind {};

// ---------------------------------------------------------------------------
// Arena
// ---------------------------------------------------------------------------
struct ArenaBlock {
    ArenaBlock* next; // older
    ArenaBlock* prev; // newer (null for the head)
    size_t used;
    size_t capacity;
    // 1: holds small requests and zeroes each as it hands it out; 0: holds
    // one large request or array, zeroed whole when it was allocated.
    size_t shared;
    // data follows, 16-byte aligned
};

// ---------------------------------------------------------------------------
// Profiles and budgets
// ---------------------------------------------------------------------------
struct ProfileRecord {
    const char* family;
    uint64_t source_limit;
    uint64_t text_budget;
    uint64_t item_budget;
    uint64_t subpath_sampler_budget;
    uint64_t document_sampler_budget;
    uint64_t copy_budget;
    uint64_t expression_budget;
    // Tokens run, summed over the document.  Copies multiply a body's tokens,
    // and tokens that neither expand nor draw are charged to no other budget;
    // without this bound a short source could run for hours.
    uint64_t statement_budget;
};

enum ProfileFamily { FAMILY_ICON = 0, FAMILY_ART = 1 };
extern const ProfileRecord profile_table[2]; // icon first, art second

// ---------------------------------------------------------------------------
// Compilation context
// ---------------------------------------------------------------------------
struct ExpressionNode; // expressions
struct ExprTree;       // expressions
struct Style;          // styles and paints
struct GeometryList;   // geometry tokens
template <typename T> struct TextMemo;

struct HostEntry {
    const char* name;
    const char* value;
};

// One group whose copies are running: its copy count, the copy in progress,
// the items when that copy began and the items of its first copy.
struct CopyFrame {
    uint64_t copies;
    uint64_t index;
    uint64_t copy_start;
    uint64_t first_items;
};

// Zeroed at the start of every compile (plain data only: memset is the reset).
struct CompileContext {
    ArenaBlock* arena_head;
    ArenaBlock* scratch_head; // cleared scratch kept between dry emissions
    size_t arena_next_block; // capacity of the next shared block; 0 before the first
    CompileContext* report_to; // where arena failures report; the driver points it at itself

    Diagnostic diag;

    const char* source;
    size_t source_length;
    Text screened;

    uint8_t file_mode;
    uint32_t host_seed;

    Text host_values[26];
    uint8_t host_supplied[26];
    double theme[26][4];
    uint8_t theme_supplied[26];

    FragmentDef* fragments[26];

    // Expansion working state.
    int32_t current_position; // span start of the top-level token being run
    ExpansionStep* trail_steps;
    size_t trail_count;
    size_t trail_capacity;
    int32_t referenced_start;
    int32_t referenced_end;
    uint8_t paste_in_progress;
    ExpressionNode** expr_nodes; // node table of the token being dispatched
    size_t expr_count;
    size_t expr_capacity;
    TextMemo<Style>* style_memo;           // style tokens that always parse the same way
    TextMemo<ExprTree*>* expression_memo;  // trees of expressions that name no atom
    TextMemo<GeometryList>* geometry_memo; // geometry tokens that always read the same way

    // The compiled scene.
    SceneItem* items;
    size_t item_count;
    size_t item_capacity;
    NodeList roots;
    NodeList* current_list;

    uint8_t tree;
    uint8_t f1;
    uint8_t inside_clip;
    // Set once the compile is expected to pass the item budget: from there
    // to the end it runs without storing what it emits.  Every charge and
    // check runs as usual, so the failure it reaches is the one a full run
    // reaches, without holding a budget's worth of items; a compile that
    // finishes after all is run again from the start with `dry_forbidden`.
    uint8_t dry_emission;
    uint8_t dry_forbidden;
    // The groups whose copies are running, outermost first: what the item
    // total is projected from.
    CopyFrame copy_frames[kMaxGroupDepth + 1];
    size_t copy_frame_count;
    int32_t revision;

    ProfileRecord profile;
    uint64_t text_used;
    uint64_t items_used;
    uint64_t copies_used;
    uint64_t sampler_points_used;
    uint64_t displacement_work_used;
    uint64_t expression_ops_used;
    uint64_t expression_limit;
    uint64_t statements_used;
};

// ---------------------------------------------------------------------------
// Diagnostics and unwinding
// ---------------------------------------------------------------------------
[[noreturn]] void compile_fail(CompileContext* context, const char* section, int32_t diag_class,
                               int32_t layer, const char* category, int32_t span_start,
                               int32_t span_end, const char* format, ...)
    __attribute__((format(printf, 8, 9)));
// Fills the Diagnostic without unwinding; a variadic failing function calls
// it, ends its argument list and then throws CompileUnwind.
void record_diagnostic_v(CompileContext* context, const char* section, int32_t diag_class,
                         int32_t layer, const char* category, int32_t span_start,
                         int32_t span_end, const char* format, va_list arguments)
    __attribute__((format(printf, 8, 0)));
[[noreturn]] void fail_out_of_memory(CompileContext* context);

// vsnprintf semantics: truncates, NUL-terminates when capacity > 0, returns the
// untruncated length or -1 when formatting fails.
int format_bounded(char* buffer, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------------------
// Arena
// ---------------------------------------------------------------------------
void* arena_alloc(CompileContext* context, size_t n);
void* arena_alloc_array(CompileContext* context, size_t count, size_t element_size);
void* arena_grow(CompileContext* context, void* old_array, size_t* capacity, size_t needed,
                 size_t element_size);
void arena_release(CompileContext* context); // both chains

// Allocations that die young (see `dry_emission`) go to the scratch chain
// between these two calls: begin returns the compile's chain, end takes it
// back and clears the scratch, keeping one shared block for the next use.
ArenaBlock* arena_begin_scratch(CompileContext* context);
void arena_end_scratch(CompileContext* context, ArenaBlock* own_chain);
// Gives the scratch chain back to the system.
void arena_drop_scratch(CompileContext* context);

// Typed conveniences over the arena.
template <typename T> T* arena_new_array(CompileContext* context, size_t count) {
    return static_cast<T*>(arena_alloc_array(context, count, sizeof(T)));
}
// Makes room for `needed` elements, doubling from a first capacity of
// about 256 bytes.
template <typename T>
void arena_reserve(CompileContext* context, T*& array, size_t& capacity, size_t needed) {
    if (needed <= capacity) return;
    array = static_cast<T*>(arena_grow(context, array, &capacity, needed, sizeof(T)));
}
// Appends one element to an arena array with its count and capacity.
template <typename T>
T* arena_push(CompileContext* context, T*& array, size_t& count, size_t& capacity) {
    arena_reserve(context, array, capacity, count + 1);
    return &array[count++];
}

// Parses kept by their text, for texts that parse the same way every time
// they are read (a token in a repeated body is read once per copy, and a
// pasted body is expanded afresh into equal texts): open addressing on the
// text's units, grown at half load, in the arena.  Texts live in the source
// or in the arena until the compile ends, so a kept text stays readable.
template <typename T> struct TextMemo {
    struct Entry {
        const Unit* text; // null: an empty slot
        size_t length;
        uint64_t hash;
        T value;
    };
    Entry* slots;
    size_t capacity; // a power of two
    size_t count;
};

inline uint64_t text_memo_hash(const Unit* text, size_t length) {
    uint64_t h = 0xCBF29CE484222325u ^ length; // FNV-1a over the units
    for (size_t i = 0; i < length; ++i) h = (h ^ text[i]) * 0x100000001B3u;
    return h;
}

template <typename T>
size_t text_memo_slot(const typename TextMemo<T>::Entry* slots, size_t capacity, const Unit* text,
                      size_t length, uint64_t hash) {
    size_t i = static_cast<size_t>((hash * 0x9E3779B97F4A7C15u) >> 32) & (capacity - 1);
    for (;; i = (i + 1) & (capacity - 1)) {
        const auto& e = slots[i];
        if (e.text == nullptr) return i;
        if (e.hash == hash && e.length == length &&
            (e.text == text || std::memcmp(e.text, text, length * sizeof(Unit)) == 0))
            return i;
    }
}

// The value kept for the text, or null.
template <typename T>
const T* text_memo_find(const TextMemo<T>* memo, const Unit* text, size_t length) {
    if (memo == nullptr) return nullptr;
    const uint64_t hash = text_memo_hash(text, length);
    const auto& entry =
        memo->slots[text_memo_slot<T>(memo->slots, memo->capacity, text, length, hash)];
    return entry.text != nullptr ? &entry.value : nullptr;
}

// Keeps `value` for a text that has none yet.
template <typename T>
void text_memo_add(CompileContext* context, TextMemo<T>*& memo, const Unit* text, size_t length,
                   const T& value) {
    using Entry = typename TextMemo<T>::Entry;
    if (memo == nullptr) memo = static_cast<TextMemo<T>*>(arena_alloc(context, sizeof *memo));
    if (2 * (memo->count + 1) > memo->capacity) {
        const size_t capacity = memo->capacity ? memo->capacity * 2 : 64;
        Entry* slots = arena_new_array<Entry>(context, capacity);
        for (size_t i = 0; i < memo->capacity; ++i) {
            const Entry& e = memo->slots[i];
            if (e.text != nullptr)
                slots[text_memo_slot<T>(slots, capacity, e.text, e.length, e.hash)] = e;
        }
        memo->slots = slots;
        memo->capacity = capacity;
    }
    const uint64_t hash = text_memo_hash(text, length);
    memo->slots[text_memo_slot<T>(memo->slots, memo->capacity, text, length, hash)] =
        Entry{text, length, hash, value};
    ++memo->count;
}

// ---------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------
// The four units that separate tokens.
constexpr bool is_white(uint32_t u) { return u == ' ' || u == '\t' || u == '\n' || u == '\r'; }
Text widen(CompileContext* context, const char* bytes, size_t n);
Text slice(Text text, size_t from, size_t to);
Text concat(CompileContext* context, Text a, Text b);
bool text_equals(Text text, const char* bytes);
bool text_starts_with(Text text, const char* bytes);
char* to_bytes(CompileContext* context, Text text);
inline Text token_text(const Token& token) { return Text{token.text, token.length}; }
// Index of the `closer` that closes the `opener` at `open`, counting nested
// pairs, or text.count when it never closes.
size_t matching_close(Text text, size_t open, Unit opener, Unit closer);
inline size_t matching_paren(Text text, size_t open) {
    return matching_close(text, open, '(', ')');
}

// ---------------------------------------------------------------------------
// Budgets (inclusive limits; a failure is a rejection, not a resource failure)
// ---------------------------------------------------------------------------
void charge_text(CompileContext* context, uint64_t n);
uint64_t charge_item(CompileContext* context);
uint64_t charge_copy(CompileContext* context);
void charge_statement(CompileContext* context);
// Refuses `n` sampler points for one subpath when they would pass the
// per-subpath or the document budget by more than `slack`; charges nothing.
void check_sampler_points(CompileContext* context, uint64_t n, uint64_t slack);
void charge_sampler_points(CompileContext* context, uint64_t n);
// Displacing a subpath costs its points times the work of one point (moving
// it and evaluating the field there; see displace.cpp).  The sampler budgets
// alone let a few tokens ask for 67 million points with sixteen octaves of
// noise each, a minute of work and gigabytes; this bound keeps any compile
// to about a second of it, some 60,000 times what the densest displaced
// example uses.
inline constexpr uint64_t kMaxDisplacementWork = uint64_t{1} << 27;
void charge_displacement_work(CompileContext* context, uint64_t points, uint64_t per_point);

// ---------------------------------------------------------------------------
// Lexer
// ---------------------------------------------------------------------------
TokenList lex(CompileContext* context, const char* source, size_t length, bool file_mode);
Text screen(CompileContext* context, const char* source, size_t length);
TokenList split_tokens(CompileContext* context, Text text, int32_t span_start, int32_t span_end);
TokenList join_continuations(CompileContext* context, TokenList tokens);
bool is_geometry_token(Text text);
bool ends_in_open_hash_list(Text text, bool previous_state);
void token_list_push(CompileContext* context, TokenList* list, Token token);

// ---------------------------------------------------------------------------
// Fragment definition pass
// ---------------------------------------------------------------------------
TokenList collect_definitions(CompileContext* context, const Token* tokens, size_t count);

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------
// The grammar revision a compile uses unless it asks for another.
inline constexpr int32_t kDefaultRevision = 4503;

// What to compile and how.  The C interface fills only the source, the
// profile and the revision; the tool and the tests use the rest.
struct CompileRequest {
    const char* source = nullptr; // may be null only when `length` is 0
    uint64_t length = 0;
    const HostEntry* hosts = nullptr; // the host map, `host_count` entries
    uint64_t host_count = 0;
    uint32_t host_seed = 0;
    const char* profile_name = nullptr;
    uint8_t file_mode = 0;
    const double* theme_colours = nullptr;  // 26 x 4: slot k is the letter 'A' + k
    const uint8_t* theme_supplied = nullptr; // 26: slot k is used when its byte is 1
    const char** description_out = nullptr;  // optional: receives the scene description
    int32_t revision = kDefaultRevision;
};

enum CompileResult : int {
    COMPILE_OK = 0,
    COMPILE_REJECTED = 1,      // the Diagnostic says why
    COMPILE_OUT_OF_MEMORY = 2, // resources ran out; the Diagnostic says so
};

// Resets the context and compiles the request into it.  The description (when
// asked for) lives in the context's arena; its target is null on failure.
CompileResult compile_document(CompileContext* context, const CompileRequest& request);
bool check_fp_environment();
void release_context(CompileContext* context);

bool is_permitted_host_literal(Text value);

// The compiler's shortcuts (parses kept and shared between the copies of a
// repeated body, running dry towards the item budget) are on unless a test
// turns them off for the calling thread, to compare compiles both ways.
void set_compile_shortcuts(bool on);
bool compile_shortcuts();

// The compiled scene of a context, as the rasteriser reads it.
inline SceneView scene_view(const CompileContext* context) {
    return SceneView{context->items, context->item_count, &context->roots, context->tree,
                     context->f1};
}

} // namespace zek

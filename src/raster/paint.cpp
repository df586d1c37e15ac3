// Paint evaluation and pixel compositing.
//
// A paint is prepared once per scan: constant paints resolve to one colour,
// field paints prepare their field (what does not depend on the pixel) with
// a noise-cell cache per random term in the worker, and ramps in linear
// light or Oklab convert their stops once.  The per-pixel parameter is the
// field's value at the pixel centre; the caches only skip recomputing
// lattice gradients and never change a value.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernel/kernel.h"
#include "raster/raster_state.h"

namespace zek {

namespace {

bool convert_stops(RasterState* state, PreparedPaint* p) {
    RasterWorker* worker = state->worker;
    bool grown = p->stop_count <= std::numeric_limits<size_t>::max() / 3 &&
                 grow_scratch(worker->stop_colours, worker->stop_capacity, 3 * p->stop_count, 48);
    if (!grown) {
        raster_fail(state, RASTER_NO_MEMORY, "out of memory");
        return false;
    }
    for (size_t i = 0; i < p->stop_count; ++i) {
        const PaintStop& s = p->stops[i];
        double* out = worker->stop_colours + 3 * i;
        double linear[3] = {srgb_decode(s.r), srgb_decode(s.g), srgb_decode(s.b)};
        if (p->space == SPACE_OKLAB) {
            linear_to_oklab(linear, out);
        } else {
            out[0] = linear[0];
            out[1] = linear[1];
            out[2] = linear[2];
        }
    }
    p->converted = worker->stop_colours;
    return true;
}

// Clears one noise cache per random term of the field, so that caching never
// crosses paints.
bool prepare_caches(RasterState* state, const Field& field, NoiseCache** caches) {
    RasterWorker* worker = state->worker;
    if (!grow_scratch(worker->noise_caches, worker->noise_cache_capacity, field.random_count, 8)) {
        raster_fail(state, RASTER_NO_MEMORY, "out of memory");
        return false;
    }
    for (size_t i = 0; i < field.random_count; ++i) noise_cache_clear(&worker->noise_caches[i]);
    *caches = worker->noise_caches;
    return true;
}

// Premultiplied interpolation between two stops' values with weight f.
double mix(double c1, double a1, double c0, double a0, double f, double alpha) {
    return ((c1 * f) * a1 + (c0 * (1 - f)) * a0) / alpha;
}

// How a paint meets the pixels, read from the state once per run of
// pixels: the state's flags are bytes, which every pixel store could alias,
// so reading them per pixel would load them again after each store.
struct BlendMode {
    bool direct; // a one-item group drawn straight with its alpha k
    bool erase;
    double k;
};
inline BlendMode blend_mode(const RasterState& state, bool erase) {
    return BlendMode{state.direct_alpha != 0, erase, state.direct_alpha_value};
}

// One pixel: P = P (1 - w) + c w in the current mode, c straight, w = m alpha.
inline void blend(const BlendMode& mode, const double rgba[4], double m, double* px) {
    double w = m * rgba[3];
    if (mode.direct) {
        double k = mode.k;
        double keep = 1 - w * k;
        px[0] = px[0] * keep + (rgba[0] * w) * k;
        px[1] = px[1] * keep + (rgba[1] * w) * k;
        px[2] = px[2] * keep + (rgba[2] * w) * k;
        px[3] = px[3] * keep + w * k;
    } else if (mode.erase) {
        double keep = 1 - w;
        px[0] = px[0] * keep;
        px[1] = px[1] * keep;
        px[2] = px[2] * keep;
        px[3] = px[3] * keep;
    } else {
        double keep = 1 - w;
        px[0] = px[0] * keep + rgba[0] * w;
        px[1] = px[1] * keep + rgba[1] * w;
        px[2] = px[2] * keep + rgba[2] * w;
        px[3] = w + px[3] * keep;
    }
}

// blend at coverage 1 of `count` pixels from px: w = 1 x alpha is alpha
// exactly, so every pixel takes the same keep and the same products, added
// in blend's order (sums of two terms do not depend on their order).
const ScaleAdd scale_add = choose_scale_add(); // once per process

inline void blend_full_run(const BlendMode& mode, const double rgba[4], double* px,
                           int64_t count) {
    const double w = rgba[3];
    double keep, add[4];
    if (mode.erase) {
        scale_add(px, count, 1 - w, nullptr);
        return;
    }
    if (mode.direct) {
        const double k = mode.k;
        keep = 1 - w * k;
        for (int c = 0; c < 3; ++c) add[c] = (rgba[c] * w) * k;
        add[3] = w * k;
    } else {
        keep = 1 - w;
        for (int c = 0; c < 3; ++c) add[c] = rgba[c] * w;
        add[3] = w;
    }
    scale_add(px, count, keep, add);
}

// A constant paint over a run of cells: fully covered cells reuse the
// products of the first one (w = 1 x alpha is alpha exactly).
void composite_constant_row(const RasterState& state, const PreparedPaint& paint, double* cells,
                            double* px, int64_t lo, int64_t hi) {
    const BlendMode mode = blend_mode(state, paint.erase != 0);
    const double* c = paint.colour;
    bool plain_over = !mode.direct && !mode.erase;
    double keep = 1 - c[3];
    double cw[3] = {c[0] * c[3], c[1] * c[3], c[2] * c[3]};
    for (int64_t i = lo; i <= hi; ++i, px += 4) {
        // The cells between a row's spans are +0 (a cell never holds -0),
        // four of them skipped at once.
        while (i + 3 <= hi && (std::bit_cast<uint64_t>(cells[i]) |
                               std::bit_cast<uint64_t>(cells[i + 1]) |
                               std::bit_cast<uint64_t>(cells[i + 2]) |
                               std::bit_cast<uint64_t>(cells[i + 3])) == 0) {
            i += 4;
            px += 16;
        }
        if (i > hi) break;
        double m = cells[i];
        cells[i] = 0;
        if (!(m > kCoverageEpsilon)) continue;
        if (m >= 1 && plain_over) {
            px[0] = px[0] * keep + cw[0];
            px[1] = px[1] * keep + cw[1];
            px[2] = px[2] * keep + cw[2];
            px[3] = c[3] + px[3] * keep;
            continue;
        }
        blend(mode, c, m < 1 ? m : 1, px);
    }
}

} // namespace

// ===========================================================================
// Colour spaces
// ===========================================================================

double srgb_decode(double v) {
    if (v <= 0.04045) return v / 12.92;
    return std::pow((v + 0.055) / 1.055, 2.4);
}

namespace {
double signed_cbrt(double v) {
    double r = std::pow(std::fabs(v), 0.3333333333333333);
    return v < 0 ? -r : r;
}
} // namespace

void linear_to_oklab(const double rgb[3], double lab[3]) {
    double r = rgb[0], g = rgb[1], b = rgb[2];
    double l = 0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b;
    double m = 0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b;
    double s = 0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b;
    double l1 = signed_cbrt(l), m1 = signed_cbrt(m), s1 = signed_cbrt(s);
    lab[0] = 0.2104542553 * l1 + 0.793617785 * m1 - 0.0040720468 * s1;
    lab[1] = 1.9779984951 * l1 - 2.428592205 * m1 + 0.4505937099 * s1;
    lab[2] = 0.0259040371 * l1 + 0.7827717662 * m1 - 0.808675766 * s1;
}

void oklab_to_linear(const double lab[3], double rgb[3]) {
    double L = lab[0], a = lab[1], b = lab[2];
    double l1 = L + 0.3963377774 * a + 0.2158037573 * b;
    double m1 = L - 0.1055613458 * a - 0.0638541728 * b;
    double s1 = L - 0.0894841775 * a - 1.291485548 * b;
    double l = l1 * l1 * l1, m = m1 * m1 * m1, s = s1 * s1 * s1;
    rgb[0] = 4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s;
    rgb[1] = -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s;
    rgb[2] = -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s;
}

// ===========================================================================
// Preparation
// ===========================================================================

// Weights in units of a cell of a solid colour, measured on the slowest
// render path: the per-pixel field and colour, a conversion out of linear
// light or Oklab, the angle of a conic term, and every octave of noise.
namespace {
constexpr uint64_t kFieldCellWork = 2;
constexpr uint64_t kConvertedRampWork = 4;
constexpr uint64_t kRadialWork = 2;
constexpr uint64_t kConicWork = 6;
constexpr uint64_t kOctaveWork = 8;
constexpr uint64_t kGrainWork = 4;
} // namespace

uint64_t paint_cell_work(const ItemPaint& paint) {
    if (paint.kind == PAINT_SOLID || !paint.has_field || paint.stop_count == 0) return 1;
    uint64_t work = 1 + kFieldCellWork;
    if (paint.kind == PAINT_RAMP && (paint.space == SPACE_LINEAR || paint.space == SPACE_OKLAB))
        work += kConvertedRampWork;
    const Field& field = paint.field;
    if (field.present) {
        if (field.base.kind == TERM_RADIAL) work += kRadialWork;
        if (field.base.kind == TERM_CONIC) work += kConicWork;
    }
    for (size_t i = 0; i < field.random_count; ++i) {
        const FieldTerm& term = field.random[i];
        if (term.kind == TERM_NOISE || term.kind == TERM_FBM) {
            work += kOctaveWork * term_octaves(term);
        } else if (term.kind == TERM_GRAIN) {
            work += kGrainWork;
        }
    }
    return work;
}

bool prepare_paint(RasterState* state, const ItemPaint& paint, const double bounds[4],
                   PreparedPaint* out) {
    if (state->error_code != 0) return false;
    PreparedPaint& p = *out;
    p = PreparedPaint{};
    p.erase = paint.op == PAINT_OUT;
    p.kind = paint.kind;
    // Every other space word (none included) interpolates in sRGB.
    p.space = paint.space == SPACE_OKLAB || paint.space == SPACE_LINEAR ? paint.space
                                                                         : uint8_t{SPACE_SRGB};
    for (int i = 0; i < 4; ++i) p.bounds[i] = bounds[i];
    p.stops = paint.stops;
    p.stop_count = paint.stop_count;
    p.constant = paint.kind == PAINT_SOLID || !paint.has_field;
    // A paint without stops has nothing to show; it draws transparent
    // instead of reading a colour that is not there.
    if (paint.stop_count == 0) {
        p.constant = 1;
        return true;
    }
    const PaintStop& s0 = paint.stops[0];
    p.colour[0] = s0.r;
    p.colour[1] = s0.g;
    p.colour[2] = s0.b;
    p.colour[3] = s0.a;
    if (p.constant) return true;
    NoiseCache* caches = nullptr;
    if (!prepare_caches(state, paint.field, &caches)) return false;
    p.field = prepare_field(paint.field, p.bounds, caches);
    if (p.kind == PAINT_RAMP && p.space != SPACE_SRGB && !convert_stops(state, &p)) return false;
    if (p.converted != nullptr && fast_paths()) {
        p.batch_encode = 1;
        // Without the memory the paint keeps its small memo.
        RasterWorker* worker = state->worker;
        if (worker->wide_memo == nullptr) {
            size_t slots = kWideMemoMinSlots;
            int bits = 6;
            while (slots < kWideMemoMaxSlots &&
                   slots < 2 * static_cast<size_t>(state->canvas_size > 0 ? state->canvas_size : 0)) {
                slots *= 2;
                ++bits;
            }
            worker->wide_memo = static_cast<WideMemoSlot*>(mem_calloc(slots, sizeof(WideMemoSlot)));
            worker->wide_memo_shift = 64 - bits;
            if (worker->wide_memo != nullptr && worker->row_capacity > 0) {
                worker->column_memo = static_cast<WideMemoSlot*>(
                    mem_calloc(worker->row_capacity, sizeof(WideMemoSlot)));
                if (worker->column_memo != nullptr)
                    worker->column_memo_count = worker->row_capacity;
            }
        }
        if (worker->wide_memo != nullptr) {
            p.wide = worker->wide_memo;
            p.wide_shift = worker->wide_memo_shift;
            p.columns = worker->column_memo;
            p.column_count = worker->column_memo_count;
            p.memo_id = ++worker->memo_paints;
        }
    }
    // Without a positional term (or with a constant one) and with no noise,
    // fbm or grain, every pixel gets the same t: the paint is one colour.  A
    // t that is not finite is left to the per-pixel path, which reports it
    // at the first covered pixel as it always has.
    if (fast_paths() && field_is_uniform(paint.field)) {
        const double t = field_value(p.field, 0, 0, nullptr);
        if (!std::isnan(t)) {
            double rgba[4];
            paint_colour(p, t, rgba);
            for (int i = 0; i < 4; ++i) p.colour[i] = rgba[i];
            p.constant = 1;
        }
    }
    p.by_rows = !p.constant && fast_paths() && row_batchable(p.field);
    return true;
}

// ===========================================================================
// Per pixel
// ===========================================================================

namespace {

// The parameter at device pixel (dx, dy) whose centre in canvas units is
// (cx, cy).
inline double parameter_value(const PreparedPaint& paint, const Affine& inv, double cx, double cy,
                              int64_t dx, int64_t dy) {
    double x = (cx * inv.a + cy * inv.c) + inv.e;
    double y = (cx * inv.b + cy * inv.d) + inv.f;
    const int64_t device[2] = {dx, dy};
    return field_value(paint.field, x, y, device);
}
inline bool parameter_at(RasterWorker* worker, const PreparedPaint& paint, const Affine& inv,
                         double cx, double cy, int64_t dx, int64_t dy, double* t_out) {
    const double t = parameter_value(paint, inv, cx, cy, dx, dy);
    if (std::isnan(t)) {
        worker->worker_code = RASTER_NON_FINITE;
        return false;
    }
    *t_out = t;
    return true;
}

// A pixel centre in canvas units: (d + 0.5) / scale.
inline double centre(int64_t d, double scale) { return (static_cast<double>(d) + 0.5) / scale; }

// The centres of the target's columns, kept in the worker while the target's
// origin, width and scale stay the same (every stripe of a render shares
// them); null when the table cannot grow, and the centres are then computed
// per pixel.
const double* column_centres(RasterWorker* worker, const RasterState& state) {
    const size_t width = static_cast<size_t>(state.width > 0 ? state.width : 0);
    if (worker->centres_valid && worker->centres_origin == state.origin_x &&
        worker->centres_width == width && worker->centres_scale == state.scale)
        return worker->centres;
    worker->centres_valid = 0;
    if (!grow_scratch(worker->centres, worker->centres_capacity, width, 64)) return nullptr;
    for (size_t c = 0; c < width; ++c)
        worker->centres[c] = centre(state.origin_x + static_cast<int64_t>(c), state.scale);
    worker->centres_valid = 1;
    worker->centres_origin = state.origin_x;
    worker->centres_width = width;
    worker->centres_scale = state.scale;
    return worker->centres;
}

} // namespace

bool paint_parameter(RasterWorker* worker, PreparedPaint* paint, const Affine& inv,
                     int64_t column, int64_t row, double* t_out) {
    const RasterState& state = *worker->state;
    int64_t dx = state.origin_x + column;
    int64_t dy = state.origin_y + row;
    return parameter_at(worker, *paint, inv, centre(dx, state.scale), centre(dy, state.scale), dx,
                        dy, t_out);
}

bool paint_colour_linear(const PreparedPaint& p, double t, double rgba[4]) {
    size_t n = p.stop_count;
    const PaintStop* s = p.stops;
    const PaintStop* pick = nullptr;
    if (p.constant || n == 1) {
        for (int i = 0; i < 4; ++i) rgba[i] = p.colour[i];
        return false;
    }
    if (p.kind == PAINT_SET) {
        double f = floor_exact(t * static_cast<double>(n));
        pick = f >= static_cast<double>(n - 1) ? &s[n - 1] : &s[static_cast<size_t>(f)];
    } else {
        size_t j = 0;
        while (j < n && !(s[j].position > t)) ++j;
        if (j == n) pick = &s[n - 1];
        else if (j == 0) pick = &s[0];
        else {
            const PaintStop& a = s[j - 1];
            const PaintStop& b = s[j];
            double f = b.position > a.position ? (t - a.position) / (b.position - a.position) : 0;
            double alpha = (b.a * f) + (a.a * (1 - f));
            if (alpha <= 0) {
                rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0;
                return false;
            }
            rgba[3] = alpha;
            if (p.converted == nullptr) {
                rgba[0] = mix(b.r, b.a, a.r, a.a, f, alpha);
                rgba[1] = mix(b.g, b.a, a.g, a.a, f, alpha);
                rgba[2] = mix(b.b, b.a, a.b, a.a, f, alpha);
                return false;
            }
            const double* cb = p.converted + 3 * j;
            const double* ca = cb - 3;
            double v[3];
            for (int i = 0; i < 3; ++i) v[i] = mix(cb[i], b.a, ca[i], a.a, f, alpha);
            if (p.space == SPACE_OKLAB) oklab_to_linear(v, rgba);
            else for (int i = 0; i < 3; ++i) rgba[i] = v[i];
            return true;
        }
    }
    rgba[0] = pick->r;
    rgba[1] = pick->g;
    rgba[2] = pick->b;
    rgba[3] = pick->a;
    return false;
}

void paint_colour(const PreparedPaint& p, double t, double rgba[4]) {
    if (!paint_colour_linear(p, t, rgba)) return;
    for (int i = 0; i < 3; ++i) rgba[i] = srgb_encode(rgba[i]);
}

namespace {

// The hash of t's bits whose top bits pick a memo slot.
inline uint64_t colour_hash(uint64_t bits) { return bits * 0x9E3779B97F4A7C15u; }

// The slot of the wide memo or of the small one for t's bits.
inline WideMemoSlot& wide_slot(const PreparedPaint& paint, uint64_t bits) {
    return paint.wide[colour_hash(bits) >> paint.wide_shift];
}
inline size_t small_slot(uint64_t bits) {
    static_assert(kColourMemoSlots == 64, "the slot is the top six bits of the hash");
    return static_cast<size_t>(colour_hash(bits) >> 58);
}

// The remembered colour of t's bits, when there is one.
inline bool memo_find(PreparedPaint* paint, uint64_t bits, double rgba[4]) {
    if (paint->wide != nullptr) {
        const WideMemoSlot& slot = wide_slot(*paint, bits);
        if (slot.paint != paint->memo_id || slot.key != bits) return false;
        for (int i = 0; i < 4; ++i) rgba[i] = slot.rgba[i];
        ++paint->wide_hits;
        return true;
    }
    const size_t slot = small_slot(bits);
    const ColourMemo& memo = paint->memo;
    if (!memo.used[slot] || memo.key[slot] != bits) return false;
    for (int i = 0; i < 4; ++i) rgba[i] = memo.rgba[slot][i];
    return true;
}

// The colour that target column `column` last remembered, when it is the
// colour of t's bits; a hit counts as the wide memo's.  A paint whose
// columns do not repeat their t from row to row (a radial, conic or slanted
// ramp) stops asking after a trial: kColumnTrial misses in columns that it
// has filled before, with fewer hits than that.
inline bool column_find(PreparedPaint* paint, int64_t column, uint64_t bits, double rgba[4]) {
    if (paint->columns == nullptr || static_cast<uint64_t>(column) >= paint->column_count)
        return false;
    const WideMemoSlot& slot = paint->columns[column];
    if (slot.paint != paint->memo_id) return false;
    if (slot.key != bits) {
        if (++paint->column_misses == kColumnTrial && paint->column_hits < kColumnTrial)
            paint->columns = nullptr;
        return false;
    }
    for (int i = 0; i < 4; ++i) rgba[i] = slot.rgba[i];
    ++paint->column_hits;
    ++paint->wide_hits;
    return true;
}

// Remembers the colour of t's bits after a miss.
inline void memo_keep(PreparedPaint* paint, uint64_t bits, const double rgba[4]) {
    if (paint->wide != nullptr) {
        WideMemoSlot& slot = wide_slot(*paint, bits);
        slot.paint = paint->memo_id;
        slot.key = bits;
        for (int i = 0; i < 4; ++i) slot.rgba[i] = rgba[i];
        if (++paint->wide_misses == kWideMemoTrial && paint->wide_hits < kWideMemoTrialHits)
            paint->memo_off = 1;
        return;
    }
    const size_t slot = small_slot(bits);
    ColourMemo& memo = paint->memo;
    memo.used[slot] = 1;
    memo.key[slot] = bits;
    for (int i = 0; i < 4; ++i) memo.rgba[slot][i] = rgba[i];
}

// memo_keep, and the colour kept in the slot of target column `column`.
inline void memo_keep_at(PreparedPaint* paint, int64_t column, uint64_t bits,
                         const double rgba[4]) {
    if (paint->columns != nullptr && static_cast<uint64_t>(column) < paint->column_count) {
        WideMemoSlot& slot = paint->columns[column];
        slot.paint = paint->memo_id;
        slot.key = bits;
        for (int i = 0; i < 4; ++i) slot.rgba[i] = rgba[i];
    }
    memo_keep(paint, bits, rgba);
}

// Whether a paint's colours go through the memo: ramps with converted
// stops (the expensive case), until the wide memo's trial drops it.
inline bool memo_used(const PreparedPaint& paint) {
    return paint.converted != nullptr && !paint.memo_off;
}

// The paint's last colour, when it is t's (its bits).
inline bool last_colour(const PreparedPaint& paint, uint64_t bits, double rgba[4]) {
    if (!paint.last_used || paint.last_key != bits) return false;
    for (int i = 0; i < 4; ++i) rgba[i] = paint.last_rgba[i];
    return true;
}
inline void keep_last_colour(PreparedPaint* paint, uint64_t bits, const double rgba[4]) {
    paint->last_used = 1;
    paint->last_key = bits;
    for (int i = 0; i < 4; ++i) paint->last_rgba[i] = rgba[i];
}

// The memo behind paint_colour_memo.
void paint_colour_memo_slow(PreparedPaint* paint, double t, uint64_t bits, double rgba[4]) {
    if (!memo_used(*paint)) {
        paint_colour(*paint, t, rgba);
        return;
    }
    if (memo_find(paint, bits, rgba)) return;
    paint_colour(*paint, t, rgba);
    memo_keep(paint, bits, rgba);
}

// paint_colour, remembered: the colour is a function of the exact bits of
// t alone.  Neighbouring pixels often share t (a ramp along one axis has one
// t per row or column), so the last colour is checked first; ramps with
// converted stops (the expensive case) also keep recent colours in the memo.
inline void paint_colour_memo(PreparedPaint* paint, double t, double rgba[4]) {
    uint64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    if (last_colour(*paint, bits, rgba)) return;
    paint_colour_memo_slow(paint, t, bits, rgba);
    keep_last_colour(paint, bits, rgba);
}

// ---------------------------------------------------------------------------
// Parameters a row at a time
// ---------------------------------------------------------------------------

// Pixels whose parameters are computed together before they are composited.
constexpr int64_t kParameterChunk = 64;


// The coverage m of cell c, cleared as it is read; false when the cell is
// skipped (at or below the epsilon).  Null coverage covers every cell whole.
inline bool take_coverage(double* coverage, int64_t c, double* m) {
    *m = 1;
    if (coverage == nullptr) return true;
    *m = coverage[c];
    coverage[c] = 0;
    return *m > kCoverageEpsilon;
}

// A NaN parameter stops the row at its pixel: the worker takes the code and
// the cells from `next` to `hi` are cleared.
bool stop_non_finite(RasterState* state, double* coverage, int64_t next, int64_t hi) {
    state->worker->worker_code = RASTER_NON_FINITE;
    if (coverage != nullptr)
        for (int64_t rest = next; rest <= hi; ++rest) coverage[rest] = 0;
    return false;
}

// A chunk's colours that wait for their encoding, by the bits of their t,
// so that a t seen again in the chunk (a radial ramp's mirror image in the
// row) waits for the same colour instead of computing it twice.  Cleared
// only when the first colour is added.
struct WaitingColours {
    static constexpr size_t kSlots = 2 * kParameterChunk;
    uint64_t key[kSlots];
    int32_t row[kSlots];
    uint8_t used[kSlots];
    bool empty = true;

    size_t slot(uint64_t bits) const {
        size_t at = static_cast<size_t>(colour_hash(bits) >> 57);
        while (used[at] && key[at] != bits) at = (at + 1) % kSlots;
        return at;
    }
    // The row of the pixel whose colour t's bits wait for, or -1.
    int32_t find(uint64_t bits) const {
        if (empty) return -1;
        const size_t at = slot(bits);
        return used[at] ? row[at] : -1;
    }
    void add(uint64_t bits, int32_t pixel) {
        if (empty) {
            std::memset(used, 0, sizeof used);
            empty = false;
        }
        const size_t at = slot(bits);
        used[at] = 1;
        key[at] = bits;
        row[at] = pixel;
    }
};
static_assert(WaitingColours::kSlots == 128, "a slot is the top seven bits of the hash");

// paint_colour_linear of the pixels of one chunk, t[0..n): pixel i's is
// found with those of its group of four the first time one of them is asked
// for (the last group of a chunk that is not whole goes pixel by pixel).
class ChunkColours {
  public:
    // `lanes`: ramp_lanes_apply of the paint.
    ChunkColours(const PreparedPaint& paint, bool lanes, const double* t, int64_t n)
        : paint_(paint), t_(t), n_(n), lanes_(lanes) {}
    bool get(int64_t i, double out[4]) {
        const int64_t g = i / 4;
        if (!lanes_ || 4 * g + 4 > n_) return paint_colour_linear(paint_, t_[i], out);
        if (!done_[g]) {
            linear_[g] = ramp_colours_(paint_, t_ + 4 * g, rgba_ + 4 * g);
            done_[g] = true;
        }
        for (int k = 0; k < 4; ++k) out[k] = rgba_[i][k];
        return ((linear_[g] >> (i % 4)) & 1u) != 0;
    }

  private:
    static constexpr int64_t kGroups = kParameterChunk / 4;
    static inline const RampColours ramp_colours_ = choose_ramp_colours(); // once per process
    const PreparedPaint& paint_;
    const double* t_;
    int64_t n_;
    bool lanes_;
    double rgba_[kParameterChunk][4];
    unsigned linear_[kGroups];
    bool done_[kGroups] = {};
};

// The pixels of t[i..n) from i on whose t has these bits (i's own).
inline int64_t equal_t_run(const double* t, int64_t i, int64_t n, uint64_t bits) {
    int64_t run = 1;
    while (i + run < n && std::bit_cast<uint64_t>(t[i + run]) == bits) ++run;
    return run;
}

// paint_colour_memo of pixel i of a chunk whose colours are
// paint_colour_linear's (no converted stops): the paint's last colour,
// which carries over from call to call (a ramp across the rows has one t
// per row), else the colour found with its group of four.
inline void chunk_colour(PreparedPaint* paint, ChunkColours* colours, int64_t i, uint64_t bits,
                         double rgba[4]) {
    if (last_colour(*paint, bits, rgba)) return;
    colours->get(i, rgba);
    keep_last_colour(paint, bits, rgba);
}

// One chunk of composite_field_chunks for a ramp with converted stops: the
// chunk's colours are found first, the sRGB encodings they need are taken
// together (srgb_encode_many pays in batches), and then the pixels are
// composited in order.  Every colour is the one paint_colour gives its t,
// and the pixels composited, the cells cleared and the pixel that stops at
// a NaN are the per-pixel loop's.  `held` carries the colour of the last t
// from chunk to chunk; `lanes` is ramp_lanes_apply of the paint.  Not
// inlined: inside the chunk loop it costs the plain paints' pixels.
__attribute__((noinline)) bool composite_encoded_chunk(
    RasterState* state, PreparedPaint* paint, const BlendMode& mode, double* coverage,
    int64_t first, int64_t hi, const double* t, int64_t n, double* px, bool* held,
    uint64_t* held_bits, double held_rgba[4], bool lanes) {
    // Row kParameterChunk holds the colour held from the chunk before.
    double colour[kParameterChunk + 1][4];
    double m_of[kParameterChunk];
    int32_t from[kParameterChunk]; // the row of a waiting pixel's colour; -1: none
    double pending[3 * kParameterChunk];
    int32_t pending_pixel[kParameterChunk];
    size_t pending_count = 0;
    int32_t held_row = kParameterChunk;
    for (int i = 0; i < 4; ++i) colour[kParameterChunk][i] = held_rgba[i];
    int64_t stop = n;
    // Paints that dropped the memo see no repeats worth the lookups, in the
    // memo or among the waiting colours.
    const bool remember = memo_used(*paint);
    WaitingColours waits;
    int64_t waiting = n; // the first pixel that waits
    ChunkColours colours(*paint, lanes, t, n);
    for (int64_t i = 0; i < n; ++i) {
        from[i] = -1;
        double m;
        if (!take_coverage(coverage, first + i, &m)) continue;
        if (std::isnan(t[i])) {
            stop = i;
            break;
        }
        const uint64_t bits = std::bit_cast<uint64_t>(t[i]);
        if (!*held || bits != *held_bits) {
            *held = true;
            *held_bits = bits;
            const int32_t earlier = remember ? waits.find(bits) : -1;
            held_row = earlier >= 0 ? earlier : static_cast<int32_t>(i);
            // Unless it waits for an earlier pixel's colour, the pixel
            // takes its own: remembered, computed, or computed and waiting.
            if (earlier < 0 && !(remember && (column_find(paint, first + i, bits, colour[i]) ||
                                              memo_find(paint, bits, colour[i])))) {
                if (!colours.get(i, colour[i])) {
                    if (remember) memo_keep_at(paint, first + i, bits, colour[i]);
                } else if (pending_count == 0 && i + 1 < n &&
                           std::bit_cast<uint64_t>(t[i + 1]) == bits) {
                    // A colour the next pixel shares too (a ramp across
                    // the rows has one t per row) is encoded at once, by
                    // three independent calls of pow that the processor
                    // overlaps: a batch would only make the pixels wait.
                    for (size_t k = 0; k < 3; ++k) colour[i][k] = srgb_encode(colour[i][k]);
                    if (remember) memo_keep_at(paint, first + i, bits, colour[i]);
                } else {
                    if (remember) waits.add(bits, held_row);
                    for (size_t k = 0; k < 3; ++k) pending[3 * pending_count + k] = colour[i][k];
                    pending_pixel[pending_count++] = static_cast<int32_t>(i);
                }
            }
        }
        // Until a colour waits for its encoding, pixels are composited as
        // they come; after it, in order once the batch is encoded.
        if (pending_count == 0) {
            // At full coverage the pixels that share this t take one
            // colour's products (they wait for nothing).
            const int64_t run = coverage == nullptr ? equal_t_run(t, i, n, bits) : 1;
            if (run > 1) {
                blend_full_run(mode, colour[held_row], px + 4 * i, run);
                for (int64_t j = i + 1; j < i + run; ++j) from[j] = -1;
                i += run - 1;
                continue;
            }
            blend(mode, colour[held_row], m < 1 ? m : 1, px + 4 * i);
        } else {
            if (waiting == n) waiting = i;
            from[i] = held_row;
            m_of[i] = m;
        }
    }
    srgb_encode_many(pending, 3 * pending_count);
    for (size_t k = 0; k < pending_count; ++k) {
        double* c = colour[pending_pixel[k]];
        for (size_t j = 0; j < 3; ++j) c[j] = pending[3 * k + j];
        if (remember)
            memo_keep_at(paint, first + pending_pixel[k],
                         std::bit_cast<uint64_t>(t[pending_pixel[k]]), c);
    }
    for (int64_t i = waiting; i < stop; ++i) {
        if (from[i] < 0) continue;
        const double m = m_of[i];
        blend(mode, colour[from[i]], m < 1 ? m : 1, px + 4 * i);
    }
    for (int i = 0; i < 4; ++i) held_rgba[i] = colour[held_row][i];
    return stop == n || stop_non_finite(state, coverage, first + stop + 1, hi);
}

// The parameters of the covered cells among [first, first + n) of a row,
// pixel by pixel (fields whose terms have no row form); a skipped cell's
// entry is never read.  `cx` may be null.
void pixel_parameters(const RasterState& state, const PreparedPaint& paint, const Affine& inverse,
                      const double* coverage, int64_t row, int64_t first, int64_t n,
                      const double* cx, double* t) {
    const int64_t dy = state.origin_y + row;
    const double cy = centre(dy, state.scale);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t c = first + i;
        t[i] = 0;
        if (coverage != nullptr && !(coverage[c] > kCoverageEpsilon)) continue;
        const int64_t dx = state.origin_x + c;
        t[i] = parameter_value(paint, inverse, cx != nullptr ? cx[c] : centre(dx, state.scale), cy,
                               dx, dy);
    }
}

// Composites cells [lo, hi] of a field paint with their parameters computed
// a chunk at a time, a row at a time or (`per_pixel`) pixel by pixel;
// `coverage` gives each cell's m (a cell at or below the epsilon is skipped,
// and every read cell is cleared), or null for coverage 1 throughout.  A
// non-finite parameter stops at its pixel, as parameter_at does.
bool composite_field_chunks(RasterState* state, PreparedPaint* paint, const Affine& inverse,
                            double* coverage, int64_t row, int64_t lo, int64_t hi,
                            const double* cx, bool per_pixel = false) {
    static const RowParameters row_parameters = choose_row_parameters(); // once per process
    double* px = state->pixels + (row * state->stride + lo) * 4;
    const BlendMode mode = blend_mode(*state, paint->erase != 0);
    const double cy = centre(state->origin_y + row, state->scale);
    int64_t device[2] = {state->origin_x + lo, state->origin_y + row};
    double t[kParameterChunk];
    // The colour of the last t, held here: runs of pixels share t.  The
    // paint remembers its last colour too, but in memory that every pixel
    // store may alias, so it would be read again for each pixel.
    bool held = false;
    uint64_t held_bits = 0;
    double rgba[4] = {};
    const bool lanes = ramp_lanes_apply(*paint);
    for (int64_t first = lo; first <= hi; first += kParameterChunk) {
        const int64_t n = std::min<int64_t>(kParameterChunk, hi - first + 1);
        if (per_pixel) pixel_parameters(*state, *paint, inverse, coverage, row, first, n, cx, t);
        else row_parameters(paint->field, inverse, cx + first, cy, device, n, t);
        device[0] += n;
        if (paint->batch_encode) {
            if (!composite_encoded_chunk(state, paint, mode, coverage, first, hi, t, n, px, &held,
                                         &held_bits, rgba, lanes))
                return false;
            px += 4 * n;
            continue;
        }
        // Without converted stops a colour is paint_colour_linear's, found
        // four pixels at a time.
        ChunkColours colours(*paint, lanes, t, n);
        const bool in_lanes = lanes && paint->converted == nullptr;
        const auto colour_of = [&](int64_t i, uint64_t bits, double out[4]) {
            if (in_lanes) chunk_colour(paint, &colours, i, bits, out);
            else paint_colour_memo(paint, t[i], out);
        };
        for (int64_t i = 0; i < n; ++i, px += 4) {
            double m;
            if (!take_coverage(coverage, first + i, &m)) continue;
            if (std::isnan(t[i])) return stop_non_finite(state, coverage, first + i + 1, hi);
            const uint64_t bits = std::bit_cast<uint64_t>(t[i]);
            if (!held || bits != held_bits) {
                colour_of(i, bits, rgba);
                held = true;
                held_bits = bits;
            }
            // At full coverage the pixels that share this t (a ramp across
            // the rows has one t per row), or only its colour (a set's
            // pixels between two picks), take one colour's products.  A
            // ramp's neighbours rarely share a colour: it is not looked for.
            int64_t run = coverage == nullptr ? equal_t_run(t, i, n, bits) : 1;
            if (coverage == nullptr && paint->kind == PAINT_SET) {
                double next[4];
                while (i + run < n && !std::isnan(t[i + run])) {
                    const int64_t j = i + run;
                    const uint64_t j_bits = std::bit_cast<uint64_t>(t[j]);
                    colour_of(j, j_bits, next);
                    if (std::memcmp(next, rgba, sizeof next) != 0) break;
                    run += equal_t_run(t, j, n, j_bits);
                }
            }
            if (run > 1) {
                blend_full_run(mode, rgba, px, run);
                i += run - 1;
                px += 4 * (run - 1);
                continue;
            }
            blend(mode, rgba, m < 1 ? m : 1, px);
        }
    }
    return true;
}

// Cells [lo, hi] composited at coverage 1: the arithmetic of composite_row
// for m = 1, without reading the cells.  False once a pixel raised a worker
// code.
bool composite_full(RasterState* state, PreparedPaint* paint, const Affine& inverse, int64_t row,
                    int64_t lo, int64_t hi) {
    double* px = state->pixels + (row * state->stride + lo) * 4;
    const BlendMode mode = blend_mode(*state, paint->erase != 0);
    if (paint->constant) {
        blend_full_run(mode, paint->colour, px, hi - lo + 1);
        return true;
    }
    RasterWorker* worker = state->worker;
    const int64_t dy = state->origin_y + row;
    const double cy = centre(dy, state->scale);
    const double* cx = column_centres(worker, *state);
    if (cx != nullptr && paint->by_rows)
        return composite_field_chunks(state, paint, inverse, nullptr, row, lo, hi, cx);
    if (paint->batch_encode)
        return composite_field_chunks(state, paint, inverse, nullptr, row, lo, hi, cx, true);
    for (int64_t c = lo; c <= hi; ++c, px += 4) {
        double t, rgba[4];
        const int64_t dx = state->origin_x + c;
        if (!parameter_at(worker, *paint, inverse, cx != nullptr ? cx[c] : centre(dx, state->scale),
                          cy, dx, dy, &t))
            return false;
        paint_colour_memo(paint, t, rgba);
        blend(mode, rgba, 1, px);
    }
    return true;
}

} // namespace

bool composite_row_runs(RasterState* state, PreparedPaint* paint, const Affine& inverse,
                        double* cells, int64_t row, int64_t lo, int64_t hi, const int64_t* runs,
                        size_t run_count) {
    int64_t c = lo;
    for (size_t r = 0; r < run_count; ++r) {
        const int64_t begin = runs[2 * r], end = runs[2 * r + 1];
        if (c < begin && !composite_row(state, paint, inverse, cells, row, c, begin - 1)) {
            for (int64_t rest = begin; rest <= hi; ++rest) cells[rest] = 0;
            return false;
        }
        if (!composite_full(state, paint, inverse, row, begin, end - 1)) {
            for (int64_t rest = end; rest <= hi; ++rest) cells[rest] = 0;
            return false;
        }
        c = end;
    }
    return c > hi || composite_row(state, paint, inverse, cells, row, c, hi);
}

bool composite_row(RasterState* state, PreparedPaint* paint, const Affine& inverse, double* cells,
                   int64_t row, int64_t lo, int64_t hi) {
    double* px = state->pixels + (row * state->stride + lo) * 4;
    if (paint->constant) {
        composite_constant_row(*state, *paint, cells, px, lo, hi);
        return true;
    }
    RasterWorker* worker = state->worker;
    const BlendMode mode = blend_mode(*state, paint->erase != 0);
    const int64_t dy = state->origin_y + row;
    const double cy = centre(dy, state->scale);
    const double* cx = fast_paths() ? column_centres(worker, *state) : nullptr;
    if (cx != nullptr && paint->by_rows)
        return composite_field_chunks(state, paint, inverse, cells, row, lo, hi, cx);
    if (paint->batch_encode)
        return composite_field_chunks(state, paint, inverse, cells, row, lo, hi, cx, true);
    for (int64_t c = lo; c <= hi; ++c, px += 4) {
        double m = cells[c];
        cells[c] = 0;
        if (!(m > kCoverageEpsilon)) continue;
        double t, rgba[4];
        const int64_t dx = state->origin_x + c;
        if (!parameter_at(worker, *paint, inverse, cx != nullptr ? cx[c] : centre(dx, state->scale),
                          cy, dx, dy, &t)) {
            for (int64_t rest = c + 1; rest <= hi; ++rest) cells[rest] = 0;
            return false;
        }
        paint_colour_memo(paint, t, rgba);
        blend(mode, rgba, m < 1 ? m : 1, px);
    }
    return true;
}

} // namespace zek

// Scene description writer: the scene, read only, written into a byte sink.
//
// Numbers are converted with std::to_chars and read back with
// std::from_chars, which never consult the locale: a caller whose locale
// writes decimal commas still gets JSON.
#include "scene/describe.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace zek {

// These tables are indexed directly by the stored codes, so their order must follow the numeric
// values. Space codes 0 and 1 share one name, so the written text does not tell them apart.
const char* const paint_op_names[2] = {"over", "out"};
const char* const paint_kind_names[3] = {"solid", "ramp", "set"};
const char* const paint_space_names[4] = {"srgb-pre", "srgb-pre", "linear-pre", "oklab-pre"};
// The order must match the term kind values, because put_term uses the kind as the index.
const char* const term_kind_names[TERM_KIND_COUNT] = {
    "const", "linear", "radial", "conic", "dir", "bbox", "uniform", "noise", "fbm", "grain"};

// ===========================================================================
// Numbers
// ===========================================================================

namespace {

// Digits and decimal exponent of |x| with p significant digits.
struct Decimal {
    // Characters '0' to '9' without a NUL; only the first `length` of them count.
    char digits[24];
    int length;
    // The power of ten of the first digit: 1234.5 is digits 12345 with exponent 3.
    int exponent;
};

// Writes `value` in decimal without a sign or leading zeros; returns the
// length.
int put_unsigned(char* text, unsigned value) {
    // std::to_chars writes no NUL, so the returned length is the only record of where the text
    // ends.
    char* end = std::to_chars(text, text + 16, value).ptr;
    return static_cast<int>(end - text);
}

// The correctly rounded p-digit scientific form of a positive finite value
// (the digits printf's "%.*e" gives).
Decimal to_decimal(double magnitude, int p) {
    char text[40];
    // The precision argument counts digits after the point, hence p - 1.
    char* end = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific,
                              p - 1)
                    .ptr;
    Decimal d{};
    const char* s = text;
    // Drops the decimal point and stops at the 'e': 1.25e+02 leaves the digits 125 and exponent 2.
    for (; s < end && *s != 'e'; ++s)
        if (*s >= '0' && *s <= '9') d.digits[d.length++] = *s;
    // The exponent after 'e' has a sign and at least two digits.
    int exponent = 0;
    bool negative = s + 1 < end && s[1] == '-';
    for (const char* e = s + 2; e < end; ++e) exponent = exponent * 10 + (*e - '0');
    d.exponent = negative ? -exponent : exponent;
    return d;
}

// Whether the digits read back to exactly `magnitude`.  A text beyond the
// range of binary64 reads back as nothing.
bool reads_back(const Decimal& d, double magnitude) {
    // The longest text is 17 digits, a point, 'e', a sign and three exponent digits, 23 characters
    // in all.
    char text[48];
    int n = 0;
    text[n++] = d.digits[0];
    text[n++] = '.';
    for (int i = 1; i < d.length; ++i) text[n++] = d.digits[i];
    text[n++] = 'e';
    if (d.exponent < 0) text[n++] = '-';
    n += put_unsigned(text + n, static_cast<unsigned>(d.exponent < 0 ? -d.exponent : d.exponent));
    double value = 0;
    std::from_chars_result r = std::from_chars(text, text + n, value);
    // The comparison is exact: a text that reads back as a neighbouring double is rejected.
    return r.ec == std::errc{} && value == magnitude;
}

// One unit up in the last digit, carrying; a carry out of the first digit
// makes the digits 1 followed by zeros and raises the exponent.
Decimal step_up(Decimal d) {
    // The length stays the same: 1299 becomes 1300, while 999 with exponent 2 runs through the
    // loop to 000, leaves i at -1 and ends as 100 with exponent 3.
    int i = d.length - 1;
    while (i >= 0 && d.digits[i] == '9') d.digits[i--] = '0';
    if (i >= 0) {
        ++d.digits[i];
    } else {
        d.digits[0] = '1';
        ++d.exponent;
    }
    return d;
}

// One unit down, borrowing; a leading 0 makes the digits all nines one
// exponent lower.
Decimal step_down(Decimal d) {
    // 1300 becomes 1299. 1000 with exponent 3 borrows down to 0999 and is then rewritten as 9999
    // with exponent 2, so 1000 steps to 999.9, the next lower value of four digits.
    int i = d.length - 1;
    while (i >= 0 && d.digits[i] == '0') d.digits[i--] = '9';
    if (i >= 0) --d.digits[i];
    if (d.digits[0] == '0') {
        for (int j = 0; j < d.length; ++j) d.digits[j] = '9';
        --d.exponent;
    }
    return d;
}

// Finds the fewest digits, from the starting precision up, that read back to `magnitude`, which
// must not be zero or negative. At each precision the rounded form is tried first, then its two
// neighbours. The neighbours matter at powers of two, where doubles lie closer together below than
// above: the nearest decimal can miss on the narrow side while a farther one on the wide side
// still reads back. `out` is untouched on failure.
bool shortest_decimal(double magnitude, Decimal* out) {
    if (!std::isfinite(magnitude)) return false;
    // A normal double keeps any decimal of up to 15 digits, so a shorter answer shows up at 15
    // digits padded with zeros, which format_number strips. Subnormals hold less precision and
    // must start at one digit: the smallest one is found as 5 with exponent -324.
    int first = magnitude < 0x1p-1022 ? 1 : 15;
    for (int p = first; p <= 17; ++p) {
        Decimal d = to_decimal(magnitude, p);
        if (reads_back(d, magnitude)) {
            *out = d;
            return true;
        }
        Decimal up = step_up(d);
        if (reads_back(up, magnitude)) {
            *out = up;
            return true;
        }
        Decimal down = step_down(d);
        if (reads_back(down, magnitude)) {
            *out = down;
            return true;
        }
    }
    return false;
}

} // namespace

// Returns the characters stored, without the NUL; text that does not fit is cut to capacity - 1.
// With capacity 0 the buffer is not touched and the full length is returned.
size_t format_number(double x, char* buffer, size_t capacity) {
    char text[40];
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 < sizeof text) text[n++] = c;
    };
    double magnitude = std::fabs(x);
    Decimal d{};
    // Negative zero compares equal to 0 too, so it is written without its sign.
    if (x == 0) {
        put('0');
    } else if (magnitude < 0x1p53 && x == std::trunc(x)) {
        // A whole number below 2^53 is exactly an int64_t.
        n = static_cast<size_t>(std::to_chars(text, text + sizeof text, static_cast<int64_t>(x)).ptr - text);
    } else if (!shortest_decimal(magnitude, &d)) {
        // Not reached for finite values (17 digits always read back); the
        // general shortest form stands in for infinities and NaN.
        n = static_cast<size_t>(std::to_chars(text, text + sizeof text, x).ptr - text);
    } else {
        // 0.1 arrives as a 1 and fourteen zeros; only the 1 is kept. At least one digit stays.
        int k = d.length;
        while (k > 1 && d.digits[k - 1] == '0') --k;
        int e = d.exponent + 1; // position of the decimal point
        if (x < 0) put('-');
        // A whole number, padded with zeros up to the point: 1e20 has k = 1 and e = 21 and gives 1
        // with twenty zeros, while 1e21 has e = 22 and takes the exponent form.
        if (k <= e && e <= 21) {
            for (int i = 0; i < k; ++i) put(d.digits[i]);
            for (int i = k; i < e; ++i) put('0');
        } else if (0 < e && e <= 21) {
            // The point falls inside the digits: 12.5 is 125 with e = 2.
            for (int i = 0; i < e; ++i) put(d.digits[i]);
            put('.');
            for (int i = e; i < k; ++i) put(d.digits[i]);
        } else if (-6 < e && e <= 0) {
            // 0.00125 is 125 with e = -2, so two zeros follow the point. The last power of ten
            // written this way is 1e-6 (e = -5); 1e-7 has e = -6 and takes the exponent form.
            put('0');
            put('.');
            for (int i = 0; i < -e; ++i) put('0');
            for (int i = 0; i < k; ++i) put(d.digits[i]);
        } else {
            // The exponent printed is e - 1, always with a sign: 1.5e-7 has digits 15 and e = -6.
            put(d.digits[0]);
            if (k > 1) {
                put('.');
                for (int i = 1; i < k; ++i) put(d.digits[i]);
            }
            put('e');
            put(e - 1 < 0 ? '-' : '+');
            char exponent[16];
            int m = put_unsigned(exponent, static_cast<unsigned>(e - 1 < 0 ? 1 - e : e - 1));
            for (int i = 0; i < m; ++i) put(exponent[i]);
        }
    }
    if (capacity == 0) return n;
    size_t copy = n < capacity - 1 ? n : capacity - 1;
    std::memcpy(buffer, text, copy);
    buffer[copy] = '\0';
    return copy;
}

// ===========================================================================
// Writer
// ===========================================================================

namespace {

// Both members are references, so the scene and the sink must outlive the writer. The scene is
// kept for its f1 flag and for the item array that nodes index.
struct Writer {
    const SceneView& scene;
    ByteSink& sink;
};

// Takes an explicit length, for number text that put_unsigned leaves without a NUL.
void put_bytes(Writer& w, const char* bytes, size_t n) { sink_write(w.sink, bytes, n); }

void put(Writer& w, const char* text) { sink_put(w.sink, text); }

void put_number(Writer& w, double value) {
    // As large as format_number's own scratch text, so no number is cut here.
    char text[40];
    size_t n = format_number(value, text, sizeof text);
    put_bytes(w, text, n);
}

// The letter goes out unescaped, so it must be a printable ASCII character other than a quote or
// backslash.
void put_letter(Writer& w, uint8_t letter) {
    char text[4] = {'"', static_cast<char>(letter), '"', '\0'};
    put(w, text);
}

void put_numbers(Writer& w, const double* values, size_t count) {
    put(w, "[");
    for (size_t i = 0; i < count; ++i) {
        if (i) put(w, ",");
        put_number(w, values[i]);
    }
    put(w, "]");
}

void put_term(Writer& w, const FieldTerm& term) {
    put(w, "{\"kind\":\"");
    put(w, term.kind < TERM_KIND_COUNT ? term_kind_names[term.kind] : "");
    put(w, "\",\"params\":");
    // Clamped to 0..4, so a count outside that range cannot index past the fourth parameter.
    int32_t count = term.param_count < 0 ? 0 : term.param_count > 4 ? 4 : term.param_count;
    put_numbers(w, term.params, static_cast<size_t>(count));
    put(w, ",\"channel\":");
    if (term.has_channel) {
        char text[16];
        put_bytes(w, text, static_cast<size_t>(put_unsigned(text, term.channel)));
    } else {
        put(w, "null");
    }
    put(w, "}");
}

void put_paint(Writer& w, const ItemPaint& paint) {
    put(w, "{\"op\":\"");
    // Only the low bit picks the name; kind and space codes beyond their tables fall back to entry
    // 0.
    put(w, paint_op_names[paint.op & 1]);
    put(w, "\",\"kind\":\"");
    put(w, paint_kind_names[paint.kind < 3 ? paint.kind : 0]);
    put(w, "\",\"space\":\"");
    put(w, paint_space_names[paint.space < 4 ? paint.space : 0]);
    put(w, "\",\"stops\":[");
    for (size_t i = 0; i < paint.stop_count; ++i) {
        if (i) put(w, ",");
        const PaintStop& s = paint.stops[i];
        // The position comes last, after the four colour channels.
        const double values[5] = {s.r, s.g, s.b, s.a, s.position};
        put_numbers(w, values, 5);
    }
    put(w, "],\"field\":");
    // This branch closes the paint object itself, hence the brace after null.
    if (!paint.has_field) {
        put(w, "null}");
        return;
    }
    put(w, "{\"base\":");
    // A field that is not present still gets its object, with a null base and its random terms.
    if (paint.field.present) put_term(w, paint.field.base);
    else put(w, "null");
    put(w, ",\"random\":[");
    for (size_t i = 0; i < paint.field.random_count; ++i) {
        if (i) put(w, ",");
        put_term(w, paint.field.random[i]);
    }
    put(w, "]}}");
}

// Writes the segments first, then all points as one "D" entry, then "Z" if closed. Points 0, 0, 8,
// 8 of a closed subpath without segments give [["D",0,0,8,8],["Z"]].
void put_subpath(Writer& w, const Subpath& sub) {
    put(w, "[");
    bool first = true;
    // Any of the three parts may be missing, so the comma depends on whether something was written
    // before, not on an index.
    auto separate = [&] {
        if (!first) put(w, ",");
        first = false;
    };
    for (size_t i = 0; i < sub.segment_count; ++i) {
        const Segment& seg = sub.segments[i];
        separate();
        put(w, "[");
        put_letter(w, seg.kind);
        int32_t count = seg.count < 0 ? 0 : seg.count > 6 ? 6 : seg.count;
        for (int32_t v = 0; v < count; ++v) {
            put(w, ",");
            put_number(w, seg.values[v]);
        }
        put(w, "]");
    }
    if (sub.has_points && sub.point_count > 0) {
        separate();
        put(w, "[\"D\"");
        for (size_t i = 0; i < sub.point_count; ++i) {
            put(w, ",");
            put_number(w, sub.points[i]);
        }
        put(w, "]");
    }
    // The closed flag counts only for subpaths with has_points set; segments alone never gain a
    // "Z" here.
    if (sub.has_points && sub.closed) {
        separate();
        put(w, "[\"Z\"]");
    }
    put(w, "]");
}

void put_item(Writer& w, const SceneItem& item) {
    put(w, "{\"kind\":\"item\",\"subpaths\":[");
    for (size_t i = 0; i < item.subpath_count; ++i) {
        if (i) put(w, ",");
        put_subpath(w, item.subpaths[i]);
    }
    put(w, "],\"fill\":");
    if (item.fill_on) put_paint(w, item.fill);
    else put(w, "null");
    put(w, ",\"stroke\":");
    // Only the value 1 writes a stroke; any other value gives null, whereas any nonzero fill_on
    // writes the fill.
    if (item.stroke_on == 1) {
        put(w, "{\"width\":");
        put_number(w, item.stroke_width);
        put(w, ",\"paint\":");
        put_paint(w, item.stroke);
        put(w, ",\"cap\":");
        put_letter(w, item.cap);
        put(w, ",\"join\":");
        put_letter(w, item.join);
        // The miter limit and profile are fixed text, not read from the item.
        put(w, ",\"miter\":4,\"profile\":null}");
    } else {
        put(w, "null");
    }
    put(w, ",\"rule\":");
    put_letter(w, item.rule);
    put(w, ",\"xform\":");
    put_numbers(w, item.xform, 6);
    put(w, ",\"paint_bounds\":");
    put_numbers(w, item.paint_bounds, 4);
    put(w, "}");
}

void put_blur(Writer& w, uint8_t has_blur, double sigma) {
    if (has_blur) {
        put(w, "{\"sigma\":");
        put_number(w, sigma);
        put(w, "}");
    } else {
        put(w, "null");
    }
}

void put_shadow(Writer& w, const Shadow& s) {
    put(w, "{");
    // Only inner shadows carry a kind key.
    if (s.inner) put(w, "\"kind\":\"inner\",");
    put(w, "\"dx\":");
    put_number(w, s.dx);
    put(w, ",\"dy\":");
    put_number(w, s.dy);
    put(w, ",\"blur\":");
    put_blur(w, s.has_blur, s.sigma);
    put(w, ",\"color\":");
    put_numbers(w, s.color, 4);
    put(w, "}");
}

// Declared early because groups and node lists call each other; the recursion goes as deep as
// groups, clips and masks nest.
void put_node_list(Writer& w, const NodeList& list);

// The flag decides, not the count: a present but empty list is written as [], an absent one as
// null.
void put_optional_list(Writer& w, uint8_t present, const NodeList& list) {
    if (present) put_node_list(w, list);
    else put(w, "null");
}

// In an f1 scene the clip, mask and alpha go inside an "effect" object along with blur and shadow;
// otherwise they sit directly in the group, and blur and shadows are not written.
void put_group(Writer& w, const SceneNode& g) {
    put(w, "{\"kind\":\"group\",\"children\":");
    put_node_list(w, g.children);
    if (w.scene.f1) {
        put(w, ",\"effect\":{\"kind\":\"isolate\",\"blur\":");
        put_blur(w, g.has_blur, g.blur);
        put(w, ",\"shadow\":");
        uint64_t count = g.shadow_count > kMaxShadows ? kMaxShadows : g.shadow_count;
        // The shape depends on the count: null for none, a bare object for one, an array for two
        // or more.
        if (count == 0) {
            put(w, "null");
        } else if (count == 1) {
            put_shadow(w, g.shadows[0]);
        } else {
            put(w, "[");
            for (uint64_t i = 0; i < count; ++i) {
                if (i) put(w, ",");
                put_shadow(w, g.shadows[i]);
            }
            put(w, "]");
        }
        put(w, ",");
    } else {
        put(w, ",");
    }
    put(w, "\"clip\":");
    put_optional_list(w, g.has_clip, g.clip);
    put(w, ",\"mask\":");
    put_optional_list(w, g.has_mask, g.mask);
    put(w, ",\"alpha\":");
    put_number(w, g.alpha);
    // The extra brace closes the effect object opened for f1 scenes.
    put(w, w.scene.f1 ? "}}" : "}");
}

void put_node_list(Writer& w, const NodeList& list) {
    put(w, "[");
    for (size_t i = 0; i < list.count; ++i) {
        if (i) put(w, ",");
        // A node that is not a group refers to its item by index into the scene's item array, so
        // that index must be within it.
        const SceneNode& node = *list.items[i];
        if (node.kind == NODE_GROUP) put_group(w, node);
        else put_item(w, w.scene.items[node.item]);
    }
    put(w, "]");
}

} // namespace

// Writes a tree scene through its roots and a flat one as its items in array order. Writing does
// not stop when the sink fails; the failure is read once at the end, so on false the sink's
// content must not be taken as a whole description.
bool describe_scene(const SceneView& scene, ByteSink& sink) {
    Writer w{scene, sink};
    put(w, "{\"canvas\":[64,64],\"nodes\":");
    if (scene.tree) {
        static const NodeList empty{};
        // A tree without roots is written as an empty list.
        put_node_list(w, scene.roots != nullptr ? *scene.roots : empty);
    } else {
        put(w, "[");
        for (size_t i = 0; i < scene.item_count; ++i) {
            if (i) put(w, ",");
            put_item(w, scene.items[i]);
        }
        put(w, "]");
    }
    put(w, "}");
    return !sink.failed;
}

} // namespace zek

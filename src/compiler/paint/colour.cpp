// Colours: hex spellings, the erase mark, palette and theme letters, alpha
// factors and stop pins.
#include "compiler/paint/paint.h"

namespace zek {

namespace {

// The palette as 0xRRGGBB, indexed by letter - 'a'.  ORDER: 'a'..'z'.
constexpr uint32_t kPalette[] = {
    0x00A9DC, 0x268ED6, 0x42C7E7, 0x8F5B34, 0xFFF1DA, 0xF1D7C4, 0x37B992, // a..g
    0x96C4E0, 0x253141, 0x080B0B, 0x111111, 0x65C5EB, 0x09657D, 0x342056, // h..n
    0xE17D54, 0xF2A8AA, 0xC7297F, 0xED5262, 0xD1C2A7, 0xFFE9BE, 0x71398F, // o..u
    0x9B78EB, 0xFFFFFF, 0x9DBE4D, 0xFFD85A, 0x8B9098,                     // v..z
};
static_assert(sizeof(kPalette) / sizeof(kPalette[0]) == 26, "one colour per lowercase letter");

// A colour component is its byte over 255, one division, so that the same
// byte gives the same double from every spelling.
double component(uint32_t byte) { return static_cast<double>(byte) / 255.0; }

uint32_t hex_value(Unit u) {
    if (is_decimal_digit(u)) return static_cast<uint32_t>(u - '0');
    if (u >= 'a' && u <= 'f') return static_cast<uint32_t>(u - 'a' + 10);
    return static_cast<uint32_t>(u - 'A' + 10);
}

// Colour faults are marked at the start of the colour that caused them.
[[noreturn]] void fail_colour(TokenCursor* c, size_t at, const char* section, int32_t diag_class,
                              const char* message) {
    c->pos = at;
    fail_at(c, section, diag_class, LAYER_STYLE, "%s", message);
}

// hex-colour := '#' hex-digit{3,4,6,8}
void read_hex_colour(TokenCursor* c, ColourStop* stop) {
    size_t start = c->pos++;
    size_t run = c->pos;
    while (is_hex_digit(peek(c))) ++c->pos;
    size_t n = c->pos - run;
    if (n == 12 || n == 16)
        fail_colour(c, start, "18.2", CLASS_RESERVED,
                    "spelling reserved for a later revision: a 12- or 16-digit hex colour (18.2)");
    if (n != 3 && n != 4 && n != 6 && n != 8)
        fail_colour(c, start, "5.2", CLASS_MALFORMED, "a hex colour has 3, 4, 6 or 8 hex digits");
    // A short spelling doubles each digit: 0xA becomes 0xAA, that is 17 * 0xA.
    bool short_form = n <= 4;
    uint32_t bytes[4] = {0, 0, 0, 255};
    for (size_t k = 0; k < (short_form ? n : n / 2); ++k) {
        const Unit* digits = c->text + run + (short_form ? k : 2 * k);
        bytes[k] = short_form ? 17 * hex_value(digits[0])
                              : 16 * hex_value(digits[0]) + hex_value(digits[1]);
    }
    stop->r = component(bytes[0]);
    stop->g = component(bytes[1]);
    stop->b = component(bytes[2]);
    stop->a = component(bytes[3]);
    stop->alpha = stop->a;
}

// theme-colour := 'A'..'Z'
void read_theme_colour(TokenCursor* c, ColourStop* stop) {
    Unit letter = peek(c);
    size_t slot = static_cast<size_t>(letter - 'A');
    if (!c->context->theme_supplied[slot])
        fail_at(c, "5.3", CLASS_MALFORMED, LAYER_STYLE,
                "theme colour %c is not supplied by the container", static_cast<char>(letter));
    ++c->pos;
    const double* rgba = c->context->theme[slot];
    stop->r = rgba[0];
    stop->g = rgba[1];
    stop->b = rgba[2];
    stop->a = rgba[3];
    stop->alpha = stop->a;
}

} // namespace

ColourStop palette_stop(Unit letter) {
    uint32_t rgb = kPalette[letter - 'a'];
    ColourStop stop{};
    stop.r = component(rgb >> 16);
    stop.g = component((rgb >> 8) & 0xFF);
    stop.b = component(rgb & 0xFF);
    stop.a = 1;
    stop.alpha = 1;
    return stop;
}

// colour := ( hex-colour | '-' | palette-letter | theme-colour ) [ '%' factor ] [ '@' position ]
ColourStop read_colour_stop(TokenCursor* c, RandomStream* stream, bool positions_allowed) {
    ColourStop stop{};
    Unit u = peek(c);
    if (u == '#') {
        read_hex_colour(c, &stop);
    } else if (u == '-') {
        ++c->pos;
        stop.erase = 1;
        stop.alpha = 1;
    } else if (is_lower(u)) {
        ++c->pos;
        stop = palette_stop(u);
    } else if (is_upper(u)) {
        read_theme_colour(c, &stop);
    } else if (u == 0) {
        fail_colour(c, c->pos, "5.2", CLASS_MALFORMED, "a paint ends where a stop is expected");
    } else if (is_decimal_digit(u)) {
        fail_colour(c, c->pos, "18.2", CLASS_RESERVED,
                    "spelling reserved for a later revision: a paint index in stop position "
                    "(18.2)");
    } else {
        fail_colour(c, c->pos, "5.2", CLASS_MALFORMED, "unknown character in stop position");
    }
    if (peek(c) == '%') {
        ++c->pos;
        double factor = read_typed(c, stream, kUnitInterval, "alpha factor");
        stop.alpha = stop.alpha * factor;
        // An erase stop has no colour; its alpha is only the erase strength.
        if (!stop.erase) stop.a = stop.alpha;
    }
    if (positions_allowed && peek(c) == '@') {
        ++c->pos;
        stop.pinned = 1;
        stop.position = read_typed(c, stream, kUnitInterval, "stop position");
    }
    return stop;
}

// shadow-colour := colour without '-' and without a position
void read_shadow_colour(TokenCursor* c, RandomStream* stream, double rgba[4]) {
    if (peek(c) == 0 || peek(c) == '-')
        fail_at(c, "7.6", CLASS_MALFORMED, LAYER_STRUCTURE, "%s",
                "a shadow requires a non-erase color");
    ColourStop stop = read_colour_stop(c, stream, false);
    rgba[0] = stop.r;
    rgba[1] = stop.g;
    rgba[2] = stop.b;
    rgba[3] = stop.a;
}

} // namespace zek

// Test helpers for paint syntax: readable summaries of colours, paints and
// failures, so that each case of a table is one line.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "compiler/paint/paint.h"

namespace zek::test {

// 0 and 1 as themselves, an exact byte fraction as "N/255", else %.17g.
inline std::string paint_number(double v) {
    if (v == 0 || v == 1) return v == 0 ? "0" : "1";
    char text[40];
    double n = std::round(v * 255);
    if (n > 0 && n < 255 && n / 255.0 == v) std::snprintf(text, sizeof text, "%d/255", int(n));
    else std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

inline std::string plain_number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// "#RRGGBB" when every component is an exact byte fraction.
inline std::string rgb_text(double r, double g, double b) {
    const double components[3] = {r, g, b};
    std::string hex = "#";
    for (double v : components) {
        double n = std::round(v * 255);
        if (n < 0 || n > 255 || n / 255.0 != v)
            return "rgb(" + paint_number(r) + "," + paint_number(g) + "," + paint_number(b) + ")";
        char text[4];
        std::snprintf(text, sizeof text, "%02X", int(n));
        hex += text;
    }
    return hex;
}

// A stop as its palette letter when it is one, else its hex; "%alpha" when
// the alpha is not 1; "-" for an erase stop (all of whose colour is 0).
inline std::string stop_text(const PaintStop& s) {
    std::string colour = rgb_text(s.r, s.g, s.b);
    for (Unit letter = 'a'; letter <= 'z'; ++letter) {
        ColourStop p = palette_stop(letter);
        if (p.r == s.r && p.g == s.g && p.b == s.b) colour = std::string(1, char(letter));
    }
    return colour + (s.a == 1 ? "" : "%" + paint_number(s.a));
}

// "ramp r@0 g@0.25 b@1", with " out" for erase paints and " &l", " &o" or
// " &none" for a space other than sRGB.
inline std::string stops_text(uint8_t op, uint8_t kind, uint8_t space, const PaintStop* stops,
                              size_t count) {
    static const char* const kinds[] = {"solid", "ramp", "set"};
    static const char* const spaces[] = {" &none", "", " &l", " &o"};
    std::string s = std::string(kinds[kind]) + (op == PAINT_OUT ? " out" : "") + spaces[space];
    for (size_t k = 0; k < count; ++k) {
        const PaintStop& stop = stops[k];
        std::string colour = op == PAINT_OUT ? "-%" + paint_number(stop.a) : stop_text(stop);
        if (op == PAINT_OUT && (stop.r != 0 || stop.g != 0 || stop.b != 0)) colour += "!rgb";
        s += " " + colour + "@" + plain_number(stop.position);
    }
    return s;
}

// As stops_text, then " |field" when a field drives the paint.
inline std::string paint_text(const Paint* p) {
    return stops_text(p->op, p->kind, p->space, p->stops, p->stop_count) +
           (p->field != nullptr ? " |field" : "");
}

// "error: message [section,class,layer,category]", then " @k" for the mark
// inside the token.
inline std::string failure_text(const Diagnostic& d) {
    std::string s = std::string("error: ") + d.message + " [" + d.section + "," +
                    std::to_string(d.diag_class) + "," + std::to_string(d.layer) + "," +
                    d.category + "]";
    if (d.inner_mark) s += " @" + std::to_string(d.inner_start);
    return s;
}

// The summary `read` returns, or the failure it raised, which must carry
// the token's span.
template <typename Read>
std::string outcome(const CompileContext* c, int32_t span_start, int32_t span_end, Read read) {
    try {
        return read();
    } catch (const CompileUnwind&) {
        EXPECT_EQ(c->diag.span_start, span_start);
        EXPECT_EQ(c->diag.span_end, span_end);
        return failure_text(c->diag);
    }
}

// The units a cursor has not read, after " rest ".
inline std::string rest_text(const TokenCursor& c) {
    std::string s;
    for (size_t i = c.pos; i < c.length; ++i) s += char(c.text[i]);
    return s.empty() ? "" : " rest " + s;
}

} // namespace zek::test

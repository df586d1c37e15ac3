// Test helpers: read a geometry token into a result list and print what came
// out (segments with the shortest round-trip numbers, or the diagnostic).
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/geometry/geometry.h"
#include "testing/compile.h"
#include "testing/sentinels.h"

namespace zek::test {

// The span every test token is read with; cursor errors must carry it.
inline constexpr int32_t kTokenStart = 5;
inline constexpr int32_t kTokenEnd = 17;

// The shortest decimal that reads back as v, without an exponent where one
// is not needed; -0 keeps its sign.
inline std::string number(double v) {
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    std::string with_exponent;
    char text[40];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, v);
        if (std::strtod(text, nullptr) != v) continue;
        if (std::strchr(text, 'e') == nullptr) return text;
        if (with_exponent.empty()) with_exponent = text;
    }
    return with_exponent;
}

inline std::string subpath_text(const Subpath& s) {
    std::string out;
    for (size_t i = 0; i < s.segment_count; ++i) {
        const Segment& seg = s.segments[i];
        if (!out.empty()) out += ' ';
        out += static_cast<char>(seg.kind);
        for (int32_t k = 0; k < seg.count; ++k) out += ' ' + number(seg.values[k]);
    }
    if (s.has_points) {
        out += " D";
        for (size_t i = 0; i < s.point_count; ++i) out += ' ' + number(s.points[i]);
    }
    return out;
}

// Subpaths joined by " / ".
inline std::string geometry_text(const Geometry& g) {
    std::string out;
    for (size_t i = 0; i < g.subpath_count; ++i) {
        if (i > 0) out += " / ";
        out += subpath_text(g.subpaths[i]);
    }
    return out;
}

inline std::string bounds_text(const Geometry& g) {
    return number(g.bounds[0]) + " " + number(g.bounds[1]) + " " + number(g.bounds[2]) + " " +
           number(g.bounds[3]);
}

// "error: message [section,class,layer,category]", then " @k" for the
// in-token mark.
inline std::string diagnostic_text(const Diagnostic& d) {
    std::string out = std::string("error: ") + d.message + " [" + d.section + "," +
                      std::to_string(d.diag_class) + "," + std::to_string(d.layer) + "," +
                      d.category + "]";
    if (d.inner_mark) out += " @" + std::to_string(d.inner_start);
    return out;
}

struct ReadOptions {
    int32_t revision = 4503;
    ProfileFamily family = FAMILY_ART;
    uint32_t seed = 0;
};

// One token read into a result list inside its own context.
struct GeometryRun {
    ScratchContext scratch;
    RandomStream stream;
    GeometryList list{};
    std::string error; // empty on success

    explicit GeometryRun(const std::string& token, const ReadOptions& o = {})
        : scratch(o.family), stream(stream_start(o.seed)) {
        scratch.c->revision = o.revision;
        try {
            Text t = with_sentinels(scratch.c, token);
            read_geometry_token(scratch.c, t, &stream, kTokenStart, kTokenEnd, nullptr, nullptr,
                                &list);
        } catch (const CompileUnwind&) {
            const Diagnostic& d = scratch.c->diag;
            error = diagnostic_text(d);
            EXPECT_EQ(d.span_start, kTokenStart) << token;
            EXPECT_EQ(d.span_end, kTokenEnd) << token;
        }
    }

    // Geometries joined by " ; ", or the error.
    std::string text() const {
        if (!error.empty()) return error;
        std::string out;
        for (size_t i = 0; i < list.count; ++i) {
            if (i > 0) out += " ; ";
            out += geometry_text(list.items[i]);
        }
        return out;
    }
};

inline std::string read_text(const std::string& token, const ReadOptions& o = {}) {
    return GeometryRun(token, o).text();
}

struct TokenCase {
    std::string token;
    std::string expected;
};

inline void expect_table(const std::vector<TokenCase>& cases, const ReadOptions& o = {}) {
    for (const TokenCase& c : cases) EXPECT_EQ(read_text(c.token, o), c.expected) << c.token;
}

} // namespace zek::test

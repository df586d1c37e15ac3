// Geometry tokens: the frame of a token (prefix, op chain, displacement,
// bounds, geometry end), the primitive shapes, the paths and splines, and the
// canonical sampler that displaces a contour along its normals.
//
// Every op appends contours made of exact segments (arcs stay arcs, curves
// stay curves); only displacement turns a contour into a polyline.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler/fields/field_syntax.h"
#include "compiler/frame/frame.h"
#include "compiler/numbers/numbers.h"
#include "scene/scene.h"

namespace zek {

// ---------------------------------------------------------------------------
// Records handed to item emission
// ---------------------------------------------------------------------------

// One finished geometry of a token: the contours of its comma-chained ops.
struct Geometry {
    uint8_t op; // the token's first op letter
    Subpath* subpaths;
    size_t subpath_count;
    size_t subpath_capacity;
    FieldSyntax* displacement; // the field after '|', or null
    double bounds[4];          // min x, min y, max x, max y of the undisplaced outline
};

struct GeometryList {
    Geometry* items;
    size_t count;
    size_t capacity;
};

// Called once per finished geometry, in token order.  The record itself lives
// only for the call; its subpath arrays live in the arena and may be kept.
using EmitGeometry = void (*)(CompileContext* context, const Geometry* geometry, void* data);

// Reads a whole geometry token (its text starts at the prefix or op letter).
// With `emit` null the geometries are appended to `results`, which is cleared
// first.  Every error unwinds through compile_fail.
void read_geometry_token(CompileContext* context, Text token, RandomStream* stream,
                         int32_t span_start, int32_t span_end, EmitGeometry emit, void* data,
                         GeometryList* results);

// The displaced polyline of one subpath: a single M, then the other points in
// `points`, closed exactly when the input held a Z.  Charges the sampler
// budgets.
Subpath displace_subpath(CompileContext* context, const Subpath& subpath, const Field& field,
                         const double bounds[4]);

// ---------------------------------------------------------------------------
// Shared by the op readers (token.cpp)
// ---------------------------------------------------------------------------

// The slot group named when a # list runs past an op's reads.
inline constexpr char kShapeSlots[] = "its shape's slots";

struct Point {
    double x;
    double y;
};

inline bool same_point(Point a, Point b) { return a.x == b.x && a.y == b.y; }

// The op letters "CERGNSAPTBQK" and their path subset "PTBQK".
bool is_op_letter(Unit unit);
bool is_path_op_letter(Unit unit);

// Fails through the cursor (category "geometry", the in-token mark at the
// cursor) on the geometry layer.
[[noreturn]] void fail_geometry(TokenCursor* c, const char* section, int32_t diag_class,
                                const char* message);

Segment make_segment(uint8_t kind, int32_t count, double v0 = 0, double v1 = 0, double v2 = 0,
                     double v3 = 0, double v4 = 0, double v5 = 0);
void push_segment(CompileContext* context, Subpath* subpath, const Segment& segment);
// Appends Z and marks the contour closed.
void close_contour(CompileContext* context, Subpath* subpath);
void push_subpath(CompileContext* context, Geometry* geometry, const Subpath& subpath);

// Exact extremes of every segment of every subpath; all 0 without subpaths.
void geometry_bounds(const Geometry& geometry, double bounds[4]);

// ---------------------------------------------------------------------------
// Op readers: each reads its op's data from the cursor (just after the op
// letter) and appends its contours to the geometry.
// ---------------------------------------------------------------------------

// primitives.cpp: C E R G N S A.
void read_primitive(Unit op, TokenCursor* c, RandomStream* stream, Geometry* geometry);

// paths.cpp: P T B Q.
void read_path(Unit op, TokenCursor* c, RandomStream* stream, Geometry* geometry);

// True when a coordinate can start at the cursor: a pending # list entry, a
// digit character, '#', '.', '=', '?' or an expression sentinel.
bool element_starts(const TokenCursor* c);

// A coordinate pair: two measurements in an absolute token; in a delta token
// two deltas from `base`, after which the pair becomes the base.
Point read_pair(TokenCursor* c, RandomStream* stream, Point* base);

// The first point of a path op: absolute even in a delta token, where it
// becomes the base.
Point read_first_point(TokenCursor* c, RandomStream* stream, Point* base);

// spline.cpp: K.
void read_spline(TokenCursor* c, RandomStream* stream, Geometry* geometry);

} // namespace zek

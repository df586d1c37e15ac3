// The prepared scene: the compiler's only product and the rasteriser's only
// input.  Plain data in the compile arena; every number is resolved, every
// random draw made, every transform a finished 2x3 matrix.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zek {

// ---------------------------------------------------------------------------
// Contours
// ---------------------------------------------------------------------------
// One drawing command.  Values by kind:
//   M, L  x, y                       Q  control x, y, end x, y
//   C     c1 x, y, c2 x, y, end x, y A  centre x, y, radii x, y, start, sweep (turns)
//   Z     none
struct Segment {
    uint8_t kind;      // 'M', 'L', 'Q', 'C', 'A' or 'Z'
    double values[6];
    double reserved;   // always 0
    int32_t count;     // meaningful values
};

struct Subpath {
    Segment* segments;
    size_t segment_count;
    size_t segment_capacity;
    double* points;    // x, y pairs of a displaced contour, after its single M
    size_t point_count; // number of values (twice the number of points)
    size_t point_capacity;
    uint8_t has_points;
    uint8_t closed;
};

// ---------------------------------------------------------------------------
// Paints and fields
// ---------------------------------------------------------------------------
enum PaintOp : uint8_t { PAINT_OVER = 0, PAINT_OUT = 1 };
enum PaintKind : uint8_t { PAINT_SOLID = 0, PAINT_RAMP = 1, PAINT_SET = 2 };
enum PaintSpace : uint8_t { SPACE_NONE = 0, SPACE_SRGB = 1, SPACE_LINEAR = 2, SPACE_OKLAB = 3 };

// Kind words of the scene description, indexed by the enums above.
extern const char* const paint_op_names[2];
extern const char* const paint_kind_names[3];
extern const char* const paint_space_names[4]; // SPACE_NONE prints as "srgb-pre"

enum TermKind : uint8_t {
    TERM_CONST = 0,
    TERM_LINEAR,
    TERM_RADIAL,
    TERM_CONIC,
    TERM_DIR,
    TERM_BBOX,
    TERM_UNIFORM,
    TERM_NOISE,
    TERM_FBM,
    TERM_GRAIN,
    TERM_KIND_COUNT
};
extern const char* const term_kind_names[TERM_KIND_COUNT];

struct FieldTerm {
    uint8_t kind; // TermKind
    double params[4];
    int32_t param_count;
    uint8_t has_channel;
    uint32_t channel;
};

struct Field {
    uint8_t present; // 1 when `base` is in use
    FieldTerm base;
    FieldTerm* random;
    size_t random_count;
    size_t random_capacity;
};

struct PaintStop {
    double r, g, b, a; // straight, sRGB-encoded, 0..1
    double position;
};

struct ItemPaint {
    uint8_t op;    // PaintOp
    uint8_t kind;  // PaintKind
    uint8_t space; // PaintSpace
    PaintStop* stops;
    size_t stop_count;
    size_t stop_capacity;
    uint8_t has_field;
    Field field;
};

// ---------------------------------------------------------------------------
// Items and the node tree
// ---------------------------------------------------------------------------
struct SceneItem {
    Subpath* subpaths;
    size_t subpath_count;
    size_t subpath_capacity;
    uint8_t fill_on;
    ItemPaint fill;
    uint8_t stroke_on;
    double stroke_width; // full width, canvas units
    ItemPaint stroke;
    uint8_t cap;  // 'b', 's' or 'r'
    uint8_t join; // 'r', 'm' or 'v'
    uint8_t rule; // 'e' or 'n'
    double xform[6];        // a, b, c, d, e, f: x' = a x + c y + e, y' = b x + d y + f
    double paint_bounds[4]; // x0, y0, x1, y1 of the undisplaced outline, item space
};

struct Shadow {
    uint8_t inner;
    uint8_t has_blur;
    double sigma;
    double dx;
    double dy;
    double color[4]; // straight r, g, b, a
};

// Lists nest at depths 0..16: the compiler opens no deeper group, and every
// walk over the tree (planning, drawing, describing) stops there.
inline constexpr int kMaxGroupDepth = 16;
// A group casts at most this many shadows.
inline constexpr int kMaxShadows = 4;

struct SceneNode;

struct NodeList {
    SceneNode** items;
    size_t count;
    size_t capacity;
};

enum NodeKind : uint8_t { NODE_ITEM = 0, NODE_GROUP = 1 };

// A node of kind NODE_GROUP is a SceneGroup.
struct SceneNode {
    uint8_t kind;
    uint8_t has_clip;
    uint8_t has_mask;
    uint8_t has_blur;
    double blur;
    uint64_t shadow_count;
    Shadow* shadows; // shadow_count of them; kept apart, since most nodes have none
    uint64_t item;
    NodeList children;
    NodeList clip;
    NodeList mask;
    double alpha;
};

} // namespace zek

namespace zek {

// What the rasteriser reads of a compiled scene.
struct SceneView {
    const SceneItem* items;
    size_t item_count;
    const NodeList* roots;
    uint8_t tree;
    uint8_t f1;
};

} // namespace zek

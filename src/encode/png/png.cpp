// PNG writer: adaptive per-row filtering and the chunk layout (signature,
// IHDR, one IDAT, IEND) of ISO/IEC 15948 for 8-bit RGBA.
#include "encode/png/png.h"

#include "support/memory.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#if ZEK_PNG_SSE2
#include <emmintrin.h>
#endif

namespace zek {

namespace {

constexpr size_t kBytesPerPixel = 4; // RGBA8; also the filters' left distance
constexpr size_t kMaxRowBytes = kMaxPngSide * kBytesPerPixel;
constexpr int kFilterTypes = 5;      // None, Sub, Up, Average, Paeth

// The row above the first row: the filters read it as zeros.
constexpr uint8_t kZeroRow[kMaxRowBytes] = {};

// ---------------------------------------------------------------------------
// Filters, scalar
// ---------------------------------------------------------------------------

inline uint8_t paeth_predictor(int a, int b, int c) {
    int pa = b - c < 0 ? c - b : b - c; // |p - a| with p = a + b - c
    int pb = a - c < 0 ? c - a : a - c; // |p - b|
    int pc = a + b - 2 * c < 0 ? 2 * c - a - b : a + b - 2 * c;
    if (pa <= pb && pa <= pc) return uint8_t(a);
    return uint8_t(pb <= pc ? b : c);
}

// Filtered byte of type `type` for x with left a, up b and up-left c.
inline uint8_t filter_byte(int type, uint8_t x, uint8_t a, uint8_t b, uint8_t c) {
    switch (type) {
    case 1: return uint8_t(x - a);
    case 2: return uint8_t(x - b);
    case 3: return uint8_t(x - ((a + b) >> 1));
    case 4: return uint8_t(x - paeth_predictor(a, b, c));
    default: return x;
    }
}

// Magnitude of a filtered byte read as signed: min(v, 256 - v).
inline uint32_t byte_cost(uint8_t v) { return v < 128 ? v : 256u - v; }

// Adds the cost of bytes [from, n) under each filter to `scores`.
void score_span(const uint8_t* row, const uint8_t* prev, size_t from, size_t n, uint32_t* scores) {
    for (size_t j = from; j < n; ++j) {
        uint8_t a = j >= kBytesPerPixel ? row[j - kBytesPerPixel] : 0;
        uint8_t c = j >= kBytesPerPixel ? prev[j - kBytesPerPixel] : 0;
        for (int t = 0; t < kFilterTypes; ++t)
            scores[t] += byte_cost(filter_byte(t, row[j], a, prev[j], c));
    }
}

void filter_span(int type, const uint8_t* row, const uint8_t* prev, size_t from, size_t n,
                 uint8_t* out) {
    for (size_t j = from; j < n; ++j) {
        uint8_t a = j >= kBytesPerPixel ? row[j - kBytesPerPixel] : 0;
        uint8_t c = j >= kBytesPerPixel ? prev[j - kBytesPerPixel] : 0;
        out[j] = filter_byte(type, row[j], a, prev[j], c);
    }
}

// ---------------------------------------------------------------------------
// Filters, SSE2: sixteen bytes (four pixels) per step, same bytes as above
// ---------------------------------------------------------------------------

#if ZEK_PNG_SSE2

struct Neighbours {
    __m128i x, a, b, c; // byte, left, up, up-left
};

// Bytes [j, j + 16) and their neighbours; the first step shifts zeros in as
// the left neighbours of the first pixel.
inline Neighbours load_neighbours(const uint8_t* row, const uint8_t* prev, size_t j) {
    Neighbours v;
    v.x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j));
    v.b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + j));
    if (j == 0) {
        v.a = _mm_slli_si128(v.x, kBytesPerPixel);
        v.c = _mm_slli_si128(v.b, kBytesPerPixel);
    } else {
        v.a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j - kBytesPerPixel));
        v.c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + j - kBytesPerPixel));
    }
    return v;
}

// |u - v| of unsigned bytes.
inline __m128i abs_diff_epu8(__m128i u, __m128i v) {
    return _mm_or_si128(_mm_subs_epu8(u, v), _mm_subs_epu8(v, u));
}

// Picks u where mask lanes are set, v elsewhere.
inline __m128i select(__m128i mask, __m128i u, __m128i v) {
    return _mm_or_si128(_mm_and_si128(mask, u), _mm_andnot_si128(mask, v));
}

// Paeth in byte lanes.  With p = a + b - c: pa = |b - c|, pb = |a - c| and
// pc = |(b - c) + (a - c)|, which is pa + pb when both differences have the
// same sign and |pa - pb| otherwise.  pa + pb may saturate at 255, but then
// it exceeds both pa and pb anyway, so every comparison keeps its outcome.
inline __m128i paeth_filter(const Neighbours& v) {
    __m128i zero = _mm_setzero_si128();
    __m128i pa = abs_diff_epu8(v.b, v.c);
    __m128i pb = abs_diff_epu8(v.a, v.c);
    __m128i b_below_c = _mm_cmpeq_epi8(_mm_subs_epu8(v.b, v.c), zero); // b <= c
    __m128i a_below_c = _mm_cmpeq_epi8(_mm_subs_epu8(v.a, v.c), zero); // a <= c
    // Where b == c (pa = 0) or a == c (pb = 0) either formula gives the same.
    __m128i mixed = _mm_xor_si128(b_below_c, a_below_c);
    __m128i pc = select(mixed, abs_diff_epu8(pa, pb), _mm_adds_epu8(pa, pb));
    // a when pa <= pb and pa <= pc, else b when pb <= pc, else c.
    __m128i a_wins =
        _mm_cmpeq_epi8(_mm_or_si128(_mm_subs_epu8(pa, pb), _mm_subs_epu8(pa, pc)), zero);
    __m128i b_beats_c = _mm_cmpeq_epi8(_mm_subs_epu8(pb, pc), zero);
    __m128i predictor = select(a_wins, v.a, select(b_beats_c, v.b, v.c));
    return _mm_sub_epi8(v.x, predictor);
}

// x - floor((a + b) / 2); pavgb rounds up, so take back the odd bit.
inline __m128i average_filter(const Neighbours& v) {
    __m128i avg = _mm_avg_epu8(v.a, v.b);
    avg = _mm_sub_epi8(avg, _mm_and_si128(_mm_xor_si128(v.a, v.b), _mm_set1_epi8(1)));
    return _mm_sub_epi8(v.x, avg);
}

inline __m128i filter_vector(int type, const Neighbours& v) {
    switch (type) {
    case 1: return _mm_sub_epi8(v.x, v.a);
    case 2: return _mm_sub_epi8(v.x, v.b);
    case 3: return average_filter(v);
    case 4: return paeth_filter(v);
    default: return v.x;
    }
}

// Sum of min(v, 256 - v) over the sixteen bytes, in both 64-bit halves.
inline __m128i cost_vector(__m128i f) {
    __m128i zero = _mm_setzero_si128();
    return _mm_sad_epu8(_mm_min_epu8(f, _mm_sub_epi8(zero, f)), zero);
}

// Scores every filter over the whole sixteen-byte steps; returns where the
// scalar tail starts.
size_t score_vector(const uint8_t* row, const uint8_t* prev, size_t n, uint32_t* scores) {
    __m128i sum[kFilterTypes];
    for (auto& s : sum) s = _mm_setzero_si128();
    size_t j = 0;
    for (; j + 16 <= n; j += 16) {
        Neighbours v = load_neighbours(row, prev, j);
        sum[0] = _mm_add_epi32(sum[0], cost_vector(v.x));
        sum[1] = _mm_add_epi32(sum[1], cost_vector(_mm_sub_epi8(v.x, v.a)));
        sum[2] = _mm_add_epi32(sum[2], cost_vector(_mm_sub_epi8(v.x, v.b)));
        sum[3] = _mm_add_epi32(sum[3], cost_vector(average_filter(v)));
        sum[4] = _mm_add_epi32(sum[4], cost_vector(paeth_filter(v)));
    }
    for (int t = 0; t < kFilterTypes; ++t)
        scores[t] += uint32_t(_mm_cvtsi128_si32(sum[t])) +
                     uint32_t(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sum[t], sum[t])));
    return j;
}

size_t filter_vector_span(int type, const uint8_t* row, const uint8_t* prev, size_t n,
                          uint8_t* out) {
    size_t j = 0;
    for (; j + 16 <= n; j += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                         filter_vector(type, load_neighbours(row, prev, j)));
    return j;
}

#else

size_t score_vector(const uint8_t*, const uint8_t*, size_t, uint32_t*) { return 0; }
size_t filter_vector_span(int, const uint8_t*, const uint8_t*, size_t, uint8_t*) { return 0; }

#endif

} // namespace

uint8_t filter_row(const uint8_t* row, const uint8_t* prev, size_t row_bytes, uint8_t* out) {
    assert(row_bytes <= kMaxRowBytes);
    bool first_row = prev == nullptr;
    if (first_row) prev = kZeroRow;
    uint32_t scores[kFilterTypes] = {};
    size_t done = score_vector(row, prev, row_bytes, scores);
    score_span(row, prev, done, row_bytes, scores);

    int type = 0;
    for (int t = 1; t < kFilterTypes; ++t) {
        if (t == 2 && first_row) continue; // Up has nothing to work from
        if (scores[t] < scores[type]) type = t; // ties keep the lower type
    }
    apply_row_filter(type, row, first_row ? nullptr : prev, row_bytes, out);
    return uint8_t(type);
}

void apply_row_filter(int type, const uint8_t* row, const uint8_t* prev, size_t row_bytes,
                      uint8_t* out) {
    assert(row_bytes <= kMaxRowBytes && type >= 0 && type < kFilterTypes);
    if (prev == nullptr) prev = kZeroRow;
    size_t done = filter_vector_span(type, row, prev, row_bytes, out);
    filter_span(type, row, prev, done, row_bytes, out);
}

// ---------------------------------------------------------------------------
// Chunk layout
// ---------------------------------------------------------------------------

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

void put_u32be(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Writes a chunk whose data is already complete.
void write_chunk(ByteSink& sink, const char type[4], const uint8_t* data, uint32_t n) {
    sink_write_u32be(sink, n);
    size_t start = sink.length;
    sink_write(sink, type, 4);
    sink_write(sink, data, n);
    if (sink.failed) return;
    sink_write_u32be(sink, crc32(0, sink.data + start, 4 + size_t(n)));
}

// The IDAT chunk: length and CRC are filled in once the zlib stream is done.
EncodeResult write_idat(ByteSink& sink, const uint8_t* filtered, size_t size, int level, uint32_t adler) {
    size_t length_at = sink.length;
    sink_write(sink, "\0\0\0\0IDAT", 8);
    if (zlib_compress_into(sink, filtered, size, level, adler) != ENCODE_OK) return ENCODE_NO_MEMORY;
    // Even a stored stream of the largest image stays far below PNG's chunk
    // limit of 2^31 - 1 bytes.
    size_t data_length = sink.length - length_at - 8;
    assert(data_length <= 0x7FFFFFFF);
    put_u32be(sink.data + length_at, uint32_t(data_length));
    sink_write_u32be(sink, crc32(0, sink.data + length_at + 4, 4 + data_length));
    return sink.failed ? ENCODE_NO_MEMORY : ENCODE_OK;
}

// Filtered image: per row one type byte, then the filtered bytes.  Level 0
// stores the rows as they are (type 0), since nothing will be compressed.
// Returns the Adler-32 of the whole, summed row by row while each row is
// still in cache.
uint32_t filter_image(const uint8_t* pixels, uint32_t width, uint32_t height, int level,
                      uint8_t* filtered) {
    size_t row_bytes = size_t(width) * kBytesPerPixel;
    uint32_t adler = 1;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = pixels + y * row_bytes;
        uint8_t* out = filtered + y * (row_bytes + 1);
        if (level == 0) {
            out[0] = 0;
            std::memcpy(out + 1, row, row_bytes);
        } else {
            out[0] = filter_row(row, y == 0 ? nullptr : row - row_bytes, row_bytes, out + 1);
        }
        adler = adler32(adler, out, row_bytes + 1);
    }
    return adler;
}

} // namespace

EncodeResult encode_png(const uint8_t* pixels, uint32_t width, uint32_t height, int level,
               uint8_t** out_data, size_t* out_size) {
    if (out_data == nullptr || out_size == nullptr) return ENCODE_INVALID;
    *out_data = nullptr;
    *out_size = 0;
    if (pixels == nullptr || level < 0 || level > 9 || width == 0 || height == 0 ||
        width > kMaxPngSide || height > kMaxPngSide)
        return ENCODE_INVALID;

    static_assert(uint64_t(kMaxPngSide) * (1 + kMaxRowBytes) < SIZE_MAX,
                  "the filtered image size cannot overflow");
    size_t filtered_size = size_t(height) * (1 + size_t(width) * kBytesPerPixel);
    uint8_t* filtered = static_cast<uint8_t*>(mem_alloc(filtered_size));
    if (filtered == nullptr) return ENCODE_NO_MEMORY;
    uint32_t adler = filter_image(pixels, width, height, level, filtered);

    ByteSink sink;
    sink_write(sink, kSignature, sizeof kSignature);
    uint8_t ihdr[13];
    put_u32be(ihdr, width);
    put_u32be(ihdr + 4, height);
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 6;   // colour type: RGBA
    ihdr[10] = 0;  // compression: deflate
    ihdr[11] = 0;  // filter method: adaptive, five types
    ihdr[12] = 0;  // no interlace
    write_chunk(sink, "IHDR", ihdr, sizeof ihdr);
    EncodeResult result =
        sink.failed ? ENCODE_NO_MEMORY : write_idat(sink, filtered, filtered_size, level, adler);
    mem_free(filtered);
    if (result == ENCODE_OK) write_chunk(sink, "IEND", nullptr, 0);
    if (result != ENCODE_OK || sink.failed) {
        sink_release(sink);
        return ENCODE_NO_MEMORY;
    }
    *out_data = sink.data;
    *out_size = sink.length;
    return ENCODE_OK;
}

} // namespace zek

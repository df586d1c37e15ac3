// PNG output: per-row adaptive filtering, a zlib stream from the library's own
// LZ77 matcher and dynamic-Huffman block writer, and the PNG chunk layout.
//
// Everything here is deterministic: the same pixels and level give the same
// bytes on every machine, whichever code path (vector or scalar) runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/byte_sink.h"

// Vector paths: SSE2, which every x86-64 processor has, unless the build asks
// for the scalar code alone (ZEK_PNG_SCALAR, used by a test build to check
// that both give the same bytes).
#if defined(__SSE2__) && !defined(ZEK_PNG_SCALAR)
#define ZEK_PNG_SSE2 1
#else
#define ZEK_PNG_SSE2 0
#endif

namespace zek {

// ---------------------------------------------------------------------------
// Checksums (checksums.cpp)
// ---------------------------------------------------------------------------

// CRC-32 of ISO 3309 / ITU-T V.42 as PNG chunks use it.  A state of 0 starts a
// new CRC; passing a previous result continues it.
uint32_t crc32(uint32_t state, const uint8_t* bytes, size_t n);
// Adler-32 of RFC 1950.  Start from 1 (the checksum of no bytes); passing a
// previous result continues it.
uint32_t adler32(uint32_t state, const uint8_t* bytes, size_t n);

// ---------------------------------------------------------------------------
// Huffman code lengths (huffman.cpp)
// ---------------------------------------------------------------------------

// Largest alphabet the code builders accept (the literal/length alphabet).
inline constexpr int kMaxHuffmanSymbols = 286;

// Writes length-limited code lengths for `n` symbols (n <= kMaxHuffmanSymbols,
// 1 <= limit <= 15, n <= 2^limit) into `lengths`.  Unused symbols get 0; a
// single used symbol gets length 1; two or more satisfy the Kraft equality.
void huffman_lengths(const uint32_t* frequencies, int n, int limit, uint8_t* lengths);

// Canonical codes of RFC 1951 for the given lengths, bit-reversed so they can
// be written least significant bit first.
void huffman_codes(const uint8_t* lengths, int n, uint16_t* codes);

// ---------------------------------------------------------------------------
// zlib stream (deflate.cpp)
// ---------------------------------------------------------------------------

// Result codes shared by zlib_compress and encode_png.
enum EncodeResult : int {
    ENCODE_OK = 0,
    ENCODE_NO_MEMORY = 1, // out of memory
    ENCODE_INVALID = 2,   // bad arguments; nothing allocated
};

// Compresses `size` bytes as one zlib stream (RFC 1950) at `level` 0..9.  On
// success `*out_data` is a buffer from the C runtime allocator (the caller
// frees it) of `*out_size` bytes; on failure both are null/zero.
EncodeResult zlib_compress(const uint8_t* data, size_t size, int level, uint8_t** out_data,
                  size_t* out_size);

// The same stream appended to a sink that may already hold bytes (the PNG
// writer puts it straight into the IDAT chunk).  `adler` is the Adler-32 of
// the data, which a caller that has just written the data can compute while
// it is still in cache.  Returns ENCODE_OK or ENCODE_NO_MEMORY; the sink records
// allocation failures itself.
EncodeResult zlib_compress_into(ByteSink& sink, const uint8_t* data, size_t size, int level,
                       uint32_t adler);

// Run-length codes `n` code lengths (RFC 1951, 3.2.7) into `symbols`: each
// entry is a code-length symbol 0..18 in the low 5 bits and its extra-bit
// value from bit 5 up.  `symbols` needs room for `n` entries.  Returns the
// entry count.
int run_length_code_lengths(const uint8_t* lengths, int n, uint16_t* symbols);

// ---------------------------------------------------------------------------
// PNG (png.cpp)
// ---------------------------------------------------------------------------

// Largest side accepted.  The filtered image is then at most 4096 × 16385
// bytes (just over 64 MiB), so no size computed from it can overflow and the
// one IDAT chunk stays far below PNG's 2^31 - 1 byte limit even stored.
inline constexpr uint32_t kMaxPngSide = 4096;

// Encodes `height` rows of `width` RGBA8 pixels as an 8-bit RGBA PNG.
// Returns ENCODE_OK, ENCODE_NO_MEMORY (memory) or ENCODE_INVALID (null output
// pointers, null pixels, a side of 0 or above kMaxPngSide, level outside
// 0..9).  Output follows zlib_compress: a C runtime buffer on success,
// null/zero on any failure.
EncodeResult encode_png(const uint8_t* pixels, uint32_t width, uint32_t height, int level,
               uint8_t** out_data, size_t* out_size);

// The filter type encode_png picks for one row of `row_bytes` bytes, and the
// filtered bytes in `out` (row_bytes of them, without the type byte).  `prev`
// is the row above, or null for the first row.
uint8_t filter_row(const uint8_t* row, const uint8_t* prev, size_t row_bytes, uint8_t* out);

// Writes the bytes of filter `type` (0..4) for one row into `out`; a null
// `prev` reads as a row of zeros.
void apply_row_filter(int type, const uint8_t* row, const uint8_t* prev, size_t row_bytes,
                      uint8_t* out);

} // namespace zek

// A small, slow DEFLATE reader for tests that need more than "it decodes":
// the block layout, the code lengths each block sends and the LZ77 tokens.
// zlib stays the independent decoder for plain round trips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zek_test {

struct InflatedToken {
    uint32_t length;   // 0 for a literal
    uint32_t value;    // literal byte, or the distance
    bool operator==(const InflatedToken&) const = default;
};

struct InflatedBlock {
    bool final = false;
    int type = 0;                   // BTYPE: 0 stored, 2 dynamic
    int hlit = 0, hdist = 0, hclen = 0;
    std::vector<uint8_t> lit_lengths;  // hlit entries
    std::vector<uint8_t> dist_lengths; // hdist entries
    std::vector<uint8_t> code_length_lengths; // 19 entries, by symbol
    std::vector<InflatedToken> tokens; // dynamic blocks only
    size_t stored_bytes = 0;           // stored blocks only
};

struct Inflated {
    std::string error; // empty on success
    std::vector<InflatedBlock> blocks;
    std::vector<uint8_t> output;
};

// Reads a raw DEFLATE stream (no zlib header).
Inflated inflate_blocks(const uint8_t* data, size_t size);
// Reads a zlib stream: checks the header and the Adler-32 (with zlib's).
Inflated inflate_zlib(const uint8_t* data, size_t size);

// Literal, and match of `length` at `distance`, for building expectations.
inline InflatedToken lit(char c) { return {0, uint8_t(c)}; }
inline InflatedToken match(uint32_t length, uint32_t distance) { return {length, distance}; }

} // namespace zek_test

/*
 * Decodes a DEFLATE stream bit by bit and records each block's header fields, code lengths and
 * tokens next to the output bytes. inflate_zlib checks the wrapper and hands the body to
 * inflate_blocks, which dispatches each block to read_stored or read_dynamic. One BitReader and
 * one output vector run through the blocks, so a match can reach back into an earlier block.
 * Errors travel as strings, where empty means success. Running out of input only sets a flag that
 * callers must check.
 */
#include "inflate_blocks.h"

#include <zlib.h>

namespace zek_test {

namespace {

// The low `count` bits of `buffer` are read but not yet consumed, with the next bit lowest.
// `overrun` is never cleared once set.
struct BitReader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    uint32_t buffer = 0;
    int count = 0;
    bool overrun = false;
};

// Bytes are fetched only while too few bits are held, so under 8 bits remain after a successful
// read; read_stored and the final length check rely on this. Asking for 0 bits returns 0 and
// consumes nothing. At the end of input the result is 0, which looks like data unless `overrun` is
// checked.
uint32_t read_bits(BitReader& r, int n) {
    while (r.count < n) {
        if (r.pos >= r.size) {
            r.overrun = true;
            return 0;
        }
        r.buffer |= uint32_t(r.data[r.pos++]) << r.count;
        r.count += 8;
    }
    uint32_t v = r.buffer & ((1u << n) - 1);
    r.buffer >>= n;
    r.count -= n;
    return v;
}

// Canonical decoding table: codes per length and symbols in code order.
struct Code {
    int per_length[16] = {};
    std::vector<int> symbols;
};

// Builds the table; false unless the lengths form a complete prefix code
// (the encoder promises complete codes, even for one used symbol).
bool build_code(const uint8_t* lengths, int n, Code& code) {
    for (int s = 0; s < n; ++s) ++code.per_length[lengths[s]];
    // Length 0 marks an unused symbol, which takes no code space.
    code.per_length[0] = 0;
    // `left` is the number of unassigned codes at the current length. Lengths 1, 2, 2 give 2 - 1 =
    // 1, then 2 - 2 = 0: complete. A negative value means too many codes.
    long left = 1;
    for (int l = 1; l < 16; ++l) {
        left = 2 * left - code.per_length[l];
        if (left < 0) return false;
    }
    // Sorting by length, then by symbol, is the canonical order that decode_symbol indexes into.
    for (int l = 1; l < 16; ++l)
        for (int s = 0; s < n; ++s)
            if (lengths[s] == l) code.symbols.push_back(s);
    return left == 0;
}

// `first` is the first code of length l and `index` its position in `symbols`. With lengths 1, 2,
// 2 and bits 1, 0: value 1 is not below the single 1-bit code, so index becomes 1 and first 2;
// then value 2 selects symbols[1].
int decode_symbol(BitReader& r, const Code& code) {
    int value = 0, first = 0, index = 0;
    for (int l = 1; l < 16; ++l) {
        value |= int(read_bits(r, 1));
        int count = code.per_length[l];
        if (value - first < count) return code.symbols[size_t(index + value - first)];
        index += count;
        first = (first + count) << 1;
        value <<= 1;
    }
    return -1;
}

// Indexed by symbol - 257. Symbol 266 has base 13 and one extra bit, so it covers lengths 13 and
// 14.
constexpr int kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by distance symbol: symbol 4 has base 5 and one extra bit, giving 5 or 6.
constexpr int kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                               33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

std::string read_dynamic(BitReader& r, InflatedBlock& b, std::vector<uint8_t>& out) {
    b.hlit = int(read_bits(r, 5)) + 257;
    b.hdist = int(read_bits(r, 5)) + 1;
    b.hclen = int(read_bits(r, 4)) + 4;
    // Entries past `hclen` are not sent and must stay 0.
    b.code_length_lengths.assign(19, 0);
    for (int k = 0; k < b.hclen; ++k)
        b.code_length_lengths[size_t(kOrder[k])] = uint8_t(read_bits(r, 3));
    Code cl;
    if (!build_code(b.code_length_lengths.data(), 19, cl)) return "incomplete code-length code";
    std::vector<uint8_t> lengths;
    // Both length tables form one sequence, since a repeat may run from the literal lengths into
    // the distance lengths. They are split only afterwards.
    while (int(lengths.size()) < b.hlit + b.hdist) {
        int s = decode_symbol(r, cl);
        if (s < 0 || r.overrun) return "bad code-length symbol";
        if (s < 16) {
            lengths.push_back(uint8_t(s));
            continue;
        }
        if (s == 16 && lengths.empty()) return "repeat with nothing before it";
        uint8_t value = s == 16 ? lengths.back() : 0;
        int repeat = s == 16 ? 3 + int(read_bits(r, 2)) : s == 17 ? 3 + int(read_bits(r, 3))
                                                                  : 11 + int(read_bits(r, 7));
        lengths.insert(lengths.end(), size_t(repeat), value);
    }
    // The last repeat can go past the total.
    if (int(lengths.size()) != b.hlit + b.hdist) return "code lengths overrun";
    b.lit_lengths.assign(lengths.begin(), lengths.begin() + b.hlit);
    b.dist_lengths.assign(lengths.begin() + b.hlit, lengths.end());
    Code lit, dist;
    if (!build_code(b.lit_lengths.data(), b.hlit, lit)) return "incomplete literal/length code";
    if (!build_code(b.dist_lengths.data(), b.hdist, dist)) return "incomplete distance code";
    for (;;) {
        int s = decode_symbol(r, lit);
        if (s < 0 || r.overrun) return "bad literal/length symbol";
        if (s == 256) return "";
        if (s < 256) {
            b.tokens.push_back({0, uint32_t(s)});
            out.push_back(uint8_t(s));
            continue;
        }
        if (s > 285) return "bad length symbol";
        int length = kLengthBase[s - 257] + int(read_bits(r, kLengthExtra[s - 257]));
        int d = decode_symbol(r, dist);
        if (d < 0 || d > 29) return "bad distance symbol";
        int distance = kDistBase[d] + int(read_bits(r, kDistExtra[d]));
        if (size_t(distance) > out.size()) return "distance before the start";
        b.tokens.push_back({uint32_t(length), uint32_t(distance)});
        // Copying byte by byte lets a match overlap its own output: after "ab", length 5 at
        // distance 2 appends "ababa".
        for (int k = 0; k < length; ++k) out.push_back(out[out.size() - size_t(distance)]);
    }
}

std::string read_stored(BitReader& r, InflatedBlock& b, std::vector<uint8_t>& out) {
    r.buffer = 0; // skip to the byte boundary
    r.count = 0;
    uint32_t len = read_bits(r, 16);
    uint32_t nlen = read_bits(r, 16);
    if ((len ^ 0xFFFF) != nlen) return "LEN and NLEN disagree";
    // The two 16-bit reads leave the bit buffer empty, so `pos` is exactly at the payload.
    if (r.pos + len > r.size) return "stored block overruns";
    out.insert(out.end(), r.data + r.pos, r.data + r.pos + len);
    r.pos += len;
    b.stored_bytes = len;
    return "";
}

} // namespace

Inflated inflate_blocks(const uint8_t* data, size_t size) {
    Inflated result;
    BitReader r{data, size};
    bool final = false;
    while (!final && result.error.empty()) {
        InflatedBlock b;
        b.final = final = read_bits(r, 1) != 0;
        b.type = int(read_bits(r, 2));
        if (b.type == 0)
            result.error = read_stored(r, b, result.output);
        else if (b.type == 2)
            result.error = read_dynamic(r, b, result.output);
        else
            result.error = "unexpected block type " + std::to_string(b.type);
        // Replaces any other error, because values decoded after the input ran out mean nothing.
        if (r.overrun) result.error = "stream ends inside a block";
        result.blocks.push_back(std::move(b));
    }
    // Unused bits in the last byte are padding and are not checked.
    if (result.error.empty() && r.pos != size) result.error = "bytes after the final block";
    return result;
}

Inflated inflate_zlib(const uint8_t* data, size_t size) {
    Inflated result;
    // Two header bytes and a four-byte checksum make 6 the minimum. The header, read as a
    // big-endian number, must divide by 31: 0x7801 is 30721 = 31 * 991.
    if (size < 6 || data[0] != 0x78 || (data[0] * 256 + data[1]) % 31 != 0) {
        result.error = "bad zlib header";
        return result;
    }
    result = inflate_blocks(data + 2, size - 6);
    if (!result.error.empty()) return result;
    const uint8_t* tail = data + size - 4;
    uLong expected = uLong(tail[0]) << 24 | uLong(tail[1]) << 16 | uLong(tail[2]) << 8 | tail[3];
    if (::adler32(1, result.output.data(), uInt(result.output.size())) != expected)
        result.error = "Adler-32 mismatch";
    return result;
}

} // namespace zek_test

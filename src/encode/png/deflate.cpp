// zlib streams (RFC 1950) holding DEFLATE data (RFC 1951): stored blocks at
// level 0, otherwise an LZ77 pass with hash chains and optional one-step lazy
// matching, written as dynamic-Huffman blocks.
//
// Every choice below (hash, chain walk, lazy decisions, block cut points, code
// construction, run-length coding of the code lengths) is fixed, so a given
// input and level always give the same bytes.  Speed work must keep it so.
#include "encode/png/png.h"

#include "support/memory.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace zek {

// ---------------------------------------------------------------------------
// Parameters and RFC 1951 tables
// ---------------------------------------------------------------------------

namespace {

struct LevelParams {
    int max_chain;     // candidates examined per search
    uint32_t good;     // a match this long quarters the remaining budget
    uint32_t nice;     // a match this long ends the search
    uint32_t max_lazy; // a match this long is taken without looking one byte ahead
};

// Indexed by level; level 0 (stored) has no matcher.
constexpr LevelParams kLevels[] = {
    {0, 0, 0, 0},          {4, 4, 8, 0},         {8, 4, 16, 0},        {32, 4, 32, 0},
    {16, 4, 16, 4},        {32, 8, 32, 16},      {64, 8, 128, 16},     {256, 8, 128, 32},
    {1024, 32, 258, 128},  {4096, 32, 258, 258},
};
static_assert(std::size(kLevels) == 10, "one row per level 0..9");

constexpr uint32_t kWindow = 32768;         // farthest distance DEFLATE can express
constexpr uint32_t kWindowMask = kWindow - 1;
constexpr uint32_t kHashSize = 32768;       // 15-bit hash: one bucket per window position
constexpr uint32_t kNoPosition = UINT32_MAX; // empty head / chain entry
constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 258;
// A 3-byte match this far back codes to more bits than three literals usually
// do, so it is not worth taking.
constexpr uint32_t kTooFarForMinMatch = 4096;

// Tokens of one block.  The cap keeps a block's frequencies and the token
// buffer bounded whatever the input size; the buffer has one spare entry.
constexpr uint32_t kTokenBuffer = 65536;
constexpr uint32_t kMaxBlockTokens = 65535;
constexpr uint32_t kMatchFlag = 0x80000000u;
static_assert(kMaxMatch < (1u << 15) && kWindow <= 0xFFFF + 1u,
              "a match token holds length in bits 16..30 and distance in bits 0..15");

// Inputs are indexed with 32-bit positions; kNoPosition must never be one.
constexpr size_t kMaxInput = 0x7FFFFFFF;

constexpr int kLitLenSymbols = 286;
constexpr int kDistSymbols = 30;
constexpr int kCodeLengthSymbols = 19;
constexpr int kEndOfBlock = 256;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
static_assert(std::size(kLengthBase) == kLitLenSymbols - 257 &&
              std::size(kDistBase) == kDistSymbols);

// Order in which the code-length code lengths are sent (RFC 1951, 3.2.7).
constexpr uint8_t kCodeLengthOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr uint8_t kCodeLengthExtra[kCodeLengthSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 2, 3, 7};

// Length 3..258 → length code 0..28 (symbol minus 257).
constexpr std::array<uint8_t, kMaxMatch + 1> make_length_codes() {
    std::array<uint8_t, kMaxMatch + 1> t{};
    for (uint8_t c = 0; c < 28; ++c)
        for (unsigned l = kLengthBase[c];
             l < kLengthBase[c] + (1u << kLengthExtra[c]) && l < kMaxMatch; ++l)
            t[l] = c;
    t[kMaxMatch] = 28; // 258 has its own code although code 27 could reach it
    return t;
}
constexpr auto kLengthCode = make_length_codes();

// Distance → code: distances up to 256 directly, farther ones by (d - 1) >> 7,
// which works because every code from 16 on starts at a multiple of 128 + 1.
constexpr std::array<uint8_t, 512> make_distance_codes() {
    std::array<uint8_t, 512> t{};
    for (uint8_t c = 0; c < kDistSymbols; ++c)
        for (unsigned d = kDistBase[c]; d < kDistBase[c] + (1u << kDistExtra[c]); ++d)
            t[d <= 256 ? d - 1 : 256 + ((d - 1) >> 7)] = c;
    return t;
}
constexpr auto kDistanceCode = make_distance_codes();

inline unsigned distance_code(uint32_t distance) {
    return distance <= 256 ? kDistanceCode[distance - 1]
                           : kDistanceCode[256 + ((distance - 1) >> 7)];
}

} // namespace

// ---------------------------------------------------------------------------
// Run-length coding of code lengths (RFC 1951, 3.2.7)
// ---------------------------------------------------------------------------

int run_length_code_lengths(const uint8_t* lengths, int n, uint16_t* symbols) {
    int out = 0;
    auto put = [&](unsigned symbol, unsigned extra) {
        symbols[out++] = uint16_t(symbol | (extra << 5));
    };
    int i = 0;
    while (i < n) {
        uint8_t value = lengths[i];
        int run = 1;
        while (i + run < n && lengths[i + run] == value) ++run;
        if (value == 0 && run >= 11) {
            int take = run < 138 ? run : 138;
            put(18, unsigned(take - 11));
            i += take; // the rest of the run is scanned again
            continue;
        }
        if (value == 0 && run >= 3) {
            put(17, unsigned(run - 3));
        } else if (value != 0 && run > 3) {
            put(value, 0);
            int left = run - 1;
            while (left > 2) {
                int chunk = left < 6 ? left : 6;
                put(16, unsigned(chunk - 3));
                left -= chunk;
            }
            for (; left > 0; --left) put(value, 0);
        } else {
            for (int k = 0; k < run; ++k) put(value, 0);
        }
        i += run;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Bit writer for whole blocks
// ---------------------------------------------------------------------------

namespace {

// Writes straight into reserved sink memory: bits gather in a 64-bit word and
// every flush stores all eight bytes but advances only over the complete ones,
// so the sink needs eight spare bytes past the block's worst-case size.
struct BitWriter {
    uint64_t bits;
    unsigned count; // below 8 after every flush
    uint8_t* out;
};

inline void store_le64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 8);
    } else {
        for (int k = 0; k < 8; ++k) p[k] = uint8_t(v >> (8 * k));
    }
}

// Up to 56 bits may be added between flushes.
inline void add_bits(BitWriter& w, uint64_t value, unsigned count) {
    w.bits |= value << w.count;
    w.count += count;
}

inline void flush_bits(BitWriter& w) {
    store_le64(w.out, w.bits);
    unsigned bytes = w.count >> 3;
    w.out += bytes;
    w.bits >>= 8 * bytes; // bytes <= 7: at most 63 bits are ever pending
    w.count &= 7;
}

BitWriter begin_bits(ByteSink& sink) {
    return {sink.bit_buffer, sink.bit_count, sink.data + sink.length};
}

void end_bits(ByteSink& sink, const BitWriter& w) {
    sink.length = size_t(w.out - sink.data);
    sink.bit_buffer = w.bits;
    sink.bit_count = w.count;
}

// Worst case of everything in a dynamic block before the tokens: 17 header
// bits, 19 three-bit code-length lengths, and one code-length symbol of at
// most 7 + 7 bits per literal/length and distance code length.
constexpr size_t kMaxBlockHeaderBits =
    17 + 3 * kCodeLengthSymbols + 14 * (kLitLenSymbols + kDistSymbols);
// A token is at most 15 + 5 bits of length and 15 + 13 bits of distance.
constexpr size_t kMaxTokenBits = 48;
constexpr size_t kBitWriterSlack = 8;

// ---------------------------------------------------------------------------
// Dynamic-Huffman block
// ---------------------------------------------------------------------------

struct BlockCodes {
    uint8_t lit_len[kLitLenSymbols];
    uint8_t dist_len[kDistSymbols];
    uint16_t lit_code[kLitLenSymbols];
    uint16_t dist_code[kDistSymbols];
    int hlit;
    int hdist;
};

int count_used(const uint8_t* lengths, int n, int* last_used) {
    int used = 0;
    for (int s = 0; s < n; ++s)
        if (lengths[s] != 0) {
            ++used;
            *last_used = s;
        }
    return used;
}

// A lone code gets a partner of length 1 so that every tree is complete; a
// decoder may reject an incomplete one (RFC 1951 allows only the one-code
// distance tree, and some inflaters refuse even that).
void pair_single_code(uint8_t* lengths, int n) {
    int last = 0;
    if (count_used(lengths, n, &last) == 1) lengths[last == 0 ? 1 : 0] = 1;
}

void build_block_codes(uint32_t* lit_freq, const uint32_t* dist_freq, BlockCodes& codes) {
    lit_freq[kEndOfBlock] = 1;
    huffman_lengths(lit_freq, kLitLenSymbols, 15, codes.lit_len);
    // The end-of-block code is always present, so a lone code is symbol 256
    // and symbol 0 joins it.
    pair_single_code(codes.lit_len, kLitLenSymbols);

    huffman_lengths(dist_freq, kDistSymbols, 15, codes.dist_len);
    int last = 0;
    if (count_used(codes.dist_len, kDistSymbols, &last) == 0) {
        // A block of literals still describes two one-bit distance codes.
        codes.dist_len[0] = 1;
        codes.dist_len[1] = 1;
    } else {
        pair_single_code(codes.dist_len, kDistSymbols);
    }

    codes.hlit = kLitLenSymbols;
    while (codes.hlit > 257 && codes.lit_len[codes.hlit - 1] == 0) --codes.hlit;
    codes.hdist = kDistSymbols;
    while (codes.hdist > 1 && codes.dist_len[codes.hdist - 1] == 0) --codes.hdist;
    huffman_codes(codes.lit_len, kLitLenSymbols, codes.lit_code);
    huffman_codes(codes.dist_len, kDistSymbols, codes.dist_code);
}

// BFINAL, BTYPE 2, the code-length code and the run-length coded lengths.
void write_block_header(BitWriter& w, const BlockCodes& codes, bool final) {
    // Literal/length and distance lengths are coded as one sequence, so runs
    // may cross from one alphabet into the other.
    uint8_t sent[kLitLenSymbols + kDistSymbols];
    std::memcpy(sent, codes.lit_len, size_t(codes.hlit));
    std::memcpy(sent + codes.hlit, codes.dist_len, size_t(codes.hdist));
    uint16_t symbols[kLitLenSymbols + kDistSymbols];
    int symbol_count = run_length_code_lengths(sent, codes.hlit + codes.hdist, symbols);

    uint32_t cl_freq[kCodeLengthSymbols] = {};
    for (int k = 0; k < symbol_count; ++k) ++cl_freq[symbols[k] & 31];
    uint8_t cl_len[kCodeLengthSymbols];
    huffman_lengths(cl_freq, kCodeLengthSymbols, 7, cl_len);
    pair_single_code(cl_len, kCodeLengthSymbols);
    uint16_t cl_code[kCodeLengthSymbols];
    huffman_codes(cl_len, kCodeLengthSymbols, cl_code);
    int hclen = kCodeLengthSymbols;
    while (hclen > 4 && cl_len[kCodeLengthOrder[hclen - 1]] == 0) --hclen;

    add_bits(w, final ? 1 : 0, 1);
    add_bits(w, 2, 2);
    add_bits(w, unsigned(codes.hlit - 257), 5);
    add_bits(w, unsigned(codes.hdist - 1), 5);
    add_bits(w, unsigned(hclen - 4), 4);
    flush_bits(w);
    for (int k = 0; k < hclen; ++k) {
        add_bits(w, cl_len[kCodeLengthOrder[k]], 3);
        flush_bits(w);
    }
    for (int k = 0; k < symbol_count; ++k) {
        unsigned symbol = symbols[k] & 31;
        add_bits(w, cl_code[symbol], cl_len[symbol]);
        add_bits(w, unsigned(symbols[k] >> 5), kCodeLengthExtra[symbol]);
        flush_bits(w);
    }
}

// Writes one block of tokens.  `lit_freq` and `dist_freq` are the block's
// symbol counts (end-of-block not yet counted).
void write_block(ByteSink& sink, const uint32_t* tokens, uint32_t count, uint32_t* lit_freq,
                 const uint32_t* dist_freq, bool final) {
    static_assert(kMaxBlockTokens * kMaxTokenBits / 8 < SIZE_MAX / 2);
    if (!sink_reserve(sink,
                      (kMaxBlockHeaderBits + count * kMaxTokenBits + 15) / 8 + kBitWriterSlack))
        return;
    BlockCodes codes;
    build_block_codes(lit_freq, dist_freq, codes);

    // Length symbol and extra bits merged into one field per match length.
    uint32_t length_bits[kMaxMatch + 1];
    uint8_t length_count[kMaxMatch + 1];
    for (unsigned l = kMinMatch; l <= kMaxMatch; ++l) {
        unsigned c = kLengthCode[l];
        unsigned symbol = 257 + c;
        length_bits[l] = codes.lit_code[symbol] | (l - kLengthBase[c]) << codes.lit_len[symbol];
        length_count[l] = uint8_t(codes.lit_len[symbol] + kLengthExtra[c]);
    }

    BitWriter w = begin_bits(sink);
    write_block_header(w, codes, final);
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t t = tokens[k];
        if ((t & kMatchFlag) == 0) {
            add_bits(w, codes.lit_code[t], codes.lit_len[t]);
        } else {
            uint32_t length = (t >> 16) & 0x7FFF;
            uint32_t distance = t & 0xFFFF;
            unsigned c = distance_code(distance);
            add_bits(w, length_bits[length], length_count[length]);
            add_bits(w, codes.dist_code[c] | (distance - kDistBase[c]) << codes.dist_len[c],
                     codes.dist_len[c] + kDistExtra[c]);
        }
        flush_bits(w);
    }
    add_bits(w, codes.lit_code[kEndOfBlock], codes.lit_len[kEndOfBlock]);
    flush_bits(w);
    end_bits(sink, w);
}

// ---------------------------------------------------------------------------
// Stored blocks (level 0)
// ---------------------------------------------------------------------------

constexpr size_t kMaxStoredBlock = 65535; // LEN is 16 bits

void write_stored(ByteSink& sink, const uint8_t* data, size_t size) {
    do {
        size_t n = size < kMaxStoredBlock ? size : kMaxStoredBlock;
        bool final = n == size;
        sink_put_bits(sink, final ? 1 : 0, 1);
        sink_put_bits(sink, 0, 2);
        sink_align(sink);
        const uint8_t header[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)};
        sink_write(sink, header, 4);
        sink_write(sink, data, n);
        data += n;
        size -= n;
    } while (size > 0);
}

// ---------------------------------------------------------------------------
// LZ77 pass
// ---------------------------------------------------------------------------

// Hash chains over the last 32 KiB: head[h] is the newest position whose
// three bytes hash to h, chain[p mod 32768] the one before p with the same
// hash.  Positions only ever grow, so an entry that is not older than the one
// it came from is stale or empty (kNoPosition) and ends a walk.
struct Chains {
    uint32_t* head;  // kHashSize entries
    uint32_t* chain; // kWindow entries
};

// Tokens of the block being gathered, with their symbol counts.
struct TokenBlock {
    uint32_t* tokens; // kTokenBuffer entries
    uint32_t count;
    uint32_t lit_freq[kLitLenSymbols];
    uint32_t dist_freq[kDistSymbols];
    ByteSink* sink;
};

inline uint32_t hash3(const uint8_t* p) {
    uint32_t x = (uint32_t(p[0]) << 10) ^ (uint32_t(p[1]) << 5) ^ uint32_t(p[2]);
    return (x * 2654435761u) >> 17;
}

inline void insert_hashed(const Chains& c, uint32_t p, uint32_t h) {
    c.chain[p & kWindowMask] = c.head[h];
    c.head[h] = p;
}

// Inserts the positions [from, to) that still have three bytes after them.
inline void insert_range(const Chains& c, const uint8_t* data, uint32_t size, uint32_t from,
                         uint32_t to) {
    uint32_t last = size - kMinMatch; // size >= 3 whenever a match was found
    if (to > last + 1) to = last + 1;
    if (from >= to) return;
    uint32_t p = from;
    uint32_t h = hash3(data + p);
    for (;;) {
        c.chain[p & kWindowMask] = c.head[h];
        // Inside a run of one hash (a run of one byte value, mostly) each
        // position's predecessor is the position before it; linking those
        // directly spares re-reading the head entry just written.
        uint32_t q = p + 1;
        uint32_t next = h;
        for (; q < to; ++q) {
            next = hash3(data + q);
            if (next != h) break;
            c.chain[q & kWindowMask] = q - 1;
        }
        c.head[h] = q - 1;
        if (q >= to) return;
        p = q;
        h = next;
    }
}

void flush_tokens(TokenBlock& b, bool final) {
    write_block(*b.sink, b.tokens, b.count, b.lit_freq, b.dist_freq, final);
    b.count = 0;
    std::memset(b.lit_freq, 0, sizeof b.lit_freq);
    std::memset(b.dist_freq, 0, sizeof b.dist_freq);
}

inline void emit_literal(TokenBlock& b, uint8_t byte) {
    b.tokens[b.count++] = byte;
    ++b.lit_freq[byte];
    if (b.count >= kMaxBlockTokens) flush_tokens(b, false);
}

inline void emit_match(TokenBlock& b, uint32_t length, uint32_t distance) {
    b.tokens[b.count++] = kMatchFlag | length << 16 | distance;
    ++b.lit_freq[257 + kLengthCode[length]];
    ++b.dist_freq[distance_code(distance)];
    if (b.count >= kMaxBlockTokens) flush_tokens(b, false);
}

// Common prefix length of a and b, counting on from `len` (known equal so
// far) and stopping at `max`; compares eight bytes at a time.
inline uint32_t match_length(const uint8_t* a, const uint8_t* b, uint32_t len, uint32_t max) {
    while (len + 8 <= max) {
        uint64_t x, y;
        std::memcpy(&x, a + len, 8);
        std::memcpy(&y, b + len, 8);
        if (uint64_t d = x ^ y) {
            if constexpr (std::endian::native == std::endian::little)
                return len + uint32_t(std::countr_zero(d)) / 8;
            else
                return len + uint32_t(std::countl_zero(d)) / 8;
        }
        len += 8;
    }
    while (len < max && a[len] == b[len]) ++len;
    return len;
}

// Longest match for position i (at least three bytes left) walking the chain
// from `candidate`, or 0.  Each candidate visited costs one unit of the
// budget, charged before it is examined.
inline uint32_t find_match(const uint8_t* data, uint32_t size, uint32_t i, uint32_t candidate,
                           const uint32_t* chain, const LevelParams& params, uint32_t* distance) {
    const uint8_t* here = data + i;
    uint32_t max_len = size - i < kMaxMatch ? size - i : kMaxMatch;
    // Starting at 2 skips candidates that cannot reach the minimum match.
    uint32_t best = kMinMatch - 1;
    uint32_t best_distance = 0;
    int budget = params.max_chain;
    uint16_t first_two;
    std::memcpy(&first_two, here, 2);
    uint8_t at_best = here[best];
    while (candidate != kNoPosition && budget > 0 && i - candidate <= kWindow) {
        --budget;
        const uint8_t* there = data + candidate;
        uint16_t there_two;
        std::memcpy(&there_two, there, 2);
        if (there[best] == at_best && there_two == first_two) {
            uint32_t len = match_length(there, here, 2, max_len);
            if (len > best) {
                best = len;
                best_distance = i - candidate;
                if (best < max_len) at_best = here[best];
            }
            if (len >= params.nice || len == max_len) break;
            if (len >= params.good) budget >>= 2;
        }
        uint32_t next = chain[candidate & kWindowMask];
        if (next >= candidate) break;
        candidate = next;
    }
    if (best < kMinMatch || (best == kMinMatch && best_distance > kTooFarForMinMatch)) return 0;
    *distance = best_distance;
    return best;
}

// The LZ77 decisions, one position at a time; see the level table for what
// each parameter trades.  A match found one position back may be held
// ("pending") to see whether the next position starts a longer one.
void run_matcher(const uint8_t* data, uint32_t size, const LevelParams params, const Chains c,
                 TokenBlock& b) {
    uint32_t pending_len = 0; // match found at i - 1 and held back, or 0
    uint32_t pending_distance = 0;
    uint32_t i = 0;
    while (i < size) {
        uint32_t distance = 0;
        uint32_t len = 0;
        bool hashable = size - i >= kMinMatch;
        uint32_t h = 0;
        if (hashable) {
            h = hash3(data + i);
            // The next position's head entry is a likely cache miss; start
            // fetching it while this position is searched.
            if (size - i > kMinMatch) __builtin_prefetch(&c.head[hash3(data + i + 1)]);
            len = find_match(data, size, i, c.head[h], c.chain, params, &distance);
        }
        if (pending_len != 0) {
            if (len > pending_len) {
                emit_literal(b, data[i - 1]);
                if (hashable) insert_hashed(c, i, h);
                pending_len = len;
                pending_distance = distance;
                ++i;
            } else {
                emit_match(b, pending_len, pending_distance);
                uint32_t end = i - 1 + pending_len;
                insert_range(c, data, size, i, end);
                i = end;
                pending_len = 0;
            }
        } else if (len == 0) {
            emit_literal(b, data[i]);
            if (hashable) insert_hashed(c, i, h);
            ++i;
        } else if (len < params.max_lazy) {
            insert_hashed(c, i, h);
            pending_len = len;
            pending_distance = distance;
            ++i;
        } else {
            emit_match(b, len, distance);
            insert_hashed(c, i, h);
            insert_range(c, data, size, i + 1, i + len);
            i += len;
        }
    }
    if (pending_len != 0) emit_match(b, pending_len, pending_distance);
    flush_tokens(b, true);
}

EncodeResult compress_lz77(ByteSink& sink, const uint8_t* data, size_t size, int level) {
    constexpr size_t table_entries = kHashSize + kWindow + kTokenBuffer;
    uint32_t* tables = static_cast<uint32_t*>(mem_alloc(table_entries * sizeof(uint32_t)));
    if (tables == nullptr) return ENCODE_NO_MEMORY;
    Chains c{tables, tables + kHashSize};
    std::memset(c.head, 0xFF, kHashSize * sizeof(uint32_t)); // every entry kNoPosition
    TokenBlock b{};
    b.tokens = tables + kHashSize + kWindow;
    b.sink = &sink;
    run_matcher(data, uint32_t(size), kLevels[level], c, b);
    mem_free(tables);
    return sink.failed ? ENCODE_NO_MEMORY : ENCODE_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// zlib stream
// ---------------------------------------------------------------------------

EncodeResult zlib_compress_into(ByteSink& sink, const uint8_t* data, size_t size, int level,
                       uint32_t adler) {
    // CMF 0x78: deflate with a 32 KiB window.  FLG: the level hint (fastest,
    // default, best) with FCHECK making CMF·256 + FLG a multiple of 31.
    const uint8_t header[2] = {0x78, uint8_t(level <= 1 ? 0x01 : level <= 6 ? 0x9C : 0xDA)};
    sink_write(sink, header, 2);
    if (level == 0) {
        write_stored(sink, data, size);
    } else if (compress_lz77(sink, data, size, level) != ENCODE_OK) {
        return ENCODE_NO_MEMORY;
    }
    sink_align(sink);
    sink_write_u32be(sink, adler);
    return sink.failed ? ENCODE_NO_MEMORY : ENCODE_OK;
}

EncodeResult zlib_compress(const uint8_t* data, size_t size, int level, uint8_t** out_data,
                  size_t* out_size) {
    if (out_data == nullptr || out_size == nullptr) return ENCODE_INVALID;
    *out_data = nullptr;
    *out_size = 0;
    if (level < 0 || level > 9 || size > kMaxInput || (data == nullptr && size != 0))
        return ENCODE_INVALID;
    ByteSink sink;
    if (zlib_compress_into(sink, data, size, level, adler32(1, data, size)) != ENCODE_OK) {
        sink_release(sink);
        return ENCODE_NO_MEMORY;
    }
    *out_data = sink.data;
    *out_size = sink.length;
    return ENCODE_OK;
}

} // namespace zek

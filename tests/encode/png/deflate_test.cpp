#include "encode/png/png.h"

#include "encoder_walk.h"
#include "inflate_blocks.h"
#include "test_data.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace zek_test;

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> compress(const std::vector<uint8_t>& in, int level) {
    uint8_t* out = nullptr;
    size_t n = 0;
    EXPECT_EQ(zek::zlib_compress(in.data(), in.size(), level, &out, &n), zek::ENCODE_OK);
    std::vector<uint8_t> v(out, out + n);
    std::free(out);
    return v;
}

std::vector<uint8_t> zlib_uncompress(const std::vector<uint8_t>& z, size_t expected_size) {
    std::vector<uint8_t> out(expected_size + 1);
    uLongf n = out.size();
    EXPECT_EQ(::uncompress(out.data(), &n, z.data(), z.size()), Z_OK);
    out.resize(n);
    return out;
}

Inflated read_stream(const std::vector<uint8_t>& in, int level) {
    std::vector<uint8_t> z = compress(in, level);
    Inflated r = inflate_zlib(z.data(), z.size());
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output, in);
    return r;
}

std::vector<InflatedToken> all_tokens(const Inflated& r) {
    std::vector<InflatedToken> t;
    for (const auto& b : r.blocks) t.insert(t.end(), b.tokens.begin(), b.tokens.end());
    return t;
}

std::string describe(const std::vector<InflatedToken>& tokens) {
    std::string s;
    for (const auto& t : tokens)
        s += t.length == 0 ? std::string(1, char(t.value))
                           : "<" + std::to_string(t.length) + "," + std::to_string(t.value) + ">";
    return s;
}

struct NamedInput {
    const char* name;
    std::vector<uint8_t> bytes;
};

std::vector<NamedInput> round_trip_inputs() {
    std::vector<uint8_t> text;
    for (int k = 0; text.size() < 100000; ++k) {
        std::string line = "row " + std::to_string(k % 977) + ": the quick brown fox\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    return {
        {"empty", {}},
        {"one byte", {42}},
        {"two bytes", {7, 7}},
        {"three equal bytes", {7, 7, 7}},
        {"zeros, 300000", std::vector<uint8_t>(300000, 0)},
        // 200000 literals: four blocks, the last one short.
        {"noise, 200000", noise_bytes(200000, 1)},
        // Copies from up to 40000 back: beyond the window they must not match.
        {"mixed, 300000", mixed_bytes(300000, 2)},
        {"text", text},
    };
}

} // namespace

// ---------------------------------------------------------------------------
// Streams decode with zlib, at every level
// ---------------------------------------------------------------------------

TEST(ZlibCompress, RoundTripsThroughZlibAtEveryLevel) {
    const uint8_t level_byte[10] = {0x01, 0x01, 0x9C, 0x9C, 0x9C, 0x9C, 0x9C, 0xDA, 0xDA, 0xDA};
    for (const auto& input : round_trip_inputs()) {
        for (int level = 0; level <= 9; ++level) {
            SCOPED_TRACE(std::string(input.name) + ", level " + std::to_string(level));
            std::vector<uint8_t> z = compress(input.bytes, level);
            ASSERT_GE(z.size(), 2u);
            EXPECT_EQ(z[0], 0x78);
            EXPECT_EQ(z[1], level_byte[level]);
            EXPECT_EQ(zlib_uncompress(z, input.bytes.size()), input.bytes);
            // Our reader also insists on complete codes in every block.
            Inflated r = inflate_zlib(z.data(), z.size());
            EXPECT_EQ(r.error, "");
            for (const auto& b : r.blocks) EXPECT_EQ(b.type, level == 0 ? 0 : 2);
        }
    }
}

TEST(ZlibCompress, SeededMixedInputsRoundTrip) {
    Rng rng{77};
    for (int round = 0; round < 60; ++round) {
        size_t n = rng.below(70000);
        int level = int(rng.below(10));
        std::vector<uint8_t> in = mixed_bytes(n, rng.next());
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(zlib_uncompress(compress(in, level), n), in);
    }
}

// ---------------------------------------------------------------------------
// Stored blocks
// ---------------------------------------------------------------------------

TEST(ZlibCompress, LevelZeroWritesStoredBlocksOf65535Bytes) {
    EXPECT_EQ(compress(bytes_of("abc"), 0),
              (std::vector<uint8_t>{0x78, 0x01, 0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c', 0x02,
                                    0x4D, 0x01, 0x27}));
    EXPECT_EQ(compress({}, 0),
              (std::vector<uint8_t>{0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 1}));
    const std::pair<size_t, std::vector<size_t>> cases[] = {
        {65535, {65535}},
        {65536, {65535, 1}},
        {131070, {65535, 65535}},
        {131071, {65535, 65535, 1}},
    };
    for (const auto& [size, blocks] : cases) {
        SCOPED_TRACE(size);
        Inflated r = read_stream(noise_bytes(size, 3), 0);
        ASSERT_EQ(r.blocks.size(), blocks.size());
        for (size_t k = 0; k < blocks.size(); ++k) {
            EXPECT_EQ(r.blocks[k].stored_bytes, blocks[k]);
            EXPECT_EQ(r.blocks[k].final, k + 1 == blocks.size());
        }
    }
}

// ---------------------------------------------------------------------------
// Matcher decisions, read back as tokens
// ---------------------------------------------------------------------------

TEST(ZlibCompress, MatcherDecisionsFollowTheLevel) {
    // "abc" then "bcdefgh" elsewhere: at the final "abcdefgh" a 3-byte match
    // is found first and a 7-byte one a byte later.
    const std::string lazy_case = "abcX" "bcdefgh" "Y" "abcdefgh";
    struct Case {
        const char* name;
        std::string input;
        int level;
        std::string tokens;
    } cases[] = {
        {"overlapping copy", "abcabcabcabc", 1, "abc<9,3>"},
        {"run of one byte", "aaaaaaaaaa", 1, "a<9,1>"},
        {"a match ends at the input end", "abcdefghijabcdefghij", 1, "abcdefghij<10,10>"},
        // Levels 1 to 3 take every match at once ...
        {"greedy", lazy_case, 1, "abcXbcdefghY<3,12><5,9>"},
        {"greedy, level 3", lazy_case, 3, "abcXbcdefghY<3,12><5,9>"},
        // ... from level 4 on a short match waits one byte for a longer one.
        {"lazy", lazy_case, 4, "abcXbcdefghYa<7,9>"},
        {"lazy, level 9", lazy_case, 9, "abcXbcdefghYa<7,9>"},
        // A match of at least max_lazy (4 at level 4) is taken at once; the
        // 3-byte "bcd" waits, finds nothing better and is taken a byte late.
        {"long enough not to wait", "abcdX" "bcdefgh" "Y" "abcdefgh", 4,
         "abcdX<3,4>efghY<4,13><4,9>"},
        // The pending match is kept when the next one is not longer.
        {"pending kept on a tie", "abcX" "bcdY" "abcd", 5, "abcXbcdY<3,8>d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(all_tokens(read_stream(bytes_of(c.input), c.level))), c.tokens);
    }
}

TEST(ZlibCompress, ThreeByteMatchesFartherThan4096AreLiterals) {
    // Filler bytes >= 128 never meet "xyz"; only the tail tokens matter.
    for (size_t gap : {4093u, 4094u, 8000u}) {
        SCOPED_TRACE(gap);
        std::vector<uint8_t> in = bytes_of("xyz");
        for (uint8_t b : noise_bytes(gap, 5)) in.push_back(uint8_t(b | 0x80));
        in.insert(in.end(), {'x', 'y', 'z'});
        std::vector<InflatedToken> t = all_tokens(read_stream(in, 1));
        size_t distance = gap + 3;
        if (distance <= 4096) {
            EXPECT_EQ(t.back(), match(3, uint32_t(distance)));
        } else {
            std::vector<InflatedToken> tail(t.end() - 3, t.end());
            EXPECT_EQ(describe(tail), "xyz");
        }
    }
}

TEST(ZlibCompress, MatchesReachExactlyTheWindow) {
    // A 300-byte piece repeated at distance 32768 is found; at 32769 it is
    // out of reach.
    for (size_t distance : {32768u, 32769u}) {
        SCOPED_TRACE(distance);
        std::vector<uint8_t> in = noise_bytes(distance + 300, 9);
        std::copy(in.begin(), in.begin() + 300, in.end() - 300);
        std::vector<InflatedToken> t = all_tokens(read_stream(in, 6));
        bool found = false;
        for (const auto& token : t) {
            EXPECT_LE(token.length == 0 ? 0 : token.value, 32768u);
            found |= token == match(258, 32768);
        }
        EXPECT_EQ(found, distance == 32768);
    }
}

// ---------------------------------------------------------------------------
// Block layout and code special cases
// ---------------------------------------------------------------------------

TEST(ZlibCompress, BlocksHoldAtMost65535Tokens) {
    // Grow noise until level 1 makes exactly 65535 tokens: the last block is
    // then empty; one more byte gives it one token.
    std::vector<uint8_t> in = noise_bytes(65535, 11);
    Inflated r = read_stream(in, 1);
    for (int step = 0; all_tokens(r).size() < 65535 && step < 20; ++step) {
        std::vector<uint8_t> more = noise_bytes(65535 - all_tokens(r).size(), 100 + uint64_t(step));
        in.insert(in.end(), more.begin(), more.end());
        r = read_stream(in, 1);
    }
    ASSERT_EQ(all_tokens(r).size(), 65535u);
    ASSERT_EQ(r.blocks.size(), 2u);
    EXPECT_FALSE(r.blocks[0].final);
    EXPECT_EQ(r.blocks[0].tokens.size(), 65535u);
    EXPECT_TRUE(r.blocks[1].final);
    EXPECT_EQ(r.blocks[1].tokens.size(), 0u);

    in.push_back(0x80);
    r = read_stream(in, 1);
    ASSERT_EQ(r.blocks.size(), 2u);
    EXPECT_EQ(r.blocks[0].tokens.size(), 65535u);
    EXPECT_EQ(r.blocks[1].tokens.size(), 1u);

    r = read_stream(noise_bytes(200000, 12), 6);
    ASSERT_GE(r.blocks.size(), 3u);
    for (size_t k = 0; k + 1 < r.blocks.size(); ++k) EXPECT_EQ(r.blocks[k].tokens.size(), 65535u);
}

TEST(ZlibCompress, SmallAlphabetsStillSendCompleteCodes) {
    using Lengths = std::vector<uint8_t>;
    struct Case {
        const char* name;
        std::string input;
        Lengths dist_lengths;
    } cases[] = {
        // No match: two one-bit distance codes all the same.
        {"no match", "abcdefgh", {1, 1}},
        // Only distance code 0 (distance 1): code 1 joins it.
        {"only code 0", "aaaaaaaaaa", {1, 1}},
        // Only code 4 (distance 5): code 0 joins it.
        {"only code 4", "abcdeabcde", {1, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inflated r = read_stream(bytes_of(c.input), 1);
        ASSERT_EQ(r.blocks.size(), 1u);
        EXPECT_EQ(r.blocks[0].dist_lengths, c.dist_lengths);
        EXPECT_EQ(r.blocks[0].hdist, int(c.dist_lengths.size()));
    }
    // An empty block: end-of-block and symbol 0, one bit each; HLIT 257.
    Inflated r = read_stream({}, 1);
    ASSERT_EQ(r.blocks.size(), 1u);
    Lengths lit(257, 0);
    lit[0] = lit[256] = 1;
    EXPECT_EQ(r.blocks[0].lit_lengths, lit);
    EXPECT_EQ(r.blocks[0].dist_lengths, (Lengths{1, 1}));
}

TEST(ZlibCompress, HeaderCountsAreTrimmed) {
    // Literals only up to 'h' and no length symbol: HLIT stops at 257; the
    // code-length code is sent in its fixed order and trimmed of zeros.
    Inflated r = read_stream(bytes_of("abcdefgh"), 1);
    const InflatedBlock& b = r.blocks[0];
    EXPECT_EQ(b.hlit, 257);
    EXPECT_GE(b.hclen, 4);
    const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    if (b.hclen > 4) {
        EXPECT_NE(b.code_length_lengths[size_t(order[b.hclen - 1])], 0);
    }
    for (int k = b.hclen; k < 19; ++k) EXPECT_EQ(b.code_length_lengths[size_t(order[k])], 0);
}

TEST(RunLengthCodeLengths, FollowsTheRunRules) {
    using Symbols = std::vector<std::pair<int, int>>; // symbol, extra value
    auto repeat = [](size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); };
    const std::pair<std::vector<uint8_t>, Symbols> cases[] = {
        {{0, 0}, {{0, 0}, {0, 0}}},
        {repeat(3, 0), {{17, 0}}},
        {repeat(10, 0), {{17, 7}}},
        {repeat(11, 0), {{18, 0}}},
        {repeat(138, 0), {{18, 127}}},
        {repeat(139, 0), {{18, 127}, {0, 0}}},
        {repeat(141, 0), {{18, 127}, {17, 0}}},
        {repeat(3, 5), {{5, 0}, {5, 0}, {5, 0}}},
        {repeat(4, 5), {{5, 0}, {16, 0}}},
        {repeat(7, 8), {{8, 0}, {16, 3}}},
        {repeat(8, 8), {{8, 0}, {16, 3}, {8, 0}}},
        {repeat(9, 8), {{8, 0}, {16, 3}, {8, 0}, {8, 0}}},
        {repeat(10, 8), {{8, 0}, {16, 3}, {16, 0}}},
        {{3, 3, 0, 0, 0, 0, 4}, {{3, 0}, {3, 0}, {17, 1}, {4, 0}}},
        {{7, 7, 0, 0, 0, 0, 0}, {{7, 0}, {7, 0}, {17, 2}}},
    };
    for (const auto& [lengths, expected] : cases) {
        std::vector<uint16_t> out(lengths.size());
        int n = zek::run_length_code_lengths(lengths.data(), int(lengths.size()), out.data());
        Symbols got;
        for (int k = 0; k < n; ++k) got.push_back({out[size_t(k)] & 31, out[size_t(k)] >> 5});
        EXPECT_EQ(got, expected) << "lengths: " << lengths.size() << " × " << int(lengths[0]);
    }
}

// ---------------------------------------------------------------------------
// Arguments and allocation failures
// ---------------------------------------------------------------------------

TEST(ZlibCompress, InvalidArgumentsReturn2AndNoOutput) {
    const uint8_t byte = 1;
    uint8_t* out = reinterpret_cast<uint8_t*>(&out);
    size_t size = 99;
    EXPECT_EQ(zek::zlib_compress(&byte, 1, 1, nullptr, &size), zek::ENCODE_INVALID);
    EXPECT_EQ(zek::zlib_compress(&byte, 1, 1, &out, nullptr), zek::ENCODE_INVALID);
    struct Case {
        const uint8_t* data;
        size_t size;
        int level;
    } cases[] = {
        {&byte, 1, -1}, {&byte, 1, 10}, {&byte, size_t(0x80000000u), 1}, {nullptr, 1, 1},
    };
    for (const auto& c : cases) {
        out = reinterpret_cast<uint8_t*>(&out);
        size = 99;
        EXPECT_EQ(zek::zlib_compress(c.data, c.size, c.level, &out, &size), zek::ENCODE_INVALID);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(size, 0u);
    }
    // No data and no size is an empty input, not an error.
    EXPECT_EQ(zek::zlib_compress(nullptr, 0, 1, &out, &size), zek::ENCODE_OK);
    std::free(out);
}

TEST(ZlibCompress, EveryAllocationFailureReturns1AndNoOutput) {
    // 150000 mixed bytes outgrow the sink's first buffer at every level.
    std::vector<uint8_t> in = mixed_bytes(150000, 21);
    for (int level : {0, 1, 6}) {
        SCOPED_TRACE(level);
        uint64_t failed = walk_encoder_failures(
            [&](uint8_t** out, size_t* size) {
                return zek::zlib_compress(in.data(), in.size(), level, out, size);
            },
            compress(in, level));
        EXPECT_GE(failed, 3u); // the tables and a grown sink were met
    }
}

#include "encode/png/png.h"

#include "test_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <queue>
#include <string>
#include <vector>

using zek_test::Rng;

namespace {

using Freqs = std::vector<uint32_t>;
using Lengths = std::vector<uint8_t>;

Lengths lengths_for(const Freqs& f, int limit) {
    Lengths l(f.size(), 99);
    zek::huffman_lengths(f.data(), int(f.size()), limit, l.data());
    return l;
}

// Cost of an optimal unlimited Huffman code: the sum of all merged weights.
uint64_t optimal_cost(const Freqs& f) {
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> q;
    for (uint32_t v : f)
        if (v != 0) q.push(v);
    uint64_t cost = 0;
    while (q.size() > 1) {
        uint64_t a = q.top();
        q.pop();
        uint64_t b = q.top();
        q.pop();
        cost += a + b;
        q.push(a + b);
    }
    return cost;
}

// Used symbols and only they get lengths, within the limit; two or more
// fill the code space exactly; rarer symbols never get shorter codes; and
// where the limit did not bite the code is optimal.
void check_code(const Freqs& f, int limit, const Lengths& l) {
    int used = 0;
    uint64_t kraft = 0, cost = 0;
    int longest = 0;
    for (size_t s = 0; s < f.size(); ++s) {
        ASSERT_EQ(f[s] != 0, l[s] != 0) << "symbol " << s;
        ASSERT_LE(l[s], limit) << "symbol " << s;
        if (l[s] == 0) continue;
        ++used;
        kraft += uint64_t(1) << (limit - l[s]);
        cost += uint64_t(f[s]) * l[s];
        longest = std::max(longest, int(l[s]));
        for (size_t t = 0; t < f.size(); ++t) {
            if (f[t] != 0 && f[t] < f[s]) {
                ASSERT_GE(l[t], l[s]) << s << " vs " << t;
            }
        }
    }
    if (used >= 2) {
        EXPECT_EQ(kraft, uint64_t(1) << limit);
        if (longest < limit) {
            EXPECT_EQ(cost, optimal_cost(f));
        } else {
            EXPECT_GE(cost, optimal_cost(f));
        }
    }
}

Freqs fibonacci(size_t n) {
    Freqs f(n);
    uint64_t a = 1, b = 1;
    for (auto& v : f) {
        v = uint32_t(std::min<uint64_t>(a, UINT32_MAX));
        uint64_t next = a + b;
        a = b;
        b = next;
    }
    return f;
}

} // namespace

TEST(HuffmanLengths, SmallCasesFollowTheConstruction) {
    const std::pair<Freqs, Lengths> cases[] = {
        {{0, 0, 0}, {0, 0, 0}},
        {{0, 5, 0}, {0, 1, 0}},
        {{1, 1}, {1, 1}},
        {{1, 1, 2, 4}, {3, 3, 2, 1}},
        // The leaf of weight 2 goes before the equal internal node, which
        // keeps the tree flat: all four codes are 2 bits.
        {{1, 1, 2, 2}, {2, 2, 2, 2}},
        // Equal frequencies: the smaller symbol sorts first and so gets the
        // longer code when lengths are handed out.
        {{3, 1, 1, 3}, {2, 3, 3, 1}},
        {{0, 2, 0, 1, 1, 0}, {0, 1, 0, 2, 2, 0}},
    };
    for (const auto& [freqs, expected] : cases) EXPECT_EQ(lengths_for(freqs, 15), expected);
}

TEST(HuffmanLengths, FibonacciFrequenciesAreLimited) {
    struct Case {
        size_t n;
        int limit;
    } cases[] = {{30, 15}, {45, 15}, {19, 7}, {286, 15}, {128, 7}, {16, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + ", limit " + std::to_string(c.limit));
        // Fibonacci weights make the unlimited tree a chain as deep as the
        // alphabet; past the 45th term they are flat at the 32-bit maximum.
        Freqs f = fibonacci(c.n);
        Lengths l = lengths_for(f, c.limit);
        check_code(f, c.limit, l);
        EXPECT_EQ(*std::max_element(l.begin(), l.end()), c.limit);
    }
    // As many symbols as the limit allows codes: every length is the limit.
    Lengths l = lengths_for(fibonacci(128), 7);
    EXPECT_EQ(l, Lengths(128, 7));
}

TEST(HuffmanLengths, SeededTablesGiveCompleteLimitedCodes) {
    Rng rng{5};
    for (int round = 0; round < 300; ++round) {
        int limit = round % 3 == 0 ? 7 : 15;
        size_t n = 2 + rng.below(limit == 7 ? 127 : 285);
        Freqs f(n);
        int sparsity = int(rng.below(4));
        for (auto& v : f)
            v = rng.below(4) < uint32_t(sparsity) ? 0 : (rng.next() >> rng.below(32));
        SCOPED_TRACE("round " + std::to_string(round));
        check_code(f, limit, lengths_for(f, limit));
    }
}

TEST(HuffmanCodes, AreCanonicalAndBitReversed) {
    // The example of RFC 1951, 3.2.2: lengths (3, 3, 3, 3, 3, 2, 4, 4) give
    // 010, 011, 100, 101, 110, 00, 1110, 1111.
    const uint8_t lengths[8] = {3, 3, 3, 3, 3, 2, 4, 4};
    const uint16_t msb_first[8] = {0b010, 0b011, 0b100, 0b101, 0b110, 0b00, 0b1110, 0b1111};
    uint16_t codes[8];
    zek::huffman_codes(lengths, 8, codes);
    for (int s = 0; s < 8; ++s) {
        uint16_t reversed = 0;
        for (int k = 0; k < lengths[s]; ++k)
            reversed = uint16_t(reversed << 1 | ((codes[s] >> k) & 1));
        EXPECT_EQ(reversed, msb_first[s]) << "symbol " << s;
    }
}

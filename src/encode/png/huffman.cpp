// Length-limited Huffman code lengths and canonical codes for DEFLATE blocks.
//
// The tree comes from van Leeuwen's two-queue construction over leaves sorted
// by frequency; lengths beyond the limit are folded back with the Kraft-sum
// repair that zlib-style encoders use.  Every tie is broken by a fixed rule so
// that the lengths, and with them the output bytes, are reproducible.
#include "encode/png/png.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace zek {

namespace {

constexpr int kMaxCodeLength = 15; // DEFLATE's longest code

// A sorted leaf key: frequency above, symbol below, so that sorting the keys
// orders by frequency and breaks ties by the smaller symbol.
constexpr int kSymbolBits = 9;
static_assert((1 << kSymbolBits) >= kMaxHuffmanSymbols);

// Two-queue Huffman construction over `count` sorted leaves (count >= 2).
// Adds the number of leaves at each depth to `per_length`, depths beyond
// `limit` counted at `limit`; returns whether any leaf was deeper.
bool count_leaf_depths(const uint64_t* leaves, int count, int limit, int* per_length) {
    uint64_t node_weight[kMaxHuffmanSymbols];
    int node_parent[kMaxHuffmanSymbols];
    int leaf_parent[kMaxHuffmanSymbols];
    int next_leaf = 0;
    int next_node = 0;
    for (int made = 0; made < count - 1; ++made) {
        uint64_t weight = 0;
        for (int pick = 0; pick < 2; ++pick) {
            // On equal weights the leaf goes first: it keeps the tree shallower.
            bool take_leaf = next_leaf < count &&
                             (next_node == made || (leaves[next_leaf] >> kSymbolBits) <=
                                                       node_weight[next_node]);
            if (take_leaf) {
                weight += leaves[next_leaf] >> kSymbolBits;
                leaf_parent[next_leaf++] = made;
            } else {
                weight += node_weight[next_node];
                node_parent[next_node++] = made;
            }
        }
        node_weight[made] = weight;
    }
    // Parents are made after their children, so one downward sweep from the
    // root (the last node) gives every depth.
    int node_depth[kMaxHuffmanSymbols];
    int root = count - 2;
    node_depth[root] = 0;
    for (int k = root - 1; k >= 0; --k) node_depth[k] = node_depth[node_parent[k]] + 1;
    bool too_deep = false;
    for (int k = 0; k < count; ++k) {
        int depth = node_depth[leaf_parent[k]] + 1;
        too_deep |= depth > limit;
        ++per_length[std::min(depth, limit)];
    }
    return too_deep;
}

// Moves codes down from shorter lengths until the clamped counts describe a
// complete prefix code again (Kraft sum exactly 1).  Each step splits the
// longest code below the limit into two one level deeper and drops one code
// at the limit, lowering the excess by one unit of 2^-limit.
void repair_kraft_sum(int* per_length, int limit) {
    int64_t excess = -(int64_t(1) << limit);
    for (int l = 1; l <= limit; ++l) excess += int64_t(per_length[l]) << (limit - l);
    while (excess > 0) {
        int l = limit - 1;
        while (per_length[l] == 0) --l;
        assert(l >= 1);
        --per_length[l];
        per_length[l + 1] += 2;
        --per_length[limit];
        --excess;
    }
}

} // namespace

void huffman_lengths(const uint32_t* frequencies, int n, int limit, uint8_t* lengths) {
    assert(n >= 0 && n <= kMaxHuffmanSymbols && limit >= 1 && limit <= kMaxCodeLength);
    uint64_t leaves[kMaxHuffmanSymbols];
    int count = 0;
    for (int s = 0; s < n; ++s) {
        lengths[s] = 0;
        if (frequencies[s] != 0)
            leaves[count++] = uint64_t(frequencies[s]) << kSymbolBits | unsigned(s);
    }
    if (count == 0) return;
    if (count == 1) {
        lengths[leaves[0] & ((1u << kSymbolBits) - 1)] = 1;
        return;
    }
    std::sort(leaves, leaves + count);

    int per_length[kMaxCodeLength + 1] = {};
    if (count_leaf_depths(leaves, count, limit, per_length)) repair_kraft_sum(per_length, limit);

    // Longest codes to the least frequent symbols, in sorted order.
    int next = 0;
    for (int l = limit; l >= 1; --l)
        for (int k = 0; k < per_length[l]; ++k)
            lengths[leaves[next++] & ((1u << kSymbolBits) - 1)] = uint8_t(l);
}

void huffman_codes(const uint8_t* lengths, int n, uint16_t* codes) {
    int per_length[kMaxCodeLength + 1] = {};
    for (int s = 0; s < n; ++s) ++per_length[lengths[s]];
    per_length[0] = 0;
    unsigned next_code[kMaxCodeLength + 1] = {};
    unsigned code = 0;
    for (int l = 1; l <= kMaxCodeLength; ++l) {
        code = (code + unsigned(per_length[l - 1])) << 1;
        next_code[l] = code;
    }
    for (int s = 0; s < n; ++s) {
        unsigned l = lengths[s];
        if (l == 0) {
            codes[s] = 0;
            continue;
        }
        unsigned value = next_code[l]++;
        unsigned reversed = 0;
        for (unsigned k = 0; k < l; ++k, value >>= 1) reversed = reversed << 1 | (value & 1);
        codes[s] = uint16_t(reversed);
    }
}

} // namespace zek

// The allocation walk over one encoder call: every run with a failed
// allocation returns ENCODE_NO_MEMORY and leaves the outputs null/zero; the
// run that goes whole gives `expected`.
#pragma once

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "encode/png/png.h"
#include "testing/allocation_walk.h"

namespace zek_test {

// `encode(out, size)` runs the encoder and returns its result.  Returns how
// many runs failed.
template <typename Encode>
uint64_t walk_encoder_failures(Encode encode, const std::vector<uint8_t>& expected) {
    struct Outcome {
        zek::EncodeResult result;
        uint8_t* out;
        size_t size;
    };
    return zek::test::walk_allocation_failures(
        [&] {
            Outcome o{zek::ENCODE_OK, nullptr, 0};
            o.result = encode(&o.out, &o.size);
            return o;
        },
        [&](const Outcome& o, bool injected, uint64_t k) {
            if (injected) {
                EXPECT_EQ(o.result, zek::ENCODE_NO_MEMORY) << "k = " << k;
                EXPECT_EQ(o.out, nullptr) << "k = " << k;
                EXPECT_EQ(o.size, 0u) << "k = " << k;
            } else {
                EXPECT_EQ(o.result, zek::ENCODE_OK);
                EXPECT_EQ(std::vector<uint8_t>(o.out, o.out + o.size), expected);
            }
            std::free(o.out);
        });
}

} // namespace zek_test

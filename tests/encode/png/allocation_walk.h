// Walks every allocation of an encoder call: the k-th allocation fails for
// k = 1, 2, ... until the call succeeds.  Each earlier step must return 1 and
// leave the outputs null/zero (the sanitizer build checks nothing leaks); the
// final output must equal `expected`.
#pragma once

#include "encode/png/png.h"
#include "support/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace zek_test {

// `encode(out, size)` runs the encoder and returns its result code.  Returns
// how many steps failed.
template <typename Encode>
uint64_t walk_allocation_failures(Encode encode, const std::vector<uint8_t>& expected) {
    for (uint64_t k = 1; k < 1000; ++k) {
        uint8_t* out = nullptr;
        size_t size = 0;
        zek::set_allocation_failure(k);
        int rc = encode(&out, &size);
        zek::set_allocation_failure(0);
        if (rc == zek::ENCODE_OK) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + size), expected);
            std::free(out);
            return k - 1;
        }
        EXPECT_EQ(rc, zek::ENCODE_NO_MEMORY) << "k = " << k;
        EXPECT_EQ(out, nullptr) << "k = " << k;
        EXPECT_EQ(size, 0u) << "k = " << k;
        if (rc != zek::ENCODE_NO_MEMORY) return k;
    }
    ADD_FAILURE() << "the encoder never succeeded";
    return 0;
}

} // namespace zek_test

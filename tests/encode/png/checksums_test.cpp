#include "encode/png/png.h"

#include "test_data.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace {

const uint8_t* text(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

} // namespace

TEST(Checksums, KnownValues) {
    EXPECT_EQ(zek::crc32(0, text("123456789"), 9), 0xCBF43926u);
    EXPECT_EQ(zek::crc32(0, text("IEND"), 4), 0xAE426082u);
    EXPECT_EQ(zek::crc32(0, nullptr, 0), 0u);
    EXPECT_EQ(zek::adler32(1, text("Wikipedia"), 9), 0x11E60398u);
    EXPECT_EQ(zek::adler32(1, nullptr, 0), 1u);
}

TEST(Checksums, AgreeWithZlibAcrossLengthsAndSplits) {
    // Lengths around the eight-byte steps and the 5552-byte reduction run;
    // all-0xFF bytes push the Adler sums to their largest values.
    std::vector<uint8_t> noise = zek_test::noise_bytes(300000, 4);
    std::vector<uint8_t> ones(300000, 0xFF);
    for (const auto* data : {&noise, &ones}) {
        for (size_t n : {0u, 1u, 7u, 8u, 9u, 5551u, 5552u, 5553u, 11104u, 65536u, 300000u}) {
            SCOPED_TRACE(n);
            const uint8_t* p = data->data();
            EXPECT_EQ(zek::crc32(0, p, n), ::crc32(0, p, uInt(n)));
            EXPECT_EQ(zek::adler32(1, p, n), ::adler32(1, p, uInt(n)));
            // Continuing a checksum gives the one over the whole range.
            for (size_t split : {size_t(1), n / 3, n - n / 5}) {
                if (split > n) continue;
                EXPECT_EQ(zek::crc32(zek::crc32(0, p, split), p + split, n - split),
                          ::crc32(0, p, uInt(n)));
                EXPECT_EQ(zek::adler32(zek::adler32(1, p, split), p + split, n - split),
                          ::adler32(1, p, uInt(n)));
            }
        }
    }
}

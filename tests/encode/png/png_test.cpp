/*
 * Tests the PNG encoder from several independent sides. Files are decoded with libpng and compared
 * with the source pixels, split into chunks to check the container, and inflated with the block
 * reader so that the filtered rows can be compared with plain reference filters. Pinned checksums
 * then hold the exact bytes, and the two row-filter functions are also called directly. The last
 * tests cover rejected arguments and failed allocations. Most tests go through `encode`, which
 * takes ownership of the encoder's buffer and frees it.
 */
#include "encode/png/png.h"

#include "encoder_walk.h"
#include "inflate_blocks.h"
#include "test_data.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace zek_test;

namespace {

// The seed comes from the dimensions alone, so 300x200 uses 300 * 31 + 200 = 9500 in each test
// that builds it. Changing the formula changes the pixels behind the pinned checksums.
struct Image {
    const char* name;
    ImageKind kind;
    uint32_t width, height;
    std::vector<uint8_t> pixels() const {
        return make_image(kind, width, height, width * 31 + height);
    }
};

std::string label(const Image& im, int level) {
    return std::string(im.name) + " " + std::to_string(im.width) + "x" + std::to_string(im.height) +
           ", level " + std::to_string(level);
}

// `px` must hold w * h * 4 bytes. The encoder's buffer is copied and then released with std::free,
// so callers have nothing to clean up. A failed call is recorded but does not stop the test; with
// null and zero outputs the result is an empty vector.
std::vector<uint8_t> encode(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, int level) {
    uint8_t* out = nullptr;
    size_t n = 0;
    EXPECT_EQ(zek::encode_png(px.data(), w, h, level, &out, &n), zek::ENCODE_OK);
    std::vector<uint8_t> v(out, out + n);
    std::free(out);
    return v;
}

std::vector<uint8_t> libpng_decode(const std::vector<uint8_t>& png, uint32_t w, uint32_t h) {
    png_image image;
    // libpng's simplified API wants the structure zeroed and the version set before the first read
    // call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        ADD_FAILURE() << image.message;
        return {};
    }
    EXPECT_EQ(image.width, w);
    EXPECT_EQ(image.height, h);
    // Set after the header is read, because that call fills in the file's own format.
    // PNG_IMAGE_SIZE depends on it, so the buffer must be sized afterwards; RGBA means 4 bytes per
    // pixel.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr))
        ADD_FAILURE() << image.message;
    return px;
}

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
    uint32_t crc;
};

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Starts behind the 8-byte signature. Each chunk costs 12 bytes besides its data: length, type and
// CRC at 4 each. A chunk that runs past the end stops the walk and is left out, so callers notice
// damage through the chunk count or the total size.
std::vector<Chunk> chunks_of(const std::vector<uint8_t>& png) {
    std::vector<Chunk> chunks;
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t n = be32(&png[at]);
        if (at + 12 + n > png.size()) break;
        chunks.push_back({std::string(png.begin() + long(at) + 4, png.begin() + long(at) + 8),
                          {png.begin() + long(at) + 8, png.begin() + long(at + 8 + n)},
                          be32(&png[at + 8 + n])});
        at += 12 + n;
    }
    return chunks;
}

// The zlib stream of the single IDAT, decoded by our block reader.
Inflated idat_stream(const std::vector<uint8_t>& png) {
    // Takes the first IDAT and ignores later ones; that there is just one is checked by the
    // signature and chunk test.
    for (const Chunk& c : chunks_of(png))
        if (c.type == "IDAT") return inflate_zlib(c.data.data(), c.data.size());
    return {"no IDAT", {}, {}};
}

// ---------------------------------------------------------------------------
// Reference filters, written straight from PNG (ISO/IEC 15948)
// ---------------------------------------------------------------------------

int paeth(int a, int b, int c) {
    // Done in int so that nothing wraps. With a = 10, b = 20, c = 15, p is 15 and the distances
    // are 5, 5 and 0, so c wins. Ties go to a, then b, then c: a = b = 12, c = 10 gives distances
    // 2, 2, 4 and picks a.
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Filter `type` applied to a row; a null `prev` is the row above the first.
std::vector<uint8_t> reference_filter(int type, const uint8_t* row, const uint8_t* prev, size_t n) {
    std::vector<uint8_t> out;
    for (size_t j = 0; j < n; ++j) {
        // Four bytes are one RGBA pixel, so a is the same channel of the pixel to the left.
        // Neighbours outside the image count as 0. Prediction uses the raw bytes, not the filtered
        // ones.
        int a = j >= 4 ? row[j - 4] : 0, b = prev ? prev[j] : 0;
        int c = prev && j >= 4 ? prev[j - 4] : 0;
        int predictor[5] = {0, a, b, (a + b) / 2, paeth(a, b, c)};
        // The difference wraps modulo 256: 5 - 10 is stored as 251, and a decoder adding 10 gets 5
        // back.
        out.push_back(uint8_t(row[j] - predictor[type]));
    }
    return out;
}

// The type byte and filtered row the scoring rule picks.
std::vector<uint8_t> reference_filtered_row(const uint8_t* row, const uint8_t* prev, size_t n) {
    std::vector<uint8_t> best;
    long best_score = -1;
    for (int type = 0; type < 5; ++type) {
        // Without a row above, type 2 would produce the same bytes as type 0 and lose the tie, so
        // skipping it does not alter the choice.
        if (type == 2 && prev == nullptr) continue;
        std::vector<uint8_t> f = reference_filter(type, row, prev, n);
        long score = 0;
        // Each byte counts as its distance from 0 when read as signed: 3 adds 3, and 251 adds 256
        // - 251 = 5.
        for (uint8_t v : f) score += v < 128 ? v : 256 - v;
        // The strict comparison keeps the lowest type on a tie. A score of -1 means that no
        // candidate has been taken yet.
        if (best_score < 0 || score < best_score) {
            // The type byte goes in front, as in the inflated image data, so results can be
            // appended or compared directly.
            best = {uint8_t(type)};
            best.insert(best.end(), f.begin(), f.end());
            best_score = score;
        }
    }
    return best;
}

// Entries 0 and 4 are picked by index in the chunk test, so inserting or reordering images changes
// what it covers. The 4096-pixel sides are the largest the encoder accepts; 4097 is rejected in
// the argument test.
const Image kImages[] = {
    {"noise", ImageKind::noise, 1, 1},
    {"gradient", ImageKind::gradient, 4096, 1},
    {"gradient", ImageKind::gradient, 1, 4096},
    {"transparent", ImageKind::transparent, 64, 64},
    {"noise", ImageKind::noise, 300, 200},
    {"gradient", ImageKind::gradient, 256, 256},
    {"flat", ImageKind::flat, 256, 256},
    {"shapes", ImageKind::shapes, 257, 129},
    // 1 MiB of pixels: many blocks, and repeats far beyond the window.
    {"shapes", ImageKind::shapes, 512, 512},
};

} // namespace

// ---------------------------------------------------------------------------
// Output decodes with libpng
// ---------------------------------------------------------------------------

TEST(EncodePng, RoundTripsThroughLibpngAtEveryLevel) {
    for (const Image& im : kImages) {
        std::vector<uint8_t> px = im.pixels();
        for (int level = 0; level <= 9; ++level) {
            SCOPED_TRACE(label(im, level));
            EXPECT_EQ(libpng_decode(encode(px, im.width, im.height, level), im.width, im.height),
                      px);
        }
    }
}

TEST(EncodePng, WritesSignatureIhdrOneIdatAndIend) {
    for (const Image& im : {kImages[0], kImages[4]}) {
        SCOPED_TRACE(label(im, 1));
        std::vector<uint8_t> png = encode(im.pixels(), im.width, im.height, 1);
        const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        // Stops here if the file is too short for the memcmp below.
        ASSERT_GE(png.size(), 8u);
        EXPECT_EQ(std::memcmp(png.data(), signature, 8), 0);
        std::vector<Chunk> chunks = chunks_of(png);
        ASSERT_EQ(chunks.size(), 3u);
        // Adds up the signature and every parsed chunk. Equality with the file size proves that
        // nothing follows the last chunk and that the walk did not stop early.
        size_t total = 8;
        for (const Chunk& c : chunks) {
            // A chunk's CRC covers the type and the data but not the length field.
            std::vector<uint8_t> typed(c.type.begin(), c.type.end());
            typed.insert(typed.end(), c.data.begin(), c.data.end());
            EXPECT_EQ(c.crc, ::crc32(0, typed.data(), uInt(typed.size()))) << c.type;
            total += 12 + c.data.size();
        }
        EXPECT_EQ(total, png.size());
        const uint8_t w[4] = {uint8_t(im.width >> 24), uint8_t(im.width >> 16),
                              uint8_t(im.width >> 8), uint8_t(im.width)};
        const uint8_t h[4] = {uint8_t(im.height >> 24), uint8_t(im.height >> 16),
                              uint8_t(im.height >> 8), uint8_t(im.height)};
        EXPECT_EQ(chunks[0].type, "IHDR");
        // After the big-endian dimensions come bit depth 8, colour type 6 (RGBA), and zeros for
        // compression, filter method and no interlacing.
        EXPECT_EQ(chunks[0].data, (std::vector<uint8_t>{w[0], w[1], w[2], w[3], h[0], h[1], h[2],
                                                        h[3], 8, 6, 0, 0, 0}));
        EXPECT_EQ(chunks[1].type, "IDAT");
        EXPECT_EQ(chunks[2].type, "IEND");
        // IEND has no data, so its 12 bytes, CRC included, are the same in every PNG.
        EXPECT_EQ(std::vector<uint8_t>(png.end() - 12, png.end()),
                  (std::vector<uint8_t>{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
    }
}

// ---------------------------------------------------------------------------
// Row filters
// ---------------------------------------------------------------------------

TEST(EncodePng, EachRowCarriesTheLowestScoringFilter) {
    std::vector<Image> images(std::begin(kImages), std::end(kImages));
    // Widths of 1 to 5 pixels run the scalar tail on its own.
    for (uint32_t w = 1; w <= 5; ++w) images.push_back({"noise", ImageKind::noise, w, 6});
    for (const Image& im : images) {
        // The same expectation at a low and a high level shows that the filter choice does not
        // depend on the compression level.
        for (int level : {1, 9}) {
            SCOPED_TRACE(label(im, level));
            std::vector<uint8_t> px = im.pixels();
            Inflated r = idat_stream(encode(px, im.width, im.height, level));
            // Without a clean decode the output may be cut short, and comparing rows would only
            // hide the real error.
            ASSERT_EQ(r.error, "");
            size_t row_bytes = size_t(im.width) * 4;
            std::vector<uint8_t> expected;
            for (uint32_t y = 0; y < im.height; ++y) {
                const uint8_t* row = &px[y * row_bytes];
                // The row above is passed unfiltered, straight from the source pixels; the first
                // row has none.
                std::vector<uint8_t> f =
                    reference_filtered_row(row, y == 0 ? nullptr : row - row_bytes, row_bytes);
                expected.insert(expected.end(), f.begin(), f.end());
            }
            ASSERT_EQ(r.output, expected);
        }
    }
}

TEST(EncodePng, FullyTransparentRowsAllUseTypeZero) {
    // Every candidate scores 0 and the lowest type wins the tie.
    Inflated r = idat_stream(encode(make_image(ImageKind::transparent, 40, 30, 0), 40, 30, 1));
    // A row is one type byte plus 40 * 4 pixel bytes, 161 in all. The size must hold before the
    // loop indexes by it.
    ASSERT_EQ(r.output.size(), 30u * 161);
    for (size_t y = 0; y < 30; ++y) EXPECT_EQ(r.output[y * 161], 0) << "row " << y;
}

TEST(EncodePng, OneByOneImageHoldsOneFilterByteAndOnePixel) {
    // With no neighbours every prediction is 0, so each candidate leaves the bytes unchanged and
    // scores 10 + 20 + 30 + 40 = 100.
    const std::vector<uint8_t> px = {10, 20, 30, 40};
    Inflated r = idat_stream(encode(px, 1, 1, 1));
    // Sub (type 1) sees a zero left neighbour and scores the same as None.
    EXPECT_EQ(r.output, (std::vector<uint8_t>{0, 10, 20, 30, 40}));
}

TEST(EncodePng, LevelZeroStoresUnfilteredRows) {
    const Image im{"shapes", ImageKind::shapes, 200, 100};
    std::vector<uint8_t> px = im.pixels();
    Inflated r = idat_stream(encode(px, im.width, im.height, 0));
    ASSERT_EQ(r.error, "");
    std::vector<uint8_t> expected;
    for (uint32_t y = 0; y < im.height; ++y) {
        // Each stored row still needs its filter type byte, here 0, in front of the 200 * 4 = 800
        // pixel bytes.
        expected.push_back(0);
        expected.insert(expected.end(), px.begin() + long(y * 800),
                        px.begin() + long(y * 800 + 800));
    }
    EXPECT_EQ(r.output, expected);
    // 100 rows of 801 bytes exceed the 65535 that a stored block's 16-bit length can express, so
    // one block is not enough.
    ASSERT_EQ(r.blocks.size(), 2u); // 80100 bytes
    for (const auto& b : r.blocks) EXPECT_EQ(b.type, 0);
}

TEST(FilterRow, VectorAndScalarStepsAgreeWithTheReference) {
    // Widths around the sixteen-byte step, seeded rows of mixed smoothness,
    // and guard bytes behind the output that must stay untouched.
    Rng rng{8};
    for (uint32_t w : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 17u, 100u, 4096u}) {
        for (int round = 0; round < 20; ++round) {
            size_t n = size_t(w) * 4;
            std::vector<uint8_t> prev(n), row(n);
            // A power of two from 1 to 256. Small values give smooth rows with small differences,
            // large ones come close to noise, so different filters get to win.
            uint32_t spread = 1u << rng.below(9);
            for (size_t j = 0; j < n; ++j) {
                // Builds on the byte 4 positions earlier, the same channel of the pixel to the
                // left, so the row is smooth along its length. The sum wraps to 8 bits.
                prev[j] = uint8_t(j > 4 ? prev[j - 4] + rng.below(spread) : rng.next());
                row[j] = uint8_t(prev[j] + rng.below(spread));
            }
            // Every fourth round runs as a first row, with no row above.
            bool first = round % 4 == 0;
            std::vector<uint8_t> out(n + 16, 0xA5);
            uint8_t type =
                zek::filter_row(row.data(), first ? nullptr : prev.data(), n, out.data());
            // filter_row returns the type and writes only the filtered bytes, while the reference
            // puts the type in front, so the two parts are joined before comparing.
            std::vector<uint8_t> got{type};
            got.insert(got.end(), out.begin(), out.begin() + long(n));
            ASSERT_EQ(got, reference_filtered_row(row.data(), first ? nullptr : prev.data(), n))
                << "width " << w << ", round " << round;
            for (size_t g = n; g < out.size(); ++g) ASSERT_EQ(out[g], 0xA5);
        }
    }
}

TEST(ApplyRowFilter, EveryTypeMatchesTheReferenceOnEdgeValues) {
    // Bytes drawn mostly from the ends and the middle of the range make the
    // Paeth distances tie and saturate often.
    const uint8_t edges[] = {0, 1, 2, 127, 128, 129, 253, 254, 255};
    Rng rng{13};
    // About a quarter of the bytes are arbitrary; the rest come from the nine edge values.
    auto draw = [&] { return rng.below(4) == 0 ? uint8_t(rng.next()) : edges[rng.below(9)]; };
    for (uint32_t w : {1u, 3u, 4u, 5u, 17u, 4096u}) {
        size_t n = size_t(w) * 4;
        for (int round = 0; round < 8; ++round) {
            std::vector<uint8_t> prev(n), row(n);
            // Draws for the two rows alternate in a fixed order, so the seed reproduces the same
            // data on each run.
            for (size_t j = 0; j < n; ++j) prev[j] = draw(), row[j] = draw();
            const uint8_t* above = round % 4 == 0 ? nullptr : prev.data();
            // All five types run even with no row above, including type 2, which the scoring skips
            // there. The missing row must then act as zeros.
            for (int type = 0; type < 5; ++type) {
                // A fresh buffer per type keeps one type's output from standing in for bytes that
                // the next fails to write.
                std::vector<uint8_t> out(n + 16, 0xA5);
                zek::apply_row_filter(type, row.data(), above, n, out.data());
                ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + long(n)),
                          reference_filter(type, row.data(), above, n))
                    << "type " << type << ", width " << w << ", round " << round;
                for (size_t g = n; g < out.size(); ++g) ASSERT_EQ(out[g], 0xA5);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Reproducible bytes
// ---------------------------------------------------------------------------

TEST(EncodePng, OutputBytesAreFixed) {
    // CRC-32 of whole PNG files.  The rules for filters, matches, blocks and
    // codes fix every byte; a change here changes the library's output.
    const Image images[] = {
        {"shapes", ImageKind::shapes, 257, 129},
        {"noise", ImageKind::noise, 64, 64},
        {"gradient", ImageKind::gradient, 256, 256},
    };
    // One row per image in the order above, one column per level from 0 to 9. Neighbouring levels
    // may share a value, as noise does from 2 to 6. The values also depend on the generated
    // pixels, so changing make_image or the seed formula invalidates them too.
    const uint32_t expected[3][10] = {
        {0x0C1C08DE, 0xF64D9A78, 0xB6F75A62, 0xE10C1467, 0xB79E28F7,
         0x9BD4B2E4, 0x9BD4B2E4, 0x363EE2AF, 0xD758E867, 0x72D1AFC0},
        {0x2A70364E, 0x5356272B, 0x9DAB4D1E, 0x9DAB4D1E, 0x9DAB4D1E,
         0x9DAB4D1E, 0x9DAB4D1E, 0x8EB49AF4, 0x8EB49AF4, 0x8EB49AF4},
        {0xE8C38682, 0xE8172C46, 0x753DFF7D, 0x0D32984A, 0xF5719753,
         0xDDF65325, 0xB8D16C3B, 0xFA852C50, 0xD03071EA, 0xBC41303E},
    };
    for (int k = 0; k < 3; ++k)
        for (int level = 0; level <= 9; ++level) {
            std::vector<uint8_t> png =
                encode(images[k].pixels(), images[k].width, images[k].height, level);
            EXPECT_EQ(::crc32(0, png.data(), uInt(png.size())), expected[k][level])
                << label(images[k], level);
        }
}

// ---------------------------------------------------------------------------
// Arguments and allocation failures
// ---------------------------------------------------------------------------

TEST(EncodePng, InvalidArgumentsReturn2AndNoOutput) {
    // Large enough for the 4097-pixel cases at 4 bytes per pixel, so a lapsed size check would
    // show up as a failed expectation, not as a read past the buffer.
    const std::vector<uint8_t> px(4097 * 4, 0);
    uint8_t* out = nullptr;
    size_t size = 0;
    // Either output pointer may be null; the call must report this and not write through it.
    EXPECT_EQ(zek::encode_png(px.data(), 1, 1, 1, nullptr, &size), zek::ENCODE_INVALID);
    EXPECT_EQ(zek::encode_png(px.data(), 1, 1, 1, &out, nullptr), zek::ENCODE_INVALID);
    struct Case {
        const uint8_t* pixels;
        uint32_t width, height;
        int level;
    } cases[] = {
        {nullptr, 1, 1, 1},     {px.data(), 0, 1, 1},    {px.data(), 1, 0, 1},
        {px.data(), 4097, 1, 1}, {px.data(), 1, 4097, 1}, {px.data(), 1, 1, 10},
        {px.data(), 1, 1, -1},
    };
    for (const auto& c : cases) {
        // Starts with a non-null pointer and a non-zero size, so the checks below prove that the
        // encoder itself cleared them. The pointer is a mere marker and is never read through or
        // freed.
        out = reinterpret_cast<uint8_t*>(&out);
        size = 99;
        EXPECT_EQ(zek::encode_png(c.pixels, c.width, c.height, c.level, &out, &size),
                  zek::ENCODE_INVALID)
            << c.width << "x" << c.height << ", level " << c.level;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(size, 0u);
    }
}

TEST(EncodePng, EveryAllocationFailureReturns1AndNoOutput) {
    // Noise outgrows the sink's first buffer, so growth is walked too.
    const Image im{"noise", ImageKind::noise, 150, 150};
    std::vector<uint8_t> px = im.pixels();
    // Level 0 stores its data and level 1 compresses it, so the walk covers both paths.
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        // The expected bytes are an argument and so are encoded before the walk starts; `px` is
        // built earlier still. Neither is exposed to the injected failures.
        uint64_t failed = walk_encoder_failures(
            [&](uint8_t** out, size_t* size) {
                return zek::encode_png(px.data(), im.width, im.height, level, out, size);
            },
            encode(px, im.width, im.height, level));
        // A lower bound, so the test cannot pass by walking a call in which hardly any allocation
        // was made to fail.
        EXPECT_GE(failed, 3u); // the filtered image, the sink and its growth
    }
}

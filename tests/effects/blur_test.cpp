// Blur and shadows: the kernel, region shifts, bilinear resampling, effect
// validation, and the drawn result of shadows and blur through sources.
#include <cmath>
#include <cstring>
#include <algorithm>
#include <bit>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/render_fixture.h"

namespace zek::test {
namespace {

// Tests blurring from the single kernel weight up to the finished image. Several inner loops exist
// in forms picked by a level: level 0 must run, higher ones return false where they are not
// available, and those that run must give the same results exactly. Above that, whole planes are
// blurred and compared with a plain sum or with the fast paths off. The scene tests compile a
// source text, render it at a given size and read pixels as four doubles, the colour already
// multiplied by alpha.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ===========================================================================
// Kernel
// ===========================================================================

TEST(Kernel, UnitSigmaHasRadiusThreeAndGaussianWeights) {
    double k[8] = {};
    ASSERT_EQ(make_kernel(1.0, k, 8), RASTER_OK);
    // These are exp(-i * i / 2) for i from 0 to 3. Only one half of the kernel is stored, so the
    // sum takes the centre once and the other weights twice: 1 + 2 x 0.753 = 2.506, which makes
    // the centre weight about 0.399.
    const double raw[4] = {1, std::exp(-0.5), std::exp(-2.0), std::exp(-4.5)};
    double sum = raw[0] + 2 * (raw[1] + raw[2] + raw[3]);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(k[i], raw[i] / sum, 1e-16) << i;
    EXPECT_EQ(k[4], 0.0); // untouched past the radius
    double total = k[0];
    for (int i = 1; i <= 3; ++i) total += 2 * k[i];
    EXPECT_NEAR(total, 1.0, 1e-15);
}

TEST(Kernel, ZeroSigmaAndFailures) {
    double k[2] = {7, 7};
    // The capacity passed is 1 although the array has two places: k[1] keeping its 7 shows that
    // sigma 0 writes a single weight.
    ASSERT_EQ(make_kernel(0.0, k, 1), RASTER_OK);
    EXPECT_EQ(k[0], 1.0);
    EXPECT_EQ(k[1], 7.0);
    struct Case {
        double sigma;
        size_t capacity;
        int32_t code;
    };
    // The radius is 3 sigma rounded up, with a cap of 4096. A sigma of 4096 / 3 just reaches it,
    // and 1e-9 more rounds up to 4097; the capacity of 5000 makes sure that the cap and not the
    // buffer is what refuses it.
    const Case cases[] = {
        {kNaN, 8, RASTER_NON_FINITE},       {kInf, 8, RASTER_NON_FINITE},
        {-0.5, 8, RASTER_BAD_ARGUMENT},     {4096.0 / 3 + 1e-9, 5000, RASTER_BUDGET},
        {1.0, 3, RASTER_BAD_ARGUMENT}, // radius 3 needs 4 weights
    };
    for (const Case& c : cases) {
        std::vector<double> w(c.capacity);
        EXPECT_EQ(make_kernel(c.sigma, w.data(), c.capacity), c.code) << c.sigma;
    }
    // The largest radius builds, and its far weights underflow to zero
    // without reaching exp with a huge argument.
    std::vector<double> big(4097);
    EXPECT_EQ(make_kernel(4096.0 / 3, big.data(), big.size()), RASTER_OK);
    std::vector<double> tiny(2);
    // The radius is 1 here, so there are two weights. One step is 1e300 sigmas from the centre,
    // which leaves that weight at zero and gives the centre everything.
    EXPECT_EQ(make_kernel(1e-300, tiny.data(), tiny.size()), RASTER_OK);
    EXPECT_EQ(tiny[0], 1.0);
    EXPECT_EQ(tiny[1], 0.0);
}

// The separable blur written out plainly: every output value is the sum
// over l ascending of K[|l|] times its neighbour, clamped after each pass.
std::vector<double> reference_blur(const std::vector<double>& src, Rect c, Rect g, int channels,
                                   const double* k, int64_t r) {
    // c is the stored rectangle and g the part to blur; c has to reach r pixels beyond g on each
    // side, or at() would index outside the plane.
    const int64_t cw = c.x1 - c.x0;
    auto at = [&](const std::vector<double>& v, int64_t x, int64_t y, int ch) {
        return v[static_cast<size_t>(((y - c.y0) * cw + (x - c.x0)) * channels + ch)];
    };
    auto clamp = [](double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); };
    // Both start as copies, so pixels outside g keep their source values in the result. The test
    // compares the whole plane and thereby expects blur_surface to leave that margin alone.
    std::vector<double> mid = src, out = src;
    for (int ch = 0; ch < channels; ++ch) {
        // The horizontal pass also covers r rows above and below g, because the vertical pass
        // reads them.
        for (int64_t y = g.y0 - r; y < g.y1 + r; ++y)
            for (int64_t x = g.x0; x < g.x1; ++x) {
                double sum = 0;
                // Floating-point sums depend on their order; adding in another one could differ in
                // the last bit and fail the exact comparison.
                for (int64_t l = -r; l <= r; ++l) sum = sum + k[l < 0 ? -l : l] * at(src, x + l, y, ch);
                mid[static_cast<size_t>(((y - c.y0) * cw + (x - c.x0)) * channels + ch)] = clamp(sum);
            }
        for (int64_t y = g.y0; y < g.y1; ++y)
            for (int64_t x = g.x0; x < g.x1; ++x) {
                double sum = 0;
                for (int64_t l = -r; l <= r; ++l) sum = sum + k[l < 0 ? -l : l] * at(mid, x, y + l, ch);
                out[static_cast<size_t>(((y - c.y0) * cw + (x - c.x0)) * channels + ch)] = clamp(sum);
            }
    }
    return out;
}

// The kernel K[0..r] spread over all 2r + 1 taps, as the content passes
// take it: kf[l] = K[|l - r|].
std::vector<double> spread_kernel(const std::vector<double>& k, int64_t r) {
    std::vector<double> kf(2 * static_cast<size_t>(r) + 1);
    for (int64_t l = 0; l <= 2 * r; ++l)
        kf[static_cast<size_t>(l)] = k[static_cast<size_t>(l < r ? r - l : l - r)];
    return kf;
}

TEST(Kernel, ContentSumsGiveTheScalarSumsAtEveryLevel) {
    // Random rows with zero gaps: every form must add the same taps in the
    // same order as the scalar one, across block edges and tails.
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int64_t r : {1, 3, 17, 40}) {
        std::vector<double> k(static_cast<size_t>(r) + 1);
        ASSERT_EQ(make_kernel(static_cast<double>(r) / 3, k.data(), k.size()), RASTER_OK);
        const std::vector<double> kf = spread_kernel(k, r);
        const int64_t count = 203;
        std::vector<double> src(static_cast<size_t>(count + 2 * r), 0.0);
        std::vector<int64_t> runs;
        for (int64_t x = 5; x + 9 < count + 2 * r; x += 23) {
            runs.push_back(x);
            runs.push_back(x + 9);
            for (int64_t j = x; j < x + 9; ++j) src[static_cast<size_t>(j)] = unit(rng);
        }
        std::vector<double> expected(static_cast<size_t>(count), -1), got;
        ASSERT_TRUE(convolve_runs_at(0, expected.data(), src.data(), kf.data(), r, 0, count,
                                     runs.data(), runs.size() / 2, false));
        // The full sum with every zero tap agrees too.
        std::vector<double> full(static_cast<size_t>(count));
        convolve_row_scalar(full.data(), src.data(), 1, k.data(), r, count);
        EXPECT_EQ(expected, full) << r;
        // Rows: a column pass over 77 columns and a few tap ranges.
        const int64_t columns = 77, rows = 2 * r + 1;
        std::vector<double> plane(static_cast<size_t>(columns * rows));
        for (double& v : plane) v = unit(rng) < 0.3 ? 0 : unit(rng);
        const int64_t taps[4] = {0, r / 2, r, 2 * r};
        std::vector<double> column_expected(static_cast<size_t>(columns));
        ASSERT_TRUE(convolve_rows_at(0, column_expected.data(), plane.data(), columns, kf.data(),
                                     columns, taps, 2));
        for (int level : {1, 2}) {
            for (bool phase_copies : {false, true}) {
                got.assign(static_cast<size_t>(count), -1);
                if (convolve_runs_at(level, got.data(), src.data(), kf.data(), r, 0, count,
                                     runs.data(), runs.size() / 2, phase_copies)) {
                    EXPECT_EQ(got, expected) << "level " << level << " r " << r;
                }
            }
            std::vector<double> column_got(static_cast<size_t>(columns), -1);
            if (convolve_rows_at(level, column_got.data(), plane.data(), columns, kf.data(),
                                 columns, taps, 2)) {
                EXPECT_EQ(column_got, column_expected) << "level " << level << " r " << r;
            }
        }
        // Four rows at once, each over its own range: alike, staggered so
        // that no source row serves all four, and cut short at either end.
        std::vector<double> tall(static_cast<size_t>(columns * (rows + 3)));
        for (double& v : tall) v = unit(rng) < 0.3 ? 0 : unit(rng);
        const int64_t cases[][4][2] = {{{0, 2 * r}, {0, 2 * r}, {0, 2 * r}, {0, 2 * r}},
                                       {{0, 0}, {2 * r, 2 * r}, {0, r}, {r, 2 * r}},
                                       {{r / 2, r}, {1, 2 * r}, {0, r / 3}, {2 * r, 2 * r}}};
        for (const auto& ranges : cases) {
            std::vector<double> four_expected(static_cast<size_t>(4 * columns));
            for (int64_t j = 0; j < 4; ++j) {
                ASSERT_TRUE(convolve_rows_at(0, four_expected.data() + j * columns,
                                             tall.data() + j * columns, columns, kf.data(), columns,
                                             ranges[j], 1));
            }
            for (int level : {0, 1, 2}) {
                std::vector<double> four_got(static_cast<size_t>(4 * columns), -1);
                if (convolve_rows4_at(level, four_got.data(), columns, tall.data(), columns,
                                      kf.data(), columns, ranges)) {
                    EXPECT_EQ(four_got, four_expected) << "level " << level << " r " << r;
                }
            }
        }
        // Eight rows: the four cases above for the first four rows, each
        // row's own range mirrored for the last four.
        std::vector<double> taller(static_cast<size_t>(columns * (rows + 7)));
        for (double& v : taller) v = unit(rng) < 0.3 ? 0 : unit(rng);
        for (const auto& ranges : cases) {
            int64_t eight[8][2];
            for (int64_t j = 0; j < 4; ++j) {
                eight[j][0] = ranges[j][0];
                eight[j][1] = ranges[j][1];
                eight[7 - j][0] = ranges[j][0];
                eight[7 - j][1] = ranges[j][1];
            }
            std::vector<double> eight_expected(static_cast<size_t>(8 * columns));
            for (int64_t j = 0; j < 8; ++j) {
                ASSERT_TRUE(convolve_rows_at(0, eight_expected.data() + j * columns,
                                             taller.data() + j * columns, columns, kf.data(),
                                             columns, eight[j], 1));
            }
            for (int level : {0, 2}) {
                std::vector<double> eight_got(static_cast<size_t>(8 * columns), -1);
                if (convolve_rows8_at(level, eight_got.data(), columns, taller.data(), columns,
                                      kf.data(), columns, eight)) {
                    EXPECT_EQ(eight_got, eight_expected)
                        << "eight rows, level " << level << " r " << r;
                }
            }
        }
    }
}

TEST(Kernel, LongRowsGiveTheScalarSumsThroughPhaseCopies) {
    // Rows past several chunks of phase copies, starting off a vector
    // boundary, dense and sparse: the source holds exactly count + 2r
    // values, so a copy that reads past them shows under the sanitizers.
    std::mt19937_64 rng(78);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int64_t r : {8, 40, 96}) {
        std::vector<double> k(static_cast<size_t>(r) + 1);
        ASSERT_EQ(make_kernel(static_cast<double>(r) / 3, k.data(), k.size()), RASTER_OK);
        const std::vector<double> kf = spread_kernel(k, r);
        for (bool dense : {true, false}) {
            const int64_t count = 1301, x_first = 13;
            std::vector<double> src(static_cast<size_t>(count + 2 * r), 0.0);
            std::vector<int64_t> runs;
            for (int64_t x = 3; x < count + 2 * r; x += dense ? count + 2 * r : 97) {
                const int64_t end = dense ? count + 2 * r - 3 : std::min(x + 31, count + 2 * r);
                runs.push_back(x);
                runs.push_back(end);
                for (int64_t j = x; j < end; ++j) src[static_cast<size_t>(j)] = unit(rng);
            }
            std::vector<double> expected(static_cast<size_t>(count), -1);
            ASSERT_TRUE(convolve_runs_at(0, expected.data(), src.data(), kf.data(), r, x_first,
                                         count, runs.data(), runs.size() / 2, false));
            for (int level : {1, 2}) {
                std::vector<double> got(static_cast<size_t>(count), -1);
                if (convolve_runs_at(level, got.data(), src.data(), kf.data(), r, x_first, count,
                                     runs.data(), runs.size() / 2, true)) {
                    EXPECT_EQ(got, expected)
                        << "level " << level << " r " << r << " dense " << dense;
                }
            }
            // The same row as the pixels of a colour surface: each channel a
            // scaled copy of the row (one of them zero), every channel's sums
            // the one-channel sums of its values.
            const double scale[4] = {0.5, 1, 0, 0.25};
            std::vector<double> pixels(4 * src.size());
            for (size_t j = 0; j < src.size(); ++j)
                for (size_t c = 0; c < 4; ++c) pixels[4 * j + c] = src[j] * scale[c];
            std::vector<double> pixel_expected(4 * static_cast<size_t>(count), -1);
            ASSERT_TRUE(convolve_pixels_at(0, pixel_expected.data(), pixels.data(), kf.data(), r,
                                           x_first, count, runs.data(), runs.size() / 2, false));
            for (size_t c = 0; c < 4; ++c) {
                std::vector<double> channel(src.size()), sums(static_cast<size_t>(count), -1);
                for (size_t j = 0; j < src.size(); ++j) channel[j] = pixels[4 * j + c];
                ASSERT_TRUE(convolve_runs_at(0, sums.data(), channel.data(), kf.data(), r, x_first,
                                             count, runs.data(), runs.size() / 2, false));
                for (size_t x = static_cast<size_t>(x_first); x < static_cast<size_t>(count); ++x)
                    ASSERT_EQ(pixel_expected[4 * x + c], sums[x]) << "channel " << c << " x " << x;
            }
            for (int level : {1, 2}) {
                for (bool phase_copies : {false, true}) {
                    std::vector<double> got(4 * static_cast<size_t>(count), -1);
                    if (convolve_pixels_at(level, got.data(), pixels.data(), kf.data(), r, x_first,
                                           count, runs.data(), runs.size() / 2, phase_copies)) {
                        EXPECT_EQ(got, pixel_expected)
                            << "pixels, level " << level << " r " << r << " dense " << dense;
                    }
                }
            }
        }
    }
}

TEST(Blur, ClampFormsGiveTheScalarValues) {
    // Values around both bounds, both zeros, a NaN with a payload and the
    // infinities, at stride 1 and 4, with the odd one in the vector part or
    // in the tail of one of three rows: the same bits and the same
    // finiteness in every form.
    const double values[] = {0.0, -0.0, 1e-300, -1e-300, 0.5, 1.0, 1.0000000000000002, 2.0, -3.0,
                             std::bit_cast<double>(uint64_t{0x7ff8000000000005}), kInf,
                             -kInf};
    std::mt19937_64 rng(11);
    for (int64_t count : {3, 8, 29}) {
        for (int64_t step : {1, 4}) {
            for (int64_t rows : {1, 3}) {
                for (int odd : {-1, 1, static_cast<int>(count) - 1}) {
                    // Rows count + 2 apart in the source, count * step + 3 in
                    // the target: the gaps must stay as they were.
                    const int64_t from_stride = count + 2, to_stride = count * step + 3;
                    std::vector<double> from(static_cast<size_t>(rows * from_stride), 5.0);
                    for (int64_t j = 0; j < rows; ++j)
                        for (int64_t x = 0; x < count; ++x)
                            from[static_cast<size_t>(j * from_stride + x)] = values[rng() % 9];
                    if (odd >= 0)
                        from[static_cast<size_t>((rows - 1) * from_stride + odd)] =
                            values[9 + rng() % 3];
                    std::vector<double> expected(static_cast<size_t>(rows * to_stride), 7.0);
                    bool finite = false;
                    ASSERT_TRUE(clamp_run_at(0, &finite, from.data(), from_stride, expected.data(),
                                             to_stride, count, rows, step));
                    EXPECT_EQ(finite, odd < 0);
                    std::vector<double> got(expected.size(), 7.0);
                    bool got_finite = !finite;
                    if (!clamp_run_at(1, &got_finite, from.data(), from_stride, got.data(),
                                      to_stride, count, rows, step))
                        continue;
                    EXPECT_EQ(got_finite, finite) << count << " " << step << " " << odd;
                    for (size_t i = 0; i < got.size(); ++i)
                        ASSERT_EQ(std::bit_cast<uint64_t>(got[i]),
                                  std::bit_cast<uint64_t>(expected[i]))
                            << count << " " << step << " " << rows << " " << odd << ": " << i;
                }
            }
        }
    }
}

TEST(Blur, ContentPassesGiveTheStraightforwardPixels) {
    // Sparse surfaces: solid blocks (uniform windows), noisy patches and
    // wide zero margins, blurred with and without the content passes.  The
    // wide region takes colour surfaces through strips of 84 pixels: radii
    // up to the strip's width, solid blocks wide enough for uniform windows
    // inside one strip's reach, content across strip edges and a last strip
    // narrower than the rest.
    struct Case {
        Rect g;
        std::vector<double> sigmas;
        std::vector<Rect> solid, noisy;
        Rect dirty;
    };
    const Case cases[] = {
        {{0, 0, 300, 260}, {0.7, 4.0, 30.0}, {{40, 30, 200, 180}},
         {{60, 50, 90, 70}, {220, 200, 240, 250}}, {40, 30, 240, 250}},
        {{0, 0, 700, 120}, {4.0, 10.0, 25.0}, {{20, 10, 330, 60}, {500, 70, 690, 110}},
         {{80, 30, 100, 40}, {160, 0, 175, 120}, {420, 5, 424, 118}}, {-60, -60, 760, 180}},
    };
    std::mt19937_64 rng(2027);
    std::uniform_real_distribution<double> unit(0, 1);
    for (const Case& test : cases) {
        for (int channels : {1, 4}) {
            for (double sigma : test.sigmas) {
                RasterState state;
                raster_state_init(&state, 512);
                raster_worker_create(&state, "worker");
                const Rect g = test.g;
                int64_t r = static_cast<int64_t>(std::ceil(3 * sigma));
                Rect c;
                ASSERT_TRUE(expand_rect(g, r, false, &c));
                FilterSurface a, b;
                ASSERT_TRUE(new_plane(&state, c, channels, &a));
                ASSERT_TRUE(new_plane(&state, c, channels, &b));
                auto fill = [&](Rect box, bool solid) {
                    for (int64_t y = box.y0; y < box.y1; ++y)
                        for (int64_t x = box.x0; x < box.x1; ++x)
                            for (int ch = 0; ch < channels; ++ch)
                                surface_at(a, x, y)[ch] = solid ? 0.25 * (ch + 1) : unit(rng);
                };
                for (const Rect& box : test.solid) fill(box, true);
                for (const Rect& box : test.noisy) fill(box, false);
                a.dirty = rect_intersect(test.dirty, c);
                std::copy(a.pixels, a.pixels + a.bytes / sizeof(double), b.pixels);
                b.dirty = a.dirty;
                ASSERT_TRUE(blur_surface(&state, &a, g, sigma));
                set_fast_paths(false);
                ASSERT_TRUE(blur_surface(&state, &b, g, sigma));
                set_fast_paths(true);
                EXPECT_TRUE(std::equal(a.pixels, a.pixels + a.bytes / sizeof(double), b.pixels))
                    << channels << " channels, sigma " << sigma << ", width " << g.x1 - g.x0;
                release_surface(&state, &a);
                release_surface(&state, &b);
                raster_state_release(&state);
            }
        }
    }
}

TEST(Kernel, BlurEqualsThePlainSeparableSum) {
    std::mt19937_64 rng(4096);
    std::uniform_real_distribution<double> unit(-0.05, 1.1);
    for (int channels : {1, 4}) {
        RasterState state;
        raster_state_init(&state, 64);
        raster_worker_create(&state, "worker");
        const double sigma = 1.3; // radius 4
        const int64_t r = 4;
        const Rect g{-3, 5, 36, 22}; // 39 wide: every width the vector form handles
        Rect c;
        ASSERT_TRUE(expand_rect(g, r, false, &c));
        FilterSurface s;
        ASSERT_TRUE(new_plane(&state, c, channels, &s));
        std::vector<double> before(s.bytes / sizeof(double));
        for (double& v : before) v = unit(rng);
        std::copy(before.begin(), before.end(), s.pixels);
        s.dirty = c; // every pixel was written
        double k[5];
        ASSERT_EQ(make_kernel(sigma, k, 5), RASTER_OK);
        std::vector<double> expected = reference_blur(before, c, g, channels, k, r);
        ASSERT_TRUE(blur_surface(&state, &s, g, sigma)) << state.error_message;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), s.pixels)) << channels;
        EXPECT_TRUE(s.full.x0 == g.x0 && s.full.y1 == g.y1);
        for (size_t i = 0; i < state.worker->row_capacity; ++i) ASSERT_EQ(state.worker->row[i], 0.0);
        // A non-finite value anywhere in reach poisons the sum.
        s.pixels[7 * channels] = kInf;
        // The infinity sits in the top row of c, at x = 0 and y = 1. That is outside g, which
        // starts at y = 5, but exactly 4 rows above it and so just within the radius.
        EXPECT_FALSE(blur_surface(&state, &s, g, sigma));
        EXPECT_EQ(state.error_code, RASTER_NON_FINITE);
        EXPECT_STREQ(state.error_message, "non-finite filter convolution");
        release_surface(&state, &s);
        raster_state_release(&state);
    }
}

TEST(Kernel, VectorRowsGiveTheScalarSums) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<double> src(4000), k(40);
    for (double& v : src) v = unit(rng);
    src[100] = -0.0;
    for (int64_t r : {0, 1, 3, 17}) {
        ASSERT_EQ(make_kernel(static_cast<double>(r) / 3, k.data(), k.size()), RASTER_OK);
        for (int64_t count : {0, 1, 4, 15, 16, 37, 64}) {
            // The step is the distance between taps: 1 runs along a row, and 53 imitates a column
            // in a plane 53 wide.
            for (int64_t step : {1, 53}) {
                // Six places more than the largest count, all 9 at first, so a write past the end
                // shows as a difference.
                std::vector<double> a(70, 9), b(70, 9);
                convolve_row_scalar(a.data(), src.data(), step, k.data(), r, count);
                if (!convolve_row_vector(b.data(), src.data(), step, k.data(), r, count))
                    GTEST_SKIP() << "no vector form on this processor";
                for (size_t i = 0; i < a.size(); ++i)
                    ASSERT_EQ(std::bit_cast<uint64_t>(a[i]), std::bit_cast<uint64_t>(b[i]))
                        << r << " " << count << " " << step << " " << i;
            }
        }
    }
}

// ===========================================================================
// Regions and resampling
// ===========================================================================

TEST(Shift, SourceRectanglesOfShiftedResampling) {
    struct Case {
        Rect r;
        double dx, dy;
        int32_t code;
        Rect expected;
    };
    // The source is the rectangle moved back by the shift and widened to whole pixels: with dx =
    // 0.5 the columns 0 to 10 become -0.5 to 9.5, hence -1 to 10. In the last row the far edge is
    // 10 + 2147483638 = 2^31, one more than a signed 32-bit integer holds.
    const Case cases[] = {
        {{0, 0, 10, 10}, 2, 0, RASTER_OK, {-2, 0, 8, 10}},
        {{0, 0, 10, 10}, -3, 1, RASTER_OK, {3, -1, 13, 9}},
        // A half-pixel shift reads one more column.
        {{0, 0, 10, 10}, 0.5, 0, RASTER_OK, {-1, 0, 10, 10}},
        {{5, 5, 5, 9}, 1e300, 0, RASTER_OK, {5, 5, 5, 9}}, // empty: unchanged
        {{0, 0, 10, 10}, kNaN, 0, RASTER_NON_FINITE, {}},
        {{0, 0, 10, 10}, 0, -kInf, RASTER_NON_FINITE, {}},
        {{0, 0, 10, 10}, 3e9, 0, RASTER_BUDGET, {}},
        {{0, 0, 10, 10}, 0, -2147483638.0, RASTER_BUDGET, {}},
    };
    for (const Case& c : cases) {
        Rect out{};
        ASSERT_EQ(shift_rect(c.r, c.dx, c.dy, &out), c.code) << c.dx << " " << c.dy;
        if (c.code != RASTER_OK) continue;
        EXPECT_EQ(out.x0, c.expected.x0);
        EXPECT_EQ(out.y0, c.expected.y0);
        EXPECT_EQ(out.x1, c.expected.x1);
        EXPECT_EQ(out.y1, c.expected.y1);
    }
}

TEST(Resampling, BilinearBetweenNeighboursInsideThePlane) {
    // Values v(x, y) = x / 4 + y / 8 over [10, 14) x [20, 22).
    std::vector<double> values;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) values.push_back(x / 4.0 + y / 8.0);
    FilterSurface plane{{10, 20, 14, 22}, {10, 20, 14, 22}, {}, 4, 1, 64, values.data()};
    double v = -1;
    ASSERT_EQ(sample_bilinear(plane, 11, 20, 0, 0, &v), RASTER_OK);
    EXPECT_EQ(v, 0.25);
    // Half a pixel blends neighbours half and half, in both directions.
    ASSERT_EQ(sample_bilinear(plane, 12, 21, 0.5, 0.5, &v), RASTER_OK);
    // The shift is taken away from the position, so the sample point is 11.5, 20.5. Columns 11 and
    // 12 of both rows weigh a quarter each, and the result is 0.4375.
    EXPECT_EQ(v, (0.25 + 0.5 + (0.25 + 0.125) + (0.5 + 0.125)) / 4);
    // Reading past the plane, or a non-finite value, fails.
    EXPECT_EQ(sample_bilinear(plane, 13, 20, -0.5, 0, &v), RASTER_BAD_ARGUMENT);
    EXPECT_EQ(sample_bilinear(plane, 9, 20, 0, 0, &v), RASTER_BAD_ARGUMENT);
    EXPECT_EQ(sample_bilinear(plane, 11, 20, kNaN, 0, &v), RASTER_NON_FINITE);
    EXPECT_EQ(sample_bilinear(plane, 11, 20, 0, 3e9, &v), RASTER_BUDGET);
    // plane points into values, so the edit reaches it; values[1] is the pixel at 11, 20.
    values[1] = kInf;
    EXPECT_EQ(sample_bilinear(plane, 11, 20, 0, 0, &v), RASTER_NON_FINITE);
    values[1] = 3; // results are clamped to [0, 1]
    ASSERT_EQ(sample_bilinear(plane, 11, 20, 0, 0, &v), RASTER_OK);
    EXPECT_EQ(v, 1.0);
}

// ===========================================================================
// Effect validation
// ===========================================================================

TEST(EffectValidation, BadGroupDataIsRefusedWithItsMessage) {
    struct Case {
        const char* what;
        void (*plant)(SceneNode&);
        int32_t code;
        const char* message;
    };
    // The region planning cases share one message, so only the code tells a non-finite value from
    // a bad one or one that is too large.
    const Case cases[] = {
        {"alpha NaN", [](SceneNode& g) { g.alpha = kNaN; }, RASTER_NON_FINITE,
         "non-finite group alpha"},
        {"alpha 1.5", [](SceneNode& g) { g.alpha = 1.5; }, RASTER_BAD_ARGUMENT,
         "invalid group alpha"},
        {"alpha -0.1", [](SceneNode& g) { g.alpha = -0.1; }, RASTER_BAD_ARGUMENT,
         "invalid group alpha"},
        {"five shadows", [](SceneNode& g) { g.shadow_count = 5; }, RASTER_BAD_ARGUMENT,
         "too many shadows"},
        {"colour infinite", [](SceneNode& g) { g.shadows[1].color[2] = kInf; }, RASTER_NON_FINITE,
         "non-finite shadow color"},
        {"colour above 1", [](SceneNode& g) { g.shadows[0].color[3] = 1.25; },
         RASTER_BAD_ARGUMENT, "invalid shadow color"},
        {"offset NaN", [](SceneNode& g) { g.shadows[0].dx = kNaN; }, RASTER_NON_FINITE,
         "filter region/radius planning failed (radius cap 4096, byte cap 536870912)"},
        {"offset far away", [](SceneNode& g) { g.shadows[1].dy = 1e12; }, RASTER_BUDGET,
         "filter region/radius planning failed (radius cap 4096, byte cap 536870912)"},
        {"negative blur", [](SceneNode& g) { g.blur = -1; }, RASTER_BAD_ARGUMENT,
         "filter region/radius planning failed (radius cap 4096, byte cap 536870912)"},
        {"shadow sigma NaN", [](SceneNode& g) { g.shadows[1].sigma = kNaN; }, RASTER_NON_FINITE,
         "filter region/radius planning failed (radius cap 4096, byte cap 536870912)"},
    };
    for (const Case& c : cases) {
        // Compiled anew for each case, because plant changes the scene in place. It has two
        // shadows, which the cases reach as shadows[0] and shadows[1].
        SourceScene scene("V3 { :r CWW8 CWW4 }::~1+22r+!11~1k%0.5");
        ASSERT_TRUE(scene.ok()) << scene.compiled.message();
        // The bad value goes in after compiling, so it is the renderer that has to refuse it.
        c.plant(scene.root(0));
        Rendered r = render(scene.view, 64);
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
    }
}

TEST(EffectValidation, WorkOverTheBudgetNamesItsStep) {
    // At n = 1024 one canvas unit is 16 pixels.
    struct Case {
        const char* source;
        const char* message;
    };
    // Sigma 80 is 1280 pixels and its radius 3840, below the cap of 4096, so planning passes and
    // the work is what fails. The first figure is 7681 taps times 1024 x 8704 pixels for one pass
    // and 1024 x 1024 for the other, plus the 3841 kernel weights. Sigma 100 gives a radius of
    // 4800 and is stopped by the cap instead.
    const Case cases[] = {
        {"V3 { :r CWW8 }::~80", "group blur work requested 76514070273, allowed 4294967296"},
        {"V3 { :r CWW8 }::+00~80r", "shadow blur work requested 76595072769, allowed 4294967296"},
        {"V3 { :r CWW8 }::~100",
         "filter region/radius planning failed (radius cap 4096, byte cap 536870912)"},
    };
    for (const Case& c : cases) {
        SourceScene scene(c.source);
        ASSERT_TRUE(scene.ok()) << scene.compiled.message();
        Rendered r = render(scene.view, 1024);
        EXPECT_EQ(r.code, RASTER_BUDGET) << c.source;
        EXPECT_EQ(r.message, c.message) << c.source;
    }
}

// ===========================================================================
// Drawn effects
// ===========================================================================

const double kRed[3] = {0xED / 255.0, 0x52 / 255.0, 0x62 / 255.0};
const double kInk[3] = {0x11 / 255.0, 0x11 / 255.0, 0x11 / 255.0};

TEST(Shadows, RowFormsComposeTheScalarPixels) {
    // Rows of every length up to three vector steps and a tail, plane values
    // beyond [0, 1] that the clamp takes in, group pixels over the whole
    // range: drop and inner shadows give the scalar bytes, and a value that
    // is not finite anywhere in the row is reported by every form.
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> unit(0, 1), wide(-0.5, 1.5);
    const double color[4] = {0.9, 0.25, 0.6, 1};
    for (bool inner : {false, true}) {
        for (int64_t n = 0; n <= 15; ++n) {
            for (double bad : {0.0, kNaN, kInf, -kInf}) {
                std::vector<double> v(static_cast<size_t>(n)), a(v.size()), px(4 * v.size());
                for (double& x : v) x = wide(rng);
                for (double& x : a) x = unit(rng);
                for (size_t i = 0; i < v.size(); ++i) {
                    const double alpha = unit(rng) < 0.3 ? 0 : unit(rng);
                    for (size_t c = 0; c < 3; ++c) px[4 * i + c] = alpha * unit(rng);
                    px[4 * i + 3] = alpha;
                }
                if (bad != 0 && n > 0) v[static_cast<size_t>(n / 2)] = bad;
                std::vector<double> expected = px;
                bool expected_finite = false;
                ASSERT_TRUE(shadow_row_at(0, &expected_finite, expected.data(), v.data(), a.data(),
                                          n, color, 0.55, inner));
                EXPECT_EQ(expected_finite, bad == 0 || n == 0);
                std::vector<double> got = px;
                bool finite = true;
                if (!shadow_row_at(1, &finite, got.data(), v.data(), a.data(), n, color, 0.55,
                                   inner))
                    continue;
                EXPECT_EQ(finite, expected_finite) << n << " inner " << inner;
                if (expected_finite) {
                    EXPECT_EQ(got, expected) << n << " inner " << inner;
                }
            }
        }
    }
}

TEST(Shadows, DropShadowIsABandOfTheOffsetWidthBehindTheSquare) {
    // An opaque black square over [8, 16)^2 with a drop shadow (2, 0) in r.
    SourceScene scene("V3 { :#000 R88880 }::+20r");
    ASSERT_TRUE(scene.ok()) << scene.compiled.message();
    Rendered r = render(scene.view, 64);
    ASSERT_EQ(r.code, 0) << r.message;
    // At size 64 one unit is one pixel. The loops take in two pixels around square and shadow
    // together, where nothing may be drawn.
    for (int y = 6; y < 18; ++y) {
        for (int x = 6; x < 20; ++x) {
            const double* p = r.at(x, y);
            bool square = x >= 8 && x < 16 && y >= 8 && y < 16;
            bool band = x >= 16 && x < 18 && y >= 8 && y < 16;
            if (square) {
                // Black here means that the red shadow lies behind the opaque square, not on it.
                EXPECT_EQ(p[0], 0.0);
                EXPECT_EQ(p[3], 1.0) << x << "," << y;
            } else if (band) {
                for (int c = 0; c < 3; ++c) EXPECT_EQ(p[c], kRed[c]) << x << "," << y;
                EXPECT_EQ(p[3], 1.0);
            } else {
                EXPECT_EQ(p[3], 0.0) << x << "," << y;
            }
        }
    }
}

TEST(Shadows, InnerShadowDarkensOnlyPartlyCoveredEdges) {
    // White square from x = 8.5: column 8 is half covered.  An unshifted,
    // unblurred inner shadow gives that column w = (1 - a) a ca = 0.25.
    SourceScene scene("V3 { :#fff .R8W80808000 }::+!00k");
    ASSERT_TRUE(scene.ok()) << scene.compiled.message();
    Rendered r = render(scene.view, 64);
    ASSERT_EQ(r.code, 0) << r.message;
    const double* edge = r.at(8, 10);
    // The content keeps 1 - w = 0.75 of its value and the shadow adds its colour times w, giving
    // an alpha of 0.625.
    EXPECT_EQ(edge[3], 0.5 * 0.75 + 0.25);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(edge[c], 0.5 * 0.75 + kInk[c] * 0.25);
    const double* inside = r.at(12, 10);
    // Full coverage makes 1 - a zero, so w is 0 and the white stays; outside the square a itself
    // is 0.
    EXPECT_EQ(inside[0], 1.0);
    EXPECT_EQ(inside[3], 1.0);
    EXPECT_EQ(r.at(7, 10)[3], 0.0);
}

TEST(Shadows, DropShadowGoesUnderTheContentAndInnerShadowOver) {
    // Half-opaque white square, a drop shadow one pixel right and an inner
    // shadow one pixel right, both in k.
    SourceScene scene("V3 { :#fff%0.5 R88880 }::+10k+!10k");
    ASSERT_TRUE(scene.ok()) << scene.compiled.message();
    Rendered r = render(scene.view, 64);
    ASSERT_EQ(r.code, 0) << r.message;
    // Column 12: first the drop shadow behind the content (w = 0.5 under
    // alpha 0.5), then the inner shadow over it (w = (1 - 0.5) 0.5 = 0.25).
    double c = (kInk[0] * 0.5) * 0.5 + 0.5;
    // With the drop shadow under the content the alpha is 0.75; the inner shadow then brings it to
    // 0.75 x 0.75 + 0.25 = 0.8125.
    double a = 0.5 * 0.5 + 0.5;
    const double* mid = r.at(12, 10);
    EXPECT_EQ(mid[0], c * 0.75 + kInk[0] * 0.25);
    EXPECT_EQ(mid[3], a * 0.75 + 0.25);
    // Column 8: no drop shadow reaches it; the inner shadow lies over the
    // content where the shifted shape does not cover: w = (1 - 0) 0.5 1.
    const double* left = r.at(8, 10);
    EXPECT_EQ(left[0], 0.5 * 0.5 + kInk[0] * 0.5);
    EXPECT_EQ(left[3], 0.5 * 0.5 + 0.5);
    // Column 16: the drop shadow alone, w = 0.5.
    const double* right = r.at(16, 10);
    EXPECT_EQ(right[0], kInk[0] * 0.5);
    EXPECT_EQ(right[3], 0.5);
}

TEST(Blur, ZeroSigmaLeavesTheContentUnchanged) {
    SourceScene blurred("V3 { :r CWW8 :b CMM5 }::~0");
    SourceScene direct("V3 :r CWW8 :b CMM5");
    ASSERT_TRUE(blurred.ok() && direct.ok());
    // Compares all samples of the image exactly, so sigma 0 must not even round a value.
    EXPECT_EQ(render(blurred.view, 64).pixels, render(direct.view, 64).pixels);
}

TEST(Blur, HaloAtTheImageEdgeSeesContentBeyondIt) {
    // A blurred disc centred on the left edge: the image's edge pixels must
    // equal those of a render whose window reaches past the canvas.
    const char* source = "V3 { :r C0WA }::~2";
    SourceScene scene(source);
    ASSERT_TRUE(scene.ok()) << scene.compiled.message();
    const int32_t n = 64;
    std::vector<uint8_t> whole = to_rgba8(render(scene.view, n));
    uint8_t* wide = nullptr;
    RasterStatus status{};
    // The window starts 20 columns left of the canvas and 8 rows above it, so pixel x, y of the
    // whole image is x + 20, y + 8 in it. Both margins exceed the blur radius of 6.
    ASSERT_EQ(raster_viewport(&scene.view, n, -20, -8, n + 40, n + 16, &wide, &status), 0)
        << status.message;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            ASSERT_EQ(std::memcmp(&whole[pixel_offset(x, y, n)],
                                  &wide[pixel_offset(x + 20, y + 8, n + 40)], 4),
                      0)
                << x << "," << y;
    mem_free(wide);
    // Cutting the disc at the edge before blurring gives a weaker edge, so
    // the comparison above is not vacuous.
    SourceScene cut("V3 [C R00==0 ] { { :r C0WA }::@C }::~2");
    ASSERT_TRUE(cut.ok()) << cut.compiled.message();
    Rendered a = render(scene.view, n), b = render(cut.view, n);
    // The inner group is clipped before the outer one is blurred, so at column 0 the blur finds
    // nothing to the left. Column 8 lies more than 6 pixels from the edge, so its window does not
    // reach the cut.
    EXPECT_GT(a.at(0, 32)[3], b.at(0, 32)[3]);
    EXPECT_EQ(a.at(8, 32)[3], b.at(8, 32)[3]);
}

TEST(Blur, BlurredShadowsAndGroupsKeepTheirOrder) {
    // Clip and mask act on the blurred, shadowed result: the clip also cuts
    // the shadow and the halo.
    SourceScene scene("V3 [C R00W=0 ] { :r CWW8 }::~1+40~1k@C");
    ASSERT_TRUE(scene.ok()) << scene.compiled.message();
    Rendered r = render(scene.view, 64);
    ASSERT_EQ(r.code, 0) << r.message;
    for (int y = 0; y < 64; ++y)
        for (int x = 32; x < 64; ++x) ASSERT_EQ(r.at(x, y)[3], 0.0) << x << "," << y;
    // Just inside the clip something is drawn, so the zeros to the right come from the clip and
    // not from an empty scene.
    EXPECT_GT(r.at(31, 32)[3], 0.0);
}

} // namespace
} // namespace zek::test

// Prints the bit patterns of many numeric kernel results, one per line, so
// that builds by different compilers and optimisation levels can be compared
// byte for byte (tests/determinism/cross_build.py).  Every input is printed
// next to its results to make a difference easy to trace.
#include "kernel/kernel.h"

#include <bit>
#include <cinttypes>
#include <cstdio>

namespace {

using namespace zek;

void put(double v) {
    std::printf(" %016" PRIx64, std::bit_cast<uint64_t>(v));
}

// printf has no 128-bit conversion, so the value goes out as two zero-padded halves, high half
// first. Negatives show in two's complement: -1 is 32 f digits.
void put(int128 v) {
    const auto u = static_cast<uint128>(v);
    std::printf(" %016" PRIx64 "%016" PRIx64, static_cast<uint64_t>(u >> 64),
                static_cast<uint64_t>(u));
}

void put(Rational r) {
    put(r.num);
    put(r.den);
}

void end_line() {
    std::putchar('\n');
}

// Seeded generator so every build sees the same inputs.
uint64_t g_state = 0x2545f4914f6cdd1dULL;
// The multiply and add wrap modulo 2^64, which unsigned arithmetic defines. The shift folds high
// bits into the weaker low ones, which the callers' % operations rely on.
uint64_t next_random() {
    g_state = g_state * 6364136223846793005ULL + 1442695040888963407ULL;
    return g_state ^ (g_state >> 29);
}
double random_unit() {
    // Keeping 53 bits makes the conversion to double exact, so the result lies in [0, 1) and can't
    // round up to 1.
    return static_cast<double>(next_random() >> 11) * 0x1p-53;
}

void turn_line(double x) {
    std::printf("turn");
    put(x);
    const SinCos v = turn_sincos(x);
    put(v.cos);
    put(v.sin);
    const SinCos a = approx_sincos(x);
    put(a.cos);
    put(a.sin);
    Rational r;
    // The fraction is printed only on success, since r may hold nothing usable otherwise. A build
    // that disagrees about recognition therefore gives a line of different length.
    if (recognise_turn(x, &r)) put(r);
    end_line();
}

void turns() {
    for (int i = -8192; i <= 8192; ++i)
        turn_line(i / 1024.0);
    // Fractions are deliberately left unreduced, so 1/2 and 2/4 both appear.
    for (int q = 1; q <= 260; ++q)
        for (int p = -q; p <= q; ++p)
            turn_line(static_cast<double>(p) / q);
    for (int i = 0; i < 20000; ++i)
        turn_line(random_unit() * 8200.0 - 4100.0);
    const double specials[] = {0.1,    0.123456789, -1e-300,     0x1p52 + 1.0,
                               0x1p53, 1e300,       0x1p20 + 0.5};
    for (const double x : specials)
        turn_line(x);
}

void steps() {
    const double starts[] = {0.0, 0.25, 0.1, -0.375, 0.123456789, 1.0 / 3.0};
    const double sweeps[] = {1.0, -0.5, 0.2, 0.987654321, 2.0 / 7.0};
    const int32_t counts[] = {1, 3, 7, 64, 1000};
    for (const double a : starts) {
        for (const double b : sweeps) {
            for (const int32_t n : counts) {
                // The stride limits each n to at most seven samples: n = 1000 steps by 143 and
                // stops at 858, while n = 1 visits both 0 and 1.
                for (int32_t k = 0; k <= n; k += n / 7 + 1) {
                    std::printf("step %d %d", k, n);
                    put(a);
                    put(b);
                    const StepSinCos s = step_sincos(a, b, k, n);
                    put(s.cos);
                    put(s.sin);
                    put(s.turns);
                    end_line();
                }
            }
        }
    }
}

void directions() {
    // The grid takes in both axes and the origin, where both arguments are zero.
    for (int y = -24; y <= 24; ++y) {
        for (int x = -24; x <= 24; ++x) {
            std::printf("atan2 %d %d", y, x);
            put(turn_atan2(y, x));
            end_line();
        }
    }
    for (int i = 0; i < 20000; ++i) {
        const double y = random_unit() * 2.0 - 1.0;
        const double x = random_unit() * 2.0 - 1.0;
        std::printf("atan2");
        put(y);
        put(x);
        put(turn_atan2(y, x));
        end_line();
    }
}

void polynomials() {
    for (int i = 0; i <= 4096; ++i) {
        const double x = 0.7853981633974483 * i / 4096;
        const double t = i / 4096.0;
        std::printf("poly");
        put(x);
        put(kernel_cos(x));
        put(kernel_sin(x));
        put(kernel_atan(t));
        // Quadrant and t advance together, so each quadrant sees every fourth t; quadrant 0 gets
        // both ends, 0 and 1.
        const SinCos q = quarter_sincos(i % 4, t);
        put(q.cos);
        put(q.sin);
        end_line();
    }
}

int128 random_int128(int length) {
    const uint128 high = next_random();
    const uint128 v = (high << 64) | next_random();
    const uint128 top = static_cast<uint128>(1) << (length - 1);
    // Forcing the top bit gives a value of exactly length bits, so it is never zero. Length 1
    // always yields 1; lengths up to 127 stay positive.
    return static_cast<int128>((v & (top - 1)) | top);
}

void rationals() {
    for (int i = 0; i < 5000; ++i) {
        int128 num = random_int128(1 + static_cast<int>(next_random() % 126));
        if (next_random() % 2 != 0) num = -num;
        const int128 den = random_int128(1 + static_cast<int>(next_random() % 126));
        const Rational made = rational_make(num, den);
        Rational frac = made;
        const SinCos v = rational_sincos(&frac);
        std::printf("rational");
        put(num);
        put(den);
        put(made);
        // Printed after rational_sincos has had its address, so whatever that call leaves in frac
        // is compared too.
        put(frac);
        put(rational_to_double(made));
        put(int128_to_double(num));
        put(v.cos);
        put(v.sin);
        end_line();
    }
}

void headings() {
    // One heading accumulates through the whole loop, so an early difference can carry into later
    // lines.
    Heading h = {1, {0, 1}, 0.0};
    for (int i = 0; i < 2000; ++i) {
        const auto q = static_cast<int128>(1 + next_random() % 63);
        // The cast comes before the subtraction so that p can go negative; its range is -65 to 64.
        const auto p = static_cast<int128>(next_random() % 130) - 65;
        if (i == 1000) {
            // Drawn one at a time: argument evaluation order differs between compilers.
            const double dx = random_unit() - 0.5;
            const double dy = random_unit() - 0.5;
            heading_from_vector(&h, dx, dy);
        }
        heading_add(&h, rational_make(p, q));
        const SinCos v = heading_sincos(h);
        std::printf("heading %d", h.exact);
        put(heading_turns(h));
        put(v.cos);
        put(v.sin);
        end_line();
    }
}

} // namespace

// The random inputs come from one shared generator, so reordering these calls or adding a draw
// changes the inputs of later sections.
int main() {
    turns();
    steps();
    directions();
    polynomials();
    rationals();
    headings();
    return 0;
}

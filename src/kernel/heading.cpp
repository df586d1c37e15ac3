// Path headings: exact while every turn is a fraction, approximate for good
// once a direction has been measured from a vector.
#include "kernel/kernel.h"

#include <cmath>

namespace zek {

void heading_add(Heading* h, Rational r) {
    if (h->exact) {
        h->turns_exact = rational_frac(rational_add(h->turns_exact, r));
        return;
    }
    double v = std::fmod(h->turns + rational_to_double(r), 1.0);
    if (v < 0.0) v = v + 1.0; // may round up to 1, which means 0
    h->turns = v;
}

void heading_from_vector(Heading* h, double dx, double dy) {
    h->exact = 0;
    double v = turn_atan2(dy, dx);
    if (v < 0.0) v = v + 1.0;
    h->turns = v;
}

SinCos heading_sincos(const Heading& h) {
    if (h.exact) {
        Rational r = h.turns_exact;
        return rational_sincos(&r);
    }
    return approx_sincos(h.turns);
}

double heading_turns(const Heading& h) {
    return h.exact ? rational_to_double(h.turns_exact) : h.turns;
}

} // namespace zek

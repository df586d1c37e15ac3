#!/usr/bin/env python3
"""Prints the tables and constants of src/raster/encode_power.cpp.

Standard library only: the bins and their 1/c in exact rationals, logarithms
and powers of two in 80-digit decimals, each split into a high and a low
double.  The printed text is then formatted with clang-format.
"""
import math
import sys
from decimal import Decimal, getcontext
from fractions import Fraction

getcontext().prec = 80

LOG_BINS = 256  # bins of the mantissa [1, 2) for the logarithm
EXP_STEPS = 128  # steps 2^(j/128) for the exponential


def split(value):
    """A Decimal as the sum of two doubles: the nearest one and the rest."""
    hi = float(value)
    return hi, float(value - Decimal(hi))


def truncated(value, bits):
    """The double of `value` cut to `bits` significant bits, so that its
    products with small integers are exact."""
    mantissa, exponent = math.frexp(float(value))
    return math.ldexp(math.floor(mantissa * 2**bits) / 2**bits, exponent)


def inverse_centres():
    """Per bin, the multiple of 2^-9 that keeps m (1/c) - 1 smallest over
    the bin; every such r must stay below 2^-8 to be exact."""
    result, worst = [], Fraction(0)
    for i in range(LOG_BINS):
        low = 1 + Fraction(i, LOG_BINS)
        high = 1 + Fraction(i + 1, LOG_BINS) - Fraction(1, 2**52)
        best = min((max(abs(low * Fraction(n, 512) - 1), abs(high * Fraction(n, 512) - 1)),
                    Fraction(n, 512)) for n in range(256, 513))
        result.append(best[1])
        worst = max(worst, best[0])
    assert worst < Fraction(1, 256), "r would not be exact"
    return result


def table(out, name, values, per_line):
    out.write('alignas(64) constexpr double %s[%d] = {\n' % (name, len(values)))
    for i in range(0, len(values), per_line):
        out.write('    ' + ', '.join(float.hex(v) for v in values[i:i + per_line]) + ',\n')
    out.write('};\n')


def main(out):
    inverse = inverse_centres()
    logs = [split(-(Decimal(c.numerator) / Decimal(c.denominator)).ln()) for c in inverse]
    powers = [split(Decimal(2) ** (Decimal(j) / Decimal(EXP_STEPS))) for j in range(EXP_STEPS)]
    ln2 = Decimal(2).ln()
    ln2_hi = truncated(ln2, 42)
    step = ln2 / EXP_STEPS
    step_hi = truncated(step, 42)
    table(out, 'kLogInvC', [float(c) for c in inverse], 4)
    out.write('// -ln(1/c), high and low parts\n')
    table(out, 'kLogCHi', [hi for hi, _ in logs], 3)
    out.write('// the low parts\n')
    table(out, 'kLogCLo', [lo for _, lo in logs], 3)
    out.write('// 2^(j/128), high and low parts\n')
    table(out, 'kExp2Hi', [hi for hi, _ in powers], 3)
    out.write('// the low parts\n')
    table(out, 'kExp2Lo', [lo for _, lo in powers], 3)
    out.write('constexpr double kLn2Hi = %s, kLn2Lo = %s;\n'
              % (float.hex(ln2_hi), float.hex(float(ln2 - Decimal(ln2_hi)))))
    out.write('constexpr double kLn2By128Hi = %s, kLn2By128Lo = %s;\n'
              % (float.hex(step_hi), float.hex(float(step - Decimal(step_hi)))))
    out.write('constexpr double k128ByLn2 = %s;\n' % float.hex(float(EXP_STEPS / ln2)))


if __name__ == '__main__':
    main(sys.stdout)

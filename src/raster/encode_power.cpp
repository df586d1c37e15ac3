// x^(1/2.4) for the sRGB encoding of linear light, four or eight values at a
// time.
//
// Every byte of a ramp in linear light or Oklab depends on libm's pow, so a
// faster power must give its very results.  The form here evaluates
// e^(y ln x) as sums of two doubles, accurate to about 2^-64 of the result,
// and takes its rounding only where that sum lies clear of a midpoint
// between two doubles by more than 1/32 of a unit in the last place.
// glibc's pow is within 0.54 of a unit of the exact power, of which all but
// 0.511 (the error of its exp) grows with |y ln x|; these inputs keep that
// below 2.5, so it stays under 0.512 here.  Wherever this form answers,
// pow's result is therefore the same double: the correctly rounded power.
// About one value in sixteen lies too near a midpoint and is left to pow
// itself, as is every value outside [2^-9, 1].
#include <cmath>
#include <cstdint>

#include "raster/raster_state.h"
#include "support/dispatch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Defined on x86 compilers only, this switch brings in the tables, both vector kernels and the
// batch template that uses them. On other processors those parts drop out, power_form has only
// level 0 to offer, and encode_many_scalar does all the work through srgb_encode. Code outside the
// guards must therefore never name a kernel.
#define ZEK_ENCODE_VECTOR 1
#endif

namespace zek {

namespace {

#ifdef ZEK_ENCODE_VECTOR
// ln x = e ln 2 + ln(1/c) + ln(1 + r) with r = m (1/c) - 1 for the
// mantissa m in [1, 2) and e^t = 2^(k/128) e^(t - k ln 2 / 128).  The tables
// and constants below are printed by tools/tables/encode_power.py, in exact
// rational and 80-digit decimal arithmetic.
//
// 1/c for the 256 bins of [1, 2): a multiple of 2^-9 chosen per bin so that
// |r| < 2^-8.4, which makes r exact (m (1/c) has 61 fraction bits, of which
// r keeps 53).
alignas(64) constexpr double kLogInvC[256] = {
    0x1.ff00000000000p-1, 0x1.fd00000000000p-1, 0x1.fb00000000000p-1, 0x1.f900000000000p-1,
    0x1.f700000000000p-1, 0x1.f500000000000p-1, 0x1.f300000000000p-1, 0x1.f100000000000p-1,
    0x1.f000000000000p-1, 0x1.ee00000000000p-1, 0x1.ec00000000000p-1, 0x1.ea00000000000p-1,
    0x1.e800000000000p-1, 0x1.e600000000000p-1, 0x1.e500000000000p-1, 0x1.e300000000000p-1,
    0x1.e100000000000p-1, 0x1.df00000000000p-1, 0x1.dd00000000000p-1, 0x1.dc00000000000p-1,
    0x1.da00000000000p-1, 0x1.d800000000000p-1, 0x1.d700000000000p-1, 0x1.d500000000000p-1,
    0x1.d300000000000p-1, 0x1.d200000000000p-1, 0x1.d000000000000p-1, 0x1.ce00000000000p-1,
    0x1.cd00000000000p-1, 0x1.cb00000000000p-1, 0x1.c900000000000p-1, 0x1.c800000000000p-1,
    0x1.c600000000000p-1, 0x1.c500000000000p-1, 0x1.c300000000000p-1, 0x1.c200000000000p-1,
    0x1.c000000000000p-1, 0x1.bf00000000000p-1, 0x1.bd00000000000p-1, 0x1.bc00000000000p-1,
    0x1.ba00000000000p-1, 0x1.b900000000000p-1, 0x1.b700000000000p-1, 0x1.b600000000000p-1,
    0x1.b400000000000p-1, 0x1.b300000000000p-1, 0x1.b100000000000p-1, 0x1.b000000000000p-1,
    0x1.ae00000000000p-1, 0x1.ad00000000000p-1, 0x1.ac00000000000p-1, 0x1.aa00000000000p-1,
    0x1.a900000000000p-1, 0x1.a700000000000p-1, 0x1.a600000000000p-1, 0x1.a500000000000p-1,
    0x1.a300000000000p-1, 0x1.a200000000000p-1, 0x1.a100000000000p-1, 0x1.9f00000000000p-1,
    0x1.9e00000000000p-1, 0x1.9d00000000000p-1, 0x1.9c00000000000p-1, 0x1.9a00000000000p-1,
    0x1.9900000000000p-1, 0x1.9800000000000p-1, 0x1.9600000000000p-1, 0x1.9500000000000p-1,
    0x1.9400000000000p-1, 0x1.9300000000000p-1, 0x1.9100000000000p-1, 0x1.9000000000000p-1,
    0x1.8f00000000000p-1, 0x1.8e00000000000p-1, 0x1.8d00000000000p-1, 0x1.8b00000000000p-1,
    0x1.8a00000000000p-1, 0x1.8900000000000p-1, 0x1.8800000000000p-1, 0x1.8700000000000p-1,
    0x1.8600000000000p-1, 0x1.8400000000000p-1, 0x1.8300000000000p-1, 0x1.8200000000000p-1,
    0x1.8100000000000p-1, 0x1.8000000000000p-1, 0x1.7f00000000000p-1, 0x1.7e00000000000p-1,
    0x1.7c00000000000p-1, 0x1.7b00000000000p-1, 0x1.7a00000000000p-1, 0x1.7900000000000p-1,
    0x1.7800000000000p-1, 0x1.7700000000000p-1, 0x1.7600000000000p-1, 0x1.7500000000000p-1,
    0x1.7400000000000p-1, 0x1.7300000000000p-1, 0x1.7200000000000p-1, 0x1.7100000000000p-1,
    0x1.7000000000000p-1, 0x1.6f00000000000p-1, 0x1.6e00000000000p-1, 0x1.6d00000000000p-1,
    0x1.6c00000000000p-1, 0x1.6b00000000000p-1, 0x1.6a00000000000p-1, 0x1.6900000000000p-1,
    0x1.6800000000000p-1, 0x1.6700000000000p-1, 0x1.6600000000000p-1, 0x1.6500000000000p-1,
    0x1.6400000000000p-1, 0x1.6300000000000p-1, 0x1.6200000000000p-1, 0x1.6100000000000p-1,
    0x1.6000000000000p-1, 0x1.5f00000000000p-1, 0x1.5e00000000000p-1, 0x1.5d00000000000p-1,
    0x1.5c00000000000p-1, 0x1.5b00000000000p-1, 0x1.5a00000000000p-1, 0x1.5900000000000p-1,
    0x1.5800000000000p-1, 0x1.5800000000000p-1, 0x1.5700000000000p-1, 0x1.5600000000000p-1,
    0x1.5500000000000p-1, 0x1.5400000000000p-1, 0x1.5300000000000p-1, 0x1.5200000000000p-1,
    0x1.5100000000000p-1, 0x1.5100000000000p-1, 0x1.5000000000000p-1, 0x1.4f00000000000p-1,
    0x1.4e00000000000p-1, 0x1.4d00000000000p-1, 0x1.4c00000000000p-1, 0x1.4b00000000000p-1,
    0x1.4b00000000000p-1, 0x1.4a00000000000p-1, 0x1.4900000000000p-1, 0x1.4800000000000p-1,
    0x1.4700000000000p-1, 0x1.4600000000000p-1, 0x1.4600000000000p-1, 0x1.4500000000000p-1,
    0x1.4400000000000p-1, 0x1.4300000000000p-1, 0x1.4200000000000p-1, 0x1.4200000000000p-1,
    0x1.4100000000000p-1, 0x1.4000000000000p-1, 0x1.3f00000000000p-1, 0x1.3f00000000000p-1,
    0x1.3e00000000000p-1, 0x1.3d00000000000p-1, 0x1.3c00000000000p-1, 0x1.3b00000000000p-1,
    0x1.3b00000000000p-1, 0x1.3a00000000000p-1, 0x1.3900000000000p-1, 0x1.3800000000000p-1,
    0x1.3800000000000p-1, 0x1.3700000000000p-1, 0x1.3600000000000p-1, 0x1.3500000000000p-1,
    0x1.3500000000000p-1, 0x1.3400000000000p-1, 0x1.3300000000000p-1, 0x1.3300000000000p-1,
    0x1.3200000000000p-1, 0x1.3100000000000p-1, 0x1.3000000000000p-1, 0x1.3000000000000p-1,
    0x1.2f00000000000p-1, 0x1.2e00000000000p-1, 0x1.2e00000000000p-1, 0x1.2d00000000000p-1,
    0x1.2c00000000000p-1, 0x1.2c00000000000p-1, 0x1.2b00000000000p-1, 0x1.2a00000000000p-1,
    0x1.2a00000000000p-1, 0x1.2900000000000p-1, 0x1.2800000000000p-1, 0x1.2800000000000p-1,
    0x1.2700000000000p-1, 0x1.2600000000000p-1, 0x1.2600000000000p-1, 0x1.2500000000000p-1,
    0x1.2400000000000p-1, 0x1.2400000000000p-1, 0x1.2300000000000p-1, 0x1.2200000000000p-1,
    0x1.2200000000000p-1, 0x1.2100000000000p-1, 0x1.2000000000000p-1, 0x1.2000000000000p-1,
    0x1.1f00000000000p-1, 0x1.1e00000000000p-1, 0x1.1e00000000000p-1, 0x1.1d00000000000p-1,
    0x1.1d00000000000p-1, 0x1.1c00000000000p-1, 0x1.1b00000000000p-1, 0x1.1b00000000000p-1,
    0x1.1a00000000000p-1, 0x1.1a00000000000p-1, 0x1.1900000000000p-1, 0x1.1800000000000p-1,
    0x1.1800000000000p-1, 0x1.1700000000000p-1, 0x1.1700000000000p-1, 0x1.1600000000000p-1,
    0x1.1500000000000p-1, 0x1.1500000000000p-1, 0x1.1400000000000p-1, 0x1.1400000000000p-1,
    0x1.1300000000000p-1, 0x1.1200000000000p-1, 0x1.1200000000000p-1, 0x1.1100000000000p-1,
    0x1.1100000000000p-1, 0x1.1000000000000p-1, 0x1.1000000000000p-1, 0x1.0f00000000000p-1,
    0x1.0f00000000000p-1, 0x1.0e00000000000p-1, 0x1.0d00000000000p-1, 0x1.0d00000000000p-1,
    0x1.0c00000000000p-1, 0x1.0c00000000000p-1, 0x1.0b00000000000p-1, 0x1.0b00000000000p-1,
    0x1.0a00000000000p-1, 0x1.0a00000000000p-1, 0x1.0900000000000p-1, 0x1.0900000000000p-1,
    0x1.0800000000000p-1, 0x1.0700000000000p-1, 0x1.0700000000000p-1, 0x1.0600000000000p-1,
    0x1.0600000000000p-1, 0x1.0500000000000p-1, 0x1.0500000000000p-1, 0x1.0400000000000p-1,
    0x1.0400000000000p-1, 0x1.0300000000000p-1, 0x1.0300000000000p-1, 0x1.0200000000000p-1,
    0x1.0200000000000p-1, 0x1.0100000000000p-1, 0x1.0100000000000p-1, 0x1.0000000000000p-1,
};
// -ln(1/c), high and low parts
alignas(64) constexpr double kLogCHi[256] = {
    0x1.0040155d5889ep-9, 0x1.8121214586b54p-8, 0x1.41929f96832f0p-7, 0x1.c317384c75f06p-7,
    0x1.228fb1fea2e28p-6, 0x1.63d6178690bd6p-6, 0x1.a55f548c5c43fp-6, 0x1.e72bf2813ce51p-6,
    0x1.0415d89e74444p-5, 0x1.252f32f8d183fp-5, 0x1.466aed42de3eap-5, 0x1.67c94f2d4bb58p-5,
    0x1.894aa149fb343p-5, 0x1.aaef2d0fb10fcp-5, 0x1.bbcebfc68f420p-5, 0x1.dda8adc67ee4ep-5,
    0x1.ffa6911ab9301p-5, 0x1.10e45b3cae831p-4, 0x1.2207b5c78549ep-4, 0x1.2aa04a44717a5p-4,
    0x1.3bdf5a7d1ee64p-4, 0x1.4d3115d207eacp-4, 0x1.55e10050e0384p-4, 0x1.674f089365a7ap-4,
    0x1.78d02263d82d3p-4, 0x1.8197e2f40e3f0p-4, 0x1.9335e5d594989p-4, 0x1.a4e7640b1bc38p-4,
    0x1.adc77ee5aea8cp-4, 0x1.bf968769fca11p-4, 0x1.d179788219364p-4, 0x1.da727638446a2p-4,
    0x1.ec739830a1120p-4, 0x1.f57bc7d9005dbp-4, 0x1.03cdc0a51ec0dp-3, 0x1.08598b59e3a07p-3,
    0x1.1178e8227e47cp-3, 0x1.160c8024b27b1p-3, 0x1.1f3b925f25d41p-3, 0x1.23d712a49c202p-3,
    0x1.2d1610c86813ap-3, 0x1.31b994d3a4f85p-3, 0x1.3b08b6757f2a9p-3, 0x1.3fb45a59928ccp-3,
    0x1.4913d8333b561p-3, 0x1.4dc7b897bc1c8p-3, 0x1.5737cc9018cddp-3, 0x1.5bf406b543db2p-3,
    0x1.6574ebe8c133ap-3, 0x1.6a399dabbd383p-3, 0x1.6f0128b756abcp-3, 0x1.7898d85444c73p-3,
    0x1.7d6903caf5ad0p-3, 0x1.871213750e994p-3, 0x1.8beafeb38fe8cp-3, 0x1.90c6db9fcbcd9p-3,
    0x1.9a8778debaa38p-3, 0x1.9f6c407089664p-3, 0x1.a454082e6ab05p-3, 0x1.ae2ca6f672bd4p-3,
    0x1.b31d8575bce3dp-3, 0x1.b811730b823d2p-3, 0x1.bd087383bd8adp-3, 0x1.c6ffbc6f00f71p-3,
    0x1.cc000c9db3c52p-3, 0x1.d1037f2655e7bp-3, 0x1.db13db0d48940p-3, 0x1.e020cc6235ab5p-3,
    0x1.e530effe71012p-3, 0x1.ea4449f04aaf5p-3, 0x1.f474b134df229p-3, 0x1.f991c6cb3b379p-3,
    0x1.feb2233ea07cdp-3, 0x1.01eae5626c691p-2, 0x1.047e60cde83b8p-2, 0x1.09aa572e6c6d4p-2,
    0x1.0c42d676162e3p-2, 0x1.0edd060b78081p-2, 0x1.1178e8227e47cp-2, 0x1.14167ef367783p-2,
    0x1.16b5ccbacfb73p-2, 0x1.1bf99635a6b95p-2, 0x1.1e9e1678899f4p-2, 0x1.214456d0eb8d4p-2,
    0x1.23ec5991eba49p-2, 0x1.269621134db92p-2, 0x1.2941afb186b7cp-2, 0x1.2bef07cdc9354p-2,
    0x1.314f1e1d35ce4p-2, 0x1.3401e12aecba1p-2, 0x1.36b6776be1117p-2, 0x1.396ce359bbf54p-2,
    0x1.3c25277333184p-2, 0x1.3edf463c1683ep-2, 0x1.419b423d5e8c7p-2, 0x1.44591e0539f49p-2,
    0x1.4718dc271c41bp-2, 0x1.49da7f3bcc41fp-2, 0x1.4c9e09e172c3cp-2, 0x1.4f637ebba9810p-2,
    0x1.522ae0738a3d8p-2, 0x1.54f431b7be1a9p-2, 0x1.57bf753c8d1fbp-2, 0x1.5a8cadbbedfa1p-2,
    0x1.5d5bddf595f30p-2, 0x1.602d08af091ecp-2, 0x1.630030b3aac49p-2, 0x1.65d558d4ce00bp-2,
    0x1.68ac83e9c6a14p-2, 0x1.6b85b4cffa3fdp-2, 0x1.6e60ee6af1972p-2, 0x1.713e33a46a17cp-2,
    0x1.741d876c67bb1p-2, 0x1.76feecb947175p-2, 0x1.79e26687cfb3ep-2, 0x1.7cc7f7db46a0ep-2,
    0x1.7fafa3bd8151cp-2, 0x1.82996d3ef8bcbp-2, 0x1.85855776dcbfbp-2, 0x1.8873658327ccfp-2,
    0x1.8b639a88b2df5p-2, 0x1.8e55f9b349b83p-2, 0x1.914a8635bf68ap-2, 0x1.9441434a03259p-2,
    0x1.973a3431356aep-2, 0x1.973a3431356aep-2, 0x1.9a355c33bd6bap-2, 0x1.9d32bea15ed3bp-2,
    0x1.a0325ed14fda4p-2, 0x1.a33440224fa79p-2, 0x1.a63865fabd0ecp-2, 0x1.a93ed3c8ad9e3p-2,
    0x1.ac478d020506fp-2, 0x1.ac478d020506fp-2, 0x1.af5295248cdd0p-2, 0x1.b25fefb60cb2ep-2,
    0x1.b56fa04462909p-2, 0x1.b881aa659bc93p-2, 0x1.bb9611b80e2fbp-2, 0x1.beacd9e271ad1p-2,
    0x1.beacd9e271ad1p-2, 0x1.c1c60693fa39ep-2, 0x1.c4e19b84723c2p-2, 0x1.c7ff9c74554c9p-2,
    0x1.cb200d2ceb643p-2, 0x1.ce42f18064743p-2, 0x1.ce42f18064743p-2, 0x1.d1684d49f46aep-2,
    0x1.d490246defa6bp-2, 0x1.d7ba7ad9e7da0p-2, 0x1.dae75484c9616p-2, 0x1.dae75484c9616p-2,
    0x1.de16b56ef90f0p-2, 0x1.e148a1a2726cep-2, 0x1.e47d1d32e677ep-2, 0x1.e47d1d32e677ep-2,
    0x1.e7b42c3ddad73p-2, 0x1.eaedd2eac990cp-2, 0x1.ee2a156b413e5p-2, 0x1.f168f7fb05c52p-2,
    0x1.f168f7fb05c52p-2, 0x1.f4aa7ee03192dp-2, 0x1.f7eeae6b5761dp-2, 0x1.fb358af7a4884p-2,
    0x1.fb358af7a4884p-2, 0x1.fe7f18eb03d3ep-2, 0x1.00e5ae5b207abp-1, 0x1.028d2d6a963f4p-1,
    0x1.028d2d6a963f4p-1, 0x1.04360be7603adp-1, 0x1.05e04c1aa2c06p-1, 0x1.05e04c1aa2c06p-1,
    0x1.078bf0533c568p-1, 0x1.0938fae5d8e9bp-1, 0x1.0ae76e2d054fap-1, 0x1.0ae76e2d054fap-1,
    0x1.0c974c89431cep-1, 0x1.0e4898611cce1p-1, 0x1.0e4898611cce1p-1, 0x1.0ffb54213a476p-1,
    0x1.11af823c75aa8p-1, 0x1.11af823c75aa8p-1, 0x1.1365252bf0865p-1, 0x1.151c3f6f29612p-1,
    0x1.151c3f6f29612p-1, 0x1.16d4d38c119fap-1, 0x1.188ee40f23ca6p-1, 0x1.188ee40f23ca6p-1,
    0x1.1a4a738b7a33cp-1, 0x1.1c07849ae6007p-1, 0x1.1c07849ae6007p-1, 0x1.1dc619de06944p-1,
    0x1.1f8635fc61659p-1, 0x1.1f8635fc61659p-1, 0x1.2147dba47a394p-1, 0x1.230b0d8bebc98p-1,
    0x1.230b0d8bebc98p-1, 0x1.24cfce6f80d9ap-1, 0x1.269621134db92p-1, 0x1.269621134db92p-1,
    0x1.285e0842ca384p-1, 0x1.2a2786d0ec107p-1, 0x1.2a2786d0ec107p-1, 0x1.2bf29f9841c3bp-1,
    0x1.2bf29f9841c3bp-1, 0x1.2dbf557b0df43p-1, 0x1.2f8dab636337ap-1, 0x1.2f8dab636337ap-1,
    0x1.315da4434068bp-1, 0x1.315da4434068bp-1, 0x1.332f4314ad796p-1, 0x1.35028ad9d8c86p-1,
    0x1.35028ad9d8c86p-1, 0x1.36d77e9d34fd7p-1, 0x1.36d77e9d34fd7p-1, 0x1.38ae2171976e7p-1,
    0x1.3a86767257111p-1, 0x1.3a86767257111p-1, 0x1.3c6080c36bfb5p-1, 0x1.3c6080c36bfb5p-1,
    0x1.3e3c43918f76cp-1, 0x1.4019c2125ca93p-1, 0x1.4019c2125ca93p-1, 0x1.41f8ff8471d61p-1,
    0x1.41f8ff8471d61p-1, 0x1.43d9ff2f923c5p-1, 0x1.43d9ff2f923c5p-1, 0x1.45bcc464c893ap-1,
    0x1.45bcc464c893ap-1, 0x1.47a1527e8a2d3p-1, 0x1.4987ace0dabb0p-1, 0x1.4987ace0dabb0p-1,
    0x1.4b6fd6f970c1fp-1, 0x1.4b6fd6f970c1fp-1, 0x1.4d59d43fdaba2p-1, 0x1.4d59d43fdaba2p-1,
    0x1.4f45a835a4e19p-1, 0x1.4f45a835a4e19p-1, 0x1.513356667fc57p-1, 0x1.513356667fc57p-1,
    0x1.5322e26867857p-1, 0x1.55144fdbcbd62p-1, 0x1.55144fdbcbd62p-1, 0x1.5707a26bb8c66p-1,
    0x1.5707a26bb8c66p-1, 0x1.58fcddce004c4p-1, 0x1.58fcddce004c4p-1, 0x1.5af405c3649e0p-1,
    0x1.5af405c3649e0p-1, 0x1.5ced1e17c35c5p-1, 0x1.5ced1e17c35c5p-1, 0x1.5ee82aa241920p-1,
    0x1.5ee82aa241920p-1, 0x1.60e52f45788e3p-1, 0x1.60e52f45788e3p-1, 0x1.62e42fefa39efp-1,
};
// the low parts
alignas(64) constexpr double kLogCLo[256] = {
    -0x1.8f98e1113f403p-65, 0x1.c14b9f9377a1dp-65,  -0x1.c5517f64bc223p-61, 0x1.806208c04c220p-61,
    -0x1.cd7b66e01c26dp-61, -0x1.8ed4d357c9c97p-64, 0x1.ec1a5f86d41f9p-62,  0x1.75b44595cab18p-60,
    0x1.c05cf1d753622p-59,  -0x1.947f792615916p-59, -0x1.cdd6f7f4a137ep-59, 0x1.0413e6505e603p-59,
    0x1.a8be97660a23dp-60,  0x1.a353bb42e0addp-61,  0x1.e5cf3a0f56f72p-60,  0x1.4e6c986f44c55p-59,
    -0x1.cd9f1f95c2eedp-59, -0x1.a4a128d192686p-58, -0x1.cc0fbce104eaap-58, -0x1.d15d38d2fa3f7p-58,
    0x1.7a976d3b5b45fp-59,  0x1.769f42c7842ccp-58,  -0x1.45f9d61c68c1bp-58, -0x1.9acd8b33f8fdcp-58,
    0x1.abca5b4fdb880p-58,  0x1.b9f2dffbeed43p-60,  -0x1.478a85704ccb7p-58, -0x1.5b5ca203e4259p-58,
    0x1.37d8f39bee659p-58,  -0x1.cdc9f6f5f38c7p-59, 0x1.9daf7df76ad2ap-59,  0x1.401fa71733019p-58,
    -0x1.a2bf991780d3fp-59, -0x1.9361574fb24e2p-58, 0x1.39e2d3f8b7d10p-57,  -0x1.dd7009902bf32p-57,
    -0x1.0e63a5f01c691p-58, -0x1.2d56ff61c2bfbp-57, 0x1.62c9ef939ac5dp-59,  -0x1.6e38161051d69p-57,
    -0x1.499a3f25af95fp-58, -0x1.c4716bdfc0cc9p-58, 0x1.70d6cdf05266cp-60,  -0x1.d87e6a354d056p-57,
    -0x1.0d5604930f135p-58, -0x1.927d47803c5f4p-57, 0x1.4f4d710fec38ep-57,  -0x1.1f5b44c0df7e7p-61,
    -0x1.d34f0f4621bedp-60, 0x1.96332bd4b341fp-57,  -0x1.8de59c21e166cp-57, 0x1.ef8f6ebcfb201p-58,
    -0x1.ac5f0c075b847p-59, 0x1.d685f35eea2a0p-57,  0x1.55aa8b6997a40p-58,  0x1.054473941ad99p-57,
    0x1.f47dfd871f87fp-57,  0x1.35a19605e67efp-59,  0x1.df207dc5c34c6p-58,  0x1.ab5ca9eaa088ap-57,
    -0x1.6353ab386a94dp-57, 0x1.a0ee735d9f0ecp-60,  0x1.dd355f6a516d7p-60,  -0x1.8e58b2c57a4a5p-57,
    0x1.53d154280394fp-57,  0x1.60629242471a2p-57,  0x1.aa11d49f96cb9p-58,  0x1.fea48dd7b81d1p-58,
    0x1.2276041f43042p-59,  -0x1.d33919ab94074p-57, -0x1.27c77ded76aadp-58, 0x1.f665066f980a2p-57,
    0x1.8de00938b4c40p-61,  -0x1.18290bd2932e2p-59, -0x1.0779634061cbcp-56, 0x1.43c2e68684d53p-57,
    0x1.162c79d5d11eep-58,  -0x1.92b49ef282b09p-57, -0x1.0e63a5f01c691p-57, 0x1.e0936abd4fa6ep-62,
    0x1.66fbd28b40935p-56,  -0x1.12aeb84249223p-57, 0x1.512c3749a1e4ep-56,  0x1.f7ae91aeba60ap-57,
    0x1.bb75d1addf870p-60,  0x1.e0efadd9db02bp-56,  -0x1.856e61c515740p-57, -0x1.82dad7fd86088p-56,
    -0x1.3d69909e5c3dcp-56, -0x1.cd55b8a4746c0p-58, -0x1.324f0e883858ep-58, -0x1.ce2b31b31e8b0p-58,
    -0x1.2ad27e50a8ec6p-56, 0x1.83d680d3c1084p-56,  0x1.0dbb243827392p-57,  -0x1.2b125247b0fa5p-56,
    0x1.8fb4c14c56eefp-60,  -0x1.9964a168ccacap-57, -0x1.123615b147a5dp-58, -0x1.58cb3124b9245p-56,
    -0x1.8f7e9b38a6979p-57, -0x1.aacfdbbdab914p-56, -0x1.0908d15f88b63p-57, -0x1.e6c2bdfb3e037p-58,
    -0x1.6541148cbb8a2p-56, -0x1.6e8920c09b73fp-58, 0x1.dc18ce51fff99p-57,  -0x1.7605a4748480ap-56,
    0x1.a64eadd740178p-58,  -0x1.8af2c8dafcb08p-57, 0x1.657c222d868cdp-58,  -0x1.9367a05ae38d3p-56,
    0x1.84a4ee3059583p-56,  -0x1.118d9eb4ea362p-56, -0x1.c168817443f22p-56, -0x1.8438023cdc3d3p-56,
    -0x1.219024acd3b77p-58, -0x1.2aa30536bb6bep-56, -0x1.486666443b153p-56, -0x1.c43eff892d8d0p-58,
    -0x1.70f2f38238303p-56, 0x1.e2763763baffcp-56,  -0x1.ad4bb98c1f2c5p-56, 0x1.c0e4afffa1b77p-56,
    -0x1.89d2816cf838fp-57, -0x1.89d2816cf838fp-57, -0x1.959578e82a9d9p-57, 0x1.87bcbcfd3e187p-59,
    0x1.efa7950fb57e7p-56,  -0x1.ba8062860ae23p-57, -0x1.1470455746974p-57, 0x1.bcafa9de97203p-56,
    0x1.d19914a95df12p-61,  0x1.d19914a95df12p-61,  0x1.9d56c45dd3e86p-56,  0x1.831dd125d6faap-59,
    0x1.494b610665378p-56,  0x1.29d3a2d1b2176p-56,  0x1.6fd02999b21e1p-59,  0x1.376dc3cda889fp-56,
    0x1.376dc3cda889fp-56,  -0x1.bfc00b8f3feaap-56, -0x1.6e6b67ccb006ap-56, 0x1.223eadb651b4ap-57,
    -0x1.89974d2ba308ap-58, 0x1.0798270b29f39p-56,  0x1.0798270b29f39p-56,  0x1.d98a582717953p-56,
    0x1.d7f4d3b3d406bp-56,  -0x1.15dc45192db3fp-56, -0x1.0b5837185a661p-56, -0x1.0b5837185a661p-56,
    0x1.19fcdfc8ea4f4p-56,  -0x1.ac81cc8a4dfb8p-56, 0x1.96e555e2df7d3p-58,  0x1.96e555e2df7d3p-58,
    0x1.57d646a17bc6ap-56,  0x1.9d6bc9a591edep-57,  -0x1.74b71fb5e57e3p-62, 0x1.2fd60fce475cfp-59,
    0x1.2fd60fce475cfp-59,  -0x1.0d487f5aba5e5p-57, -0x1.ffca6a88d3d8ep-57, 0x1.7e8f05924d259p-57,
    0x1.7e8f05924d259p-57,  0x1.5c6299030cfddp-58,  0x1.1713a36138e19p-57,  0x1.ff6181e8400ccp-55,
    0x1.ff6181e8400ccp-55,  -0x1.17f9e54e78104p-57, 0x1.862e53e393760p-60,  0x1.862e53e393760p-60,
    0x1.2241edf5fd1f7p-57,  -0x1.1f5e313ed5944p-60, 0x1.0d710fcfc4e0dp-55,  0x1.0d710fcfc4e0dp-55,
    -0x1.fac191a23c9cdp-56, 0x1.3300f002e836ep-55,  0x1.3300f002e836ep-55,  -0x1.08822a328336cp-56,
    -0x1.91eee7772c7c2p-55, -0x1.91eee7772c7c2p-55, -0x1.e96778ad07bbbp-56, 0x1.342eb628dba17p-56,
    0x1.342eb628dba17p-56,  0x1.d7508e57620b2p-55,  0x1.89df1568ca0b0p-55,  0x1.89df1568ca0b0p-55,
    0x1.58930213c987dp-55,  0x1.59bddae1ccce2p-56,  0x1.59bddae1ccce2p-56,  0x1.b50bb38388177p-57,
    -0x1.2164ff40e9817p-56, -0x1.2164ff40e9817p-56, -0x1.5433d723a4c74p-55, -0x1.fcc8dbccc25cbp-57,
    -0x1.fcc8dbccc25cbp-57, 0x1.a5268d21148c6p-55,  0x1.e0efadd9db02bp-55,  0x1.e0efadd9db02bp-55,
    -0x1.d93cc9506f200p-55, -0x1.6a0c343be95dcp-56, -0x1.6a0c343be95dcp-56, 0x1.470c3a76fd89cp-57,
    0x1.470c3a76fd89cp-57,  -0x1.b941ee770436bp-56, -0x1.9811700a1baf8p-55, -0x1.9811700a1baf8p-55,
    0x1.6c3a5f12642c9p-57,  0x1.6c3a5f12642c9p-57,  -0x1.6c3d4e8a817bap-55, -0x1.f01ab6065515cp-56,
    -0x1.f01ab6065515cp-56, -0x1.030a8308afc73p-55, -0x1.030a8308afc73p-55, 0x1.21512aa596ea3p-55,
    0x1.700f448ce4d66p-56,  0x1.700f448ce4d66p-56,  0x1.1930603d87b6ep-56,  0x1.1930603d87b6ep-56,
    0x1.59673d064b8bap-55,  0x1.86cf0f38b461ap-57,  0x1.86cf0f38b461ap-57,  0x1.eeba65347de21p-58,
    0x1.eeba65347de21p-58,  -0x1.84f481051f71ap-56, -0x1.84f481051f71ap-56, 0x1.45b00234d80aap-57,
    0x1.45b00234d80aap-57,  0x1.2541aca7d5844p-55,  0x1.f68ae35979f60p-55,  0x1.f68ae35979f60p-55,
    0x1.c457b531506f6p-55,  0x1.c457b531506f6p-55,  -0x1.34d6c7eb974a5p-57, -0x1.34d6c7eb974a5p-57,
    0x1.d749362382a77p-56,  0x1.d749362382a77p-56,  0x1.ca64cc3d52c87p-56,  0x1.ca64cc3d52c87p-56,
    0x1.988ba4aea614dp-56,  0x1.d66a6522e0f04p-55,  0x1.d66a6522e0f04p-55,  0x1.80bff3303dd48p-55,
    0x1.80bff3303dd48p-55,  -0x1.c801a2d42e96cp-55, -0x1.c801a2d42e96cp-55, -0x1.6714fbcd8135bp-55,
    -0x1.6714fbcd8135bp-55, 0x1.6812a0aac67dep-55,  0x1.6812a0aac67dep-55,  0x1.1c066d235ee63p-56,
    0x1.1c066d235ee63p-56,  0x1.d4bcd02c7194cp-55,  0x1.d4bcd02c7194cp-55,  0x1.abc9e3b39803fp-56,
};
// 2^(j/128), high and low parts
alignas(64) constexpr double kExp2Hi[128] = {
    0x1.0000000000000p+0, 0x1.0163da9fb3335p+0, 0x1.02c9a3e778061p+0, 0x1.04315e86e7f85p+0,
    0x1.059b0d3158574p+0, 0x1.0706b29ddf6dep+0, 0x1.0874518759bc8p+0, 0x1.09e3ecac6f383p+0,
    0x1.0b5586cf9890fp+0, 0x1.0cc922b7247f7p+0, 0x1.0e3ec32d3d1a2p+0, 0x1.0fb66affed31bp+0,
    0x1.11301d0125b51p+0, 0x1.12abdc06c31ccp+0, 0x1.1429aaea92de0p+0, 0x1.15a98c8a58e51p+0,
    0x1.172b83c7d517bp+0, 0x1.18af9388c8deap+0, 0x1.1a35beb6fcb75p+0, 0x1.1bbe084045cd4p+0,
    0x1.1d4873168b9aap+0, 0x1.1ed5022fcd91dp+0, 0x1.2063b88628cd6p+0, 0x1.21f49917ddc96p+0,
    0x1.2387a6e756238p+0, 0x1.251ce4fb2a63fp+0, 0x1.26b4565e27cddp+0, 0x1.284dfe1f56381p+0,
    0x1.29e9df51fdee1p+0, 0x1.2b87fd0dad990p+0, 0x1.2d285a6e4030bp+0, 0x1.2ecafa93e2f56p+0,
    0x1.306fe0a31b715p+0, 0x1.32170fc4cd831p+0, 0x1.33c08b26416ffp+0, 0x1.356c55f929ff1p+0,
    0x1.371a7373aa9cbp+0, 0x1.38cae6d05d866p+0, 0x1.3a7db34e59ff7p+0, 0x1.3c32dc313a8e5p+0,
    0x1.3dea64c123422p+0, 0x1.3fa4504ac801cp+0, 0x1.4160a21f72e2ap+0, 0x1.431f5d950a897p+0,
    0x1.44e086061892dp+0, 0x1.46a41ed1d0057p+0, 0x1.486a2b5c13cd0p+0, 0x1.4a32af0d7d3dep+0,
    0x1.4bfdad5362a27p+0, 0x1.4dcb299fddd0dp+0, 0x1.4f9b2769d2ca7p+0, 0x1.516daa2cf6642p+0,
    0x1.5342b569d4f82p+0, 0x1.551a4ca5d920fp+0, 0x1.56f4736b527dap+0, 0x1.58d12d497c7fdp+0,
    0x1.5ab07dd485429p+0, 0x1.5c9268a5946b7p+0, 0x1.5e76f15ad2148p+0, 0x1.605e1b976dc09p+0,
    0x1.6247eb03a5585p+0, 0x1.6434634ccc320p+0, 0x1.6623882552225p+0, 0x1.68155d44ca973p+0,
    0x1.6a09e667f3bcdp+0, 0x1.6c012750bdabfp+0, 0x1.6dfb23c651a2fp+0, 0x1.6ff7df9519484p+0,
    0x1.71f75e8ec5f74p+0, 0x1.73f9a48a58174p+0, 0x1.75feb564267c9p+0, 0x1.780694fde5d3fp+0,
    0x1.7a11473eb0187p+0, 0x1.7c1ed0130c132p+0, 0x1.7e2f336cf4e62p+0, 0x1.80427543e1a12p+0,
    0x1.82589994cce13p+0, 0x1.8471a4623c7adp+0, 0x1.868d99b4492edp+0, 0x1.88ac7d98a6699p+0,
    0x1.8ace5422aa0dbp+0, 0x1.8cf3216b5448cp+0, 0x1.8f1ae99157736p+0, 0x1.9145b0b91ffc6p+0,
    0x1.93737b0cdc5e5p+0, 0x1.95a44cbc8520fp+0, 0x1.97d829fde4e50p+0, 0x1.9a0f170ca07bap+0,
    0x1.9c49182a3f090p+0, 0x1.9e86319e32323p+0, 0x1.a0c667b5de565p+0, 0x1.a309bec4a2d33p+0,
    0x1.a5503b23e255dp+0, 0x1.a799e1330b358p+0, 0x1.a9e6b5579fdbfp+0, 0x1.ac36bbfd3f37ap+0,
    0x1.ae89f995ad3adp+0, 0x1.b0e07298db666p+0, 0x1.b33a2b84f15fbp+0, 0x1.b59728de5593ap+0,
    0x1.b7f76f2fb5e47p+0, 0x1.ba5b030a1064ap+0, 0x1.bcc1e904bc1d2p+0, 0x1.bf2c25bd71e09p+0,
    0x1.c199bdd85529cp+0, 0x1.c40ab5fffd07ap+0, 0x1.c67f12e57d14bp+0, 0x1.c8f6d9406e7b5p+0,
    0x1.cb720dcef9069p+0, 0x1.cdf0b555dc3fap+0, 0x1.d072d4a07897cp+0, 0x1.d2f87080d89f2p+0,
    0x1.d5818dcfba487p+0, 0x1.d80e316c98398p+0, 0x1.da9e603db3285p+0, 0x1.dd321f301b460p+0,
    0x1.dfc97337b9b5fp+0, 0x1.e264614f5a129p+0, 0x1.e502ee78b3ff6p+0, 0x1.e7a51fbc74c83p+0,
    0x1.ea4afa2a490dap+0, 0x1.ecf482d8e67f1p+0, 0x1.efa1bee615a27p+0, 0x1.f252b376bba97p+0,
    0x1.f50765b6e4540p+0, 0x1.f7bfdad9cbe14p+0, 0x1.fa7c1819e90d8p+0, 0x1.fd3c22b8f71f1p+0,
};
// the low parts
alignas(64) constexpr double kExp2Lo[128] = {
    0x0.0p+0,
    0x1.b61299ab8cdb7p-54,
    -0x1.19083535b085dp-56,
    -0x1.0a31c1977c96ep-54,
    0x1.d73e2a475b465p-55,
    -0x1.c91dfe2b13c27p-55,
    0x1.186be4bb284ffp-57,
    0x1.1487818316136p-54,
    0x1.8a62e4adc610bp-54,
    0x1.01edc16e24f71p-54,
    0x1.03a1727c57b53p-59,
    -0x1.b9bedc44ebd7bp-57,
    -0x1.6c51039449b3ap-54,
    -0x1.1b514b36ca5c7p-58,
    -0x1.32fbf9af1369ep-54,
    0x1.2406ab9eeab0ap-55,
    -0x1.19041b9d78a76p-55,
    -0x1.11023d1970f6cp-54,
    0x1.e5b4c7b4968e4p-55,
    -0x1.95386352ef607p-54,
    0x1.e016e00a2643cp-54,
    -0x1.1df98027bb78cp-54,
    0x1.dc775814a8495p-55,
    0x1.2a97e9494a5eep-55,
    0x1.9b07eb6c70573p-54,
    0x1.ac155bef4f4a4p-55,
    0x1.2bd339940e9d9p-55,
    -0x1.a4c3a8c3f0d7ep-54,
    0x1.612e8afad1255p-55,
    -0x1.10adcd6381aa4p-59,
    0x1.0024754db41d5p-54,
    0x1.1ca0f45d52383p-56,
    0x1.6f46ad23182e4p-55,
    0x1.a9ce78e18047cp-55,
    0x1.32721843659a6p-54,
    -0x1.b5cee5c4e4628p-55,
    -0x1.63aeabf42eae2p-54,
    -0x1.e958d3c9904bdp-54,
    -0x1.5e436d661f5e3p-56,
    -0x1.efff8375d29c3p-54,
    0x1.ada0911f09ebcp-55,
    -0x1.7d023f956f9f3p-54,
    -0x1.ef3691c309278p-58,
    -0x1.1c7dde35f7999p-55,
    0x1.89b7a04ef80d0p-59,
    0x1.c944bd1648a76p-54,
    0x1.3c1a3b69062f0p-56,
    0x1.9cb62f3d1be56p-54,
    0x1.d4397afec42e2p-56,
    0x1.8ecdbbc6a7833p-54,
    -0x1.4b309d25957e3p-54,
    -0x1.f768569bd93efp-55,
    -0x1.07abe1db13cadp-55,
    -0x1.d689cefede59bp-55,
    0x1.9bb2c011d93adp-54,
    0x1.295e15b9a1de8p-55,
    0x1.6324c054647adp-54,
    0x1.c4b1b816986a2p-60,
    0x1.ba6f93080e65ep-54,
    -0x1.3e2429b56de47p-54,
    -0x1.383c17e40b497p-54,
    -0x1.c483c759d8933p-55,
    -0x1.bb60987591c34p-54,
    0x1.038ae44f73e65p-57,
    -0x1.bdd3413b26456p-54,
    -0x1.2895667ff0b0dp-56,
    -0x1.bbe3a683c88abp-57,
    -0x1.83c0f25860ef6p-55,
    -0x1.16e4786887a99p-55,
    -0x1.0a8d96c65d53cp-54,
    -0x1.0245957316dd3p-54,
    0x1.866b80a02162dp-54,
    -0x1.41577ee04992fp-55,
    0x1.f124cd1164dd6p-54,
    0x1.05d02ba15797ep-56,
    -0x1.27c86626d972bp-54,
    -0x1.d4c1dd41532d8p-54,
    -0x1.8d684a341cdfbp-55,
    -0x1.fc6f89bd4f6bap-54,
    0x1.994c2f37cb53ap-54,
    0x1.6e9f156864b27p-54,
    -0x1.0d55e32e9e3aap-56,
    0x1.5cc13a2e3976cp-55,
    -0x1.dd6792e582524p-54,
    -0x1.75fc781b57ebcp-57,
    -0x1.64b7c96a5f039p-56,
    -0x1.d185b7c1b85d1p-54,
    -0x1.173bd91cee632p-54,
    0x1.c7c46b071f2bep-56,
    0x1.824ca78e64c6ep-56,
    -0x1.359495d1cd533p-54,
    0x1.6305c7ddc36abp-54,
    -0x1.d2f6edb8d41e1p-54,
    0x1.bcb7ecac563c7p-54,
    0x1.0fac90ef7fd31p-54,
    -0x1.f9234cae76cd0p-55,
    0x1.7a1cd345dcc81p-54,
    -0x1.bdef54c80e425p-54,
    -0x1.2805e3084d708p-57,
    -0x1.c71dfbbba6de3p-54,
    -0x1.5584f7e54ac3bp-56,
    -0x1.efcd30e54292ep-54,
    0x1.23dd07a2d9e84p-55,
    -0x1.efdca3f6b9c73p-54,
    0x1.11065895048ddp-55,
    0x1.b4537e083c60ap-54,
    0x1.2884dff483cadp-54,
    0x1.1acbc48805c44p-56,
    0x1.503cbd1e949dbp-56,
    -0x1.dd83b53829d72p-55,
    -0x1.cbc3743797a9cp-54,
    -0x1.d487b719d8578p-54,
    0x1.2ed02d75b3707p-55,
    -0x1.11ec18beddfe8p-54,
    0x1.c2300696db532p-54,
    0x1.2da5778f018c3p-54,
    -0x1.1a5cd4f184b5cp-54,
    -0x1.7b627817a1496p-54,
    0x1.39e8980a9cc8fp-55,
    0x1.2d522ca0c8de2p-54,
    -0x1.e9c23179c2893p-54,
    -0x1.c93f3b411ad8cp-54,
    0x1.dc7f486a4b6b0p-54,
    0x1.3a1a5bf0d8e43p-54,
    0x1.9d3e12dd8a18bp-54,
    -0x1.dbb12d006350ap-54,
    0x1.74853f3a5931ep-55,
    0x1.2eb74966579e7p-57,
};
// ln 2 is split so that its high part ends in eleven zero bits, leaving 42 significant ones. Its
// product with a whole number of up to eleven bits then fits in 53 bits and is exact, and the rest
// of ln 2 comes in through the low part. For x in [2^-9, 1] the exponent e runs only from -9 to 0,
// far inside that limit. Changing one part without the other breaks the sum.
constexpr double kLn2Hi = 0x1.62e42fefa3800p-1, kLn2Lo = 0x1.ef35793c76730p-45;
// The same two numbers divided by 128: the digits are unchanged and the exponents are lower by
// seven, so k times the high part is exact by the same argument. At x = 2^-9 the power is
// 2^(-9/2.4) = 2^-3.75, which makes k = -480, a nine-bit number.
constexpr double kLn2By128Hi = 0x1.62e42fefa3800p-8, kLn2By128Lo = 0x1.ef35793c76730p-52;
// Turns t into steps of ln 2 / 128. For t = -2.4 the product is about -443.2, so the nearest k is
// -443. As -443 = -4 * 128 + 69, the result is 2^-4 times the table entry for 2^(69/128), times e
// to the small remainder, which is at most about 0.0027 either way.
constexpr double k128ByLn2 = 0x1.71547652b82fep+7;

// A value proven when the low part of the sum lies below this many units in
// the last place of the high part: 1/32 of a unit clear of the midpoint.
constexpr double kMidpointClearance = 0.5 - 1.0 / 32;
// The next three masks take a double's bits apart. For 0.75, which is 0x3FE8000000000000, this one
// keeps 0x3FE0000000000000. Read back as a double, that is 0.5, the power of two at or below the
// value.
constexpr int64_t kExponentBits = 0x7FF0000000000000;
// The 52 stored fraction bits, without the implied leading 1. For 0.75 = 1.5 * 2^-1 they are
// 0x0008000000000000. Their top eight bits number the 256 equal bins of [1, 2): here 128, whose
// kLogInvC entry is 0x1.55p-1 = 0.666015625, giving r = 1.5 * 0.666015625 - 1 = -0.0009765625.
constexpr int64_t kFractionBits = 0x000FFFFFFFFFFFFF;
// Everything except the sign bit, so an AND with it gives the absolute value without a branch or a
// rounding.
constexpr int64_t kMagnitudeBits = 0x7FFFFFFFFFFFFFFF;

// The lanes source is included once for each instruction set, with these names standing for its
// types and operations. The target attribute applies to single functions, so the rest of the file
// stays runnable on an x86 processor without AVX2, and the kernel must be reached only after
// power_form has checked the processor. A name added to this set needs a counterpart in the
// AVX-512 set, and must be undefined before that set gives it another body.
#define LANES_TARGET __attribute__((target("avx2,fma")))
// Each set names its own kernel because both land in the same namespace. The name must match the
// one power_form uses, and the function must keep the type unsigned(const double*, double*) to fit
// the template parameter of encode_many_lanes.
#define LANES_KERNEL encode_power_avx2
// The helper gets a name for each set as well, for otherwise the second inclusion would clash with
// the first.
#define LANES_TWO_SUM two_sum_avx2
// Four doubles in one register. This is the lane count that power_form has to state as 4 beside
// this kernel.
#define LANES_D __m256d
#define LANES_I __m256i
// AVX2 has no separate mask registers: a comparison fills each lane with all ones or all zeros, so
// a mask has the type of a vector of doubles. AVX-512 uses one bit per lane instead, which is why
// masks have a type of their own and are combined only through the mask operations below.
#define LANES_M __m256d
// The unaligned forms are needed for loading and storing alike: encode_many_lanes passes plain
// local arrays, and encode_power_lanes passes on its caller's pointers, neither with a promise of
// 32-byte or 64-byte alignment.
#define LANES_LOAD _mm256_loadu_pd
#define LANES_STORE _mm256_storeu_pd
#define LANES_SET _mm256_set1_pd
#define LANES_INT _mm256_set1_epi64x
// Reinterprets the bits and converts no number: 1.0 becomes 0x3FF0000000000000, not 1. The integer
// masks and shifts depend on this.
#define LANES_AS_INT _mm256_castpd_si256
#define LANES_AS_DOUBLE _mm256_castsi256_pd
#define LANES_ADD _mm256_add_pd
#define LANES_SUB _mm256_sub_pd
#define LANES_MUL _mm256_mul_pd
// The three fused forms compute a * b + c, a * b - c and c - a * b with a single rounding at the
// end. That is what lets r = m (1/c) - 1 come out exact, and lets the rounding error of a product
// p = a * b be recovered as a * b - p. A separate multiply and add would round twice and lose
// those low bits.
#define LANES_FMADD _mm256_fmadd_pd
#define LANES_FMSUB _mm256_fmsub_pd
#define LANES_FNMADD _mm256_fnmadd_pd
// A logical shift: zeros enter from the left, even for a negative number. AVX2 has no arithmetic
// right shift for 64-bit lanes, so the sign of a shifted integer has to be handled some other way.
#define LANES_SHIFT_RIGHT _mm256_srli_epi64
#define LANES_SHIFT_LEFT _mm256_slli_epi64
#define LANES_AND _mm256_and_si256
#define LANES_OR _mm256_or_si256
#define LANES_SUB_INT _mm256_sub_epi64
#define LANES_ADD_INT _mm256_add_epi64
// The index counts doubles, hence the scale of 8 bytes. Nothing checks it against the table's
// length, so it must already lie below 256 for the logarithm tables and below 128 for the
// exponential ones.
#define LANES_GATHER(table, index) _mm256_i64gather_pd(table, index, 8)
// Both comparisons are ordered, so a NaN answers false to each. They are therefore not opposites
// of one another: a test meant to turn NaN away must be written so that false means rejection.
#define LANES_LESS(a, b) _mm256_cmp_pd(a, b, _CMP_LT_OQ)
#define LANES_AT_LEAST(a, b) _mm256_cmp_pd(a, b, _CMP_GE_OQ)
// Compares as integers, then recasts the result so that it can be joined with the masks of the
// floating-point comparisons.
#define LANES_ZERO_INT(a) _mm256_castsi256_pd(_mm256_cmpeq_epi64(a, _mm256_setzero_si256()))
#define LANES_BOTH _mm256_and_pd
// The intrinsic complements its first operand, so the arguments are swapped to make this read as a
// and not b.
#define LANES_BUT_NOT(a, b) _mm256_andnot_pd(b, a)
// Gathers the top bit of each lane into the low four bits of an integer, with lane 0 in bit 0.
// encode_many_lanes relies on that order when it looks up bit i for element i.
#define LANES_BITS(m) static_cast<unsigned>(_mm256_movemask_pd(m))
#include "raster/encode_power_lanes.inc"

// Only the foundation set is enabled here, and power_form tests only for that. It includes the
// fused operations, so no separate FMA check goes with this kernel. An intrinsic from another
// AVX-512 extension would need both this attribute and the processor check widened.
#define LANES_TARGET __attribute__((target("avx512f")))
#define LANES_KERNEL encode_power_avx512
#define LANES_TWO_SUM two_sum_avx512
#define LANES_D __m512d
#define LANES_I __m512i
// One bit per lane, eight lanes. The mask operations of this set are therefore ordinary integer
// operations.
#define LANES_M __mmask8
#define LANES_LOAD _mm512_loadu_pd
#define LANES_STORE _mm512_storeu_pd
#define LANES_SET _mm512_set1_pd
#define LANES_INT _mm512_set1_epi64
#define LANES_AS_INT _mm512_castpd_si512
#define LANES_AS_DOUBLE _mm512_castsi512_pd
#define LANES_ADD _mm512_add_pd
#define LANES_SUB _mm512_sub_pd
#define LANES_MUL _mm512_mul_pd
#define LANES_FMADD _mm512_fmadd_pd
#define LANES_FMSUB _mm512_fmsub_pd
#define LANES_FNMADD _mm512_fnmadd_pd
// The all-lanes masked forms: the plain ones start from an undefined
// register, which g++ 12 reports as uninitialised when it optimises.
#define LANES_SHIFT_RIGHT(a, n) _mm512_maskz_srli_epi64(0xFF, a, n)
#define LANES_SHIFT_LEFT(a, n) _mm512_maskz_slli_epi64(0xFF, a, n)
#define LANES_AND _mm512_and_epi64
#define LANES_OR _mm512_or_epi64
#define LANES_SUB_INT _mm512_sub_epi64
#define LANES_ADD_INT _mm512_add_epi64
// This intrinsic takes the index before the table, the reverse of the AVX2 one, and the macro
// hides the difference. A lane whose mask bit is clear would keep its value from the first
// argument; with 0xFF all eight lanes are loaded, so the zeros never reach a result.
#define LANES_GATHER(table, index) \
    _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xFF, index, table, 8)
#define LANES_LESS(a, b) _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ)
#define LANES_AT_LEAST(a, b) _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ)
#define LANES_ZERO_INT(a) _mm512_cmpeq_epi64_mask(a, _mm512_setzero_si512())
// The & operator promotes both masks to int, so the cast brings the result back to the mask type.
#define LANES_BOTH(a, b) static_cast<__mmask8>((a) & (b))
// The cast matters more here, since ~ also sets the bits above the eight lanes. With a = 0xFF and
// b = 0x0F, ~b ends in 0xF0 with ones above it, and the AND with a leaves 0xF0: lanes 4 to 7.
#define LANES_BUT_NOT(a, b) static_cast<__mmask8>((a) & ~(b))
#define LANES_BITS(m) static_cast<unsigned>(m)
// Without optimisation g++ 12 expands the AVX-512 gathers as macros that
// hand their all-lanes mask to a builtin taking a signed char, which it
// reports as a sign change; the mask is the same either way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
#include "raster/encode_power_lanes.inc"
#pragma GCC diagnostic pop
#endif

// Where the encoding's linear segment ends and the power takes over.
constexpr double kLinearSegmentEnd = 0.0031308;

// The finish of srgb_encode for v = max(v, 0), its power already taken
// (any value on the linear segment, where it is not used).
inline double encode_finish(double v, double power) {
    // At v = 0.5 the power is about 0.74915, and 1.055 * 0.74915 - 0.055 gives about 0.7354. At
    // the end of the linear segment, 12.92 * 0.0031308 gives about 0.04045. The scalar and vector
    // paths both finish here, so equal powers lead to equal results; a second copy of this
    // arithmetic could round differently.
    v = v <= kLinearSegmentEnd ? 12.92 * v : 1.055 * power - 0.055;
    if (v < 0) return 0;
    // Inputs above 1 are accepted and saturate. For v = 2 the power is about 1.335 and the formula
    // gives about 1.353, which becomes 1; infinity ends up at 1 too.
    if (v > 1) return 1;
    return v;
}

// Encodes in place, one value at a time, and does nothing for a count of zero. It is both the
// level 0 form and the path encode_many_lanes takes for very short batches, so its results are
// what the vector forms have to equal.
void encode_many_scalar(double* values, size_t count) {
    for (size_t i = 0; i < count; ++i) values[i] = srgb_encode(values[i]);
}

#ifdef ZEK_ENCODE_VECTOR
// std::fmax(x, 0.0), calling it only for a zero or NaN x, where libraries
// may differ in the sign they give; every other x has one answer.
inline double at_least_zero(double x) {
    // Infinity passes through here unchanged. It lies outside the range the kernel answers for, so
    // its power comes from std::pow.
    if (x > 0) return x;
    if (x < 0) return 0.0;
    // A NaN fails both comparisons above and arrives here, where fmax returns the other operand,
    // 0. NaN therefore encodes as 0, just as in srgb_encode, and never reaches the kernel.
    return std::fmax(x, 0.0);
}

// The batch through a kernel of kWidth lanes.
template <size_t kWidth, unsigned (*kKernel)(const double*, double*)>
void encode_many_lanes(double* values, size_t count) {
    // One colour alone: its three independent calls of pow overlap in the
    // processor, and one vector's long chain of dependent steps does not
    // beat them.  The fast form pays on batches.
    if (count <= 3) {
        // The choice affects speed only: both paths give the same doubles. A count of zero also
        // ends here.
        encode_many_scalar(values, count);
        return;
    }
    // Steps through the batch in blocks of kWidth, the last of which may be partly filled. With
    // ten values and four lanes the blocks start at 0, 4 and 8 and hold 4, 4 and 2 values.
    for (size_t first = 0; first < count; first += kWidth) {
        const size_t n = count - first < kWidth ? count - first : kWidth;
        double v[kWidth];
        // The kernel works on whole vectors, so lanes beyond the end of the batch need a defined
        // input. Any ordinary number inside [2^-9, 1] will do, and the powers of these lanes are
        // discarded.
        for (size_t i = 0; i < kWidth; ++i) v[i] = 0.5;
        // Working on a copy keeps the kernel from reading past the end of values, and keeps the
        // clamped input at hand for the fallback and the finish below.
        for (size_t i = 0; i < n; ++i) v[i] = at_least_zero(values[first + i]);
        double power[kWidth];
        // Bit i of the result says that power[i] is the correctly rounded power. A clear bit says
        // only that it was not shown to be so, and the value may still be right.
        const unsigned proven = kKernel(v, power);
        for (size_t i = 0; i < n; ++i) {
            // The linear segment is tested first because its power is never used: without that
            // test a black pixel, v = 0, which is outside the kernel's range, would cost a call of
            // pow for nothing. The shift binds tighter than the &, so with proven = 1011 in
            // binary, lane 2 reads 0 and goes to pow if it lies above the segment.
            const double p = v[i] <= kLinearSegmentEnd || (proven >> i & 1u) != 0
                                 ? power[i]
                                 : std::pow(v[i], kEncodePower);
            // Only the first n lanes are written back, so a short last block leaves the memory
            // after the batch untouched.
            values[first + i] = encode_finish(v[i], p);
        }
    }
}
#endif

using EncodeMany = void (*)(double*, size_t);

// The forms of one level: the batch, and the power's kernel with its lane
// count (none for the scalar level); all null when the processor lacks it.
struct PowerForm {
    EncodeMany many;
    // Reads width doubles from the first pointer, writes width doubles to the second, and returns
    // the mask of proven lanes.
    unsigned (*kernel)(const double*, double*);
    // Must equal the kernel's real lane count. Both kernels have the same function type, so the
    // compiler would accept a wrong pairing; with 8 beside the AVX2 kernel, lanes 4 to 7 would be
    // read without ever having been computed.
    size_t width;
};

// Levels are 0 for scalar, 1 for AVX2 with FMA and 2 for AVX-512. A level the processor lacks is
// not replaced by a lower one: asking for 2 on a machine with only AVX2 gives nulls, and the
// caller decides what to do next.
PowerForm power_form(int level) {
#ifdef ZEK_ENCODE_VECTOR
    // Fills in the processor data that the checks below read. It is required when this can run
    // before constructors have, as during static initialisation, and repeating it does no harm.
    __builtin_cpu_init();
    if (level == 2 && __builtin_cpu_supports("avx512f"))
        return {encode_many_lanes<8, encode_power_avx512>, encode_power_avx512, 8};
    // AVX2 and FMA are separate processor features and the kernel is compiled for both, so both
    // have to be present.
    if (level == 1 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return {encode_many_lanes<4, encode_power_avx2>, encode_power_avx2, 4};
#endif
    // Stands outside the guard, so this level exists on every platform and a search down the
    // levels always finds a form.
    if (level == 0) return {encode_many_scalar, nullptr, 0};
    // Reached for negative and unknown levels as well as for those the processor or platform
    // cannot run.
    return {nullptr, nullptr, 0};
}

// Reduces a form to its batch function, null when the level is absent. This is the shape in which
// both the automatic choice and the call at a fixed level ask for it.
EncodeMany encode_many_level(int level) { return power_form(level).many; }

} // namespace

double srgb_encode(double v) {
    // Negative values and NaN become 0 here, which meets the condition encode_finish sets for its
    // first argument. at_least_zero must keep agreeing with this line, or the batch forms would
    // drift from the single one.
    v = std::fmax(v, 0.0);
    // On the linear segment pow is skipped and 0.0 passed in its place, which encode_finish
    // ignores. Both compare against the same constant, so they cannot disagree about which side a
    // value falls on.
    return encode_finish(v, v <= kLinearSegmentEnd ? 0.0 : std::pow(v, kEncodePower));
}

void srgb_encode_many(double* values, size_t count) {
    // The language runs this initialisation once even if several threads arrive together, and
    // later calls reuse the pointer. The 2 is the highest level power_form knows, so a new level
    // above it has to raise this number too.
    static const EncodeMany encode = widest_form(encode_many_level, 2); // once per process
    encode(values, count);
}

// Runs the batch at one given level instead of the automatically chosen one, so that the forms can
// be compared on the same input. The values are replaced in place, and the return value is
// whatever call_at_level reports.
bool srgb_encode_many_at(int level, double* values, size_t count) {
    return call_at_level(encode_many_level, level, values, count);
}

// Runs one kernel on a single vector without the fallback to pow, so a lane whose bit in proven is
// clear may hold a power that is not correctly rounded. Both x and out need room for the full
// width, 4 doubles at level 1 and 8 at level 2; a caller that does not know the width in advance
// should provide 8.
size_t encode_power_lanes(int level, const double* x, double* out, unsigned* proven) {
    const PowerForm form = power_form(level);
    // A return of 0 means no kernel ran, and neither out nor *proven has been written. Level 0
    // also ends here: it has a batch form but no kernel.
    if (form.kernel == nullptr) return 0;
    *proven = form.kernel(x, out);
    return form.width;
}

} // namespace zek

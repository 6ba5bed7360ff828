// The 13-digit writer against the C library's exact conversion on twenty
// million values: the output files' every number goes through it, and its
// fast path decides the rounding itself. A program of its own, left out of
// the sanitizer build, where it would take minutes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "files/numforms.h"

namespace {

// "%.12e" of v in the file's form: exponent with at least three digits.
int Reference(double v, char* out)
{
    char b[64];
    std::snprintf(b, sizeof b, "%.12e", v);
    char* e = std::strchr(b, 'e');
    if (!e) return std::snprintf(out, 64, "%s", b);  // not reached: finite values only
    *e = '\0';
    const int exponent = std::atoi(e + 1);
    return std::snprintf(out, 64, "%sE%c%03d", b, exponent < 0 ? '-' : '+', std::abs(exponent));
}

class Checker {
public:
    // Compares v and -v; false (with the first difference reported) on a
    // mismatch.
    bool Check(double v)
    {
        if (!std::isfinite(v)) return true;
        for (const double x : {v, -v}) {
            char want[64], got[64];
            const int n = Reference(x, want);
            const char* end = numforms::WriteSci13(got, x);
            ++checked;
            if (end - got != n || std::memcmp(got, want, size_t(n)) != 0) {
                *const_cast<char*>(end) = '\0';
                ADD_FAILURE() << std::hexfloat << x << ": " << got << " instead of " << want;
                return false;
            }
        }
        return true;
    }
    long checked = 0;
};

double FromBits(uint64_t bits)
{
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

TEST(Sci13Check, AgreesWithTheExactConversionOnTwentyMillionValues)
{
    std::mt19937_64 rng(20261216);
    Checker c;
    // Any bit pattern: every exponent, subnormals included, equally often.
    for (int i = 0; i < 3000000; ++i)
        if (!c.Check(FromBits(rng() & ~(uint64_t(1) << 63)))) return;
    // The magnitudes models produce, with few significant digits (ties at
    // the 13th digit are then exact) and with many.
    std::uniform_int_distribution<int> exp10(-40, 40);
    for (int i = 0; i < 2000000; ++i) {
        const double scale = std::pow(10.0, exp10(rng));
        if (!c.Check(double(rng() % 100000) * scale)) return;
        if (!c.Check(double(rng() >> 11) * 0x1p-53 * scale)) return;
    }
    // Beside halfway points between two 13-digit numbers: d.ddd...d5 x 10^e
    // and the doubles one and two steps either side of it.
    std::uniform_int_distribution<int64_t> digits(1000000000000, 9999999999999);
    std::uniform_int_distribution<int> anyExp10(-310, 295);
    for (int i = 0; i < 1000000; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "%lld5e%d", static_cast<long long>(digits(rng)), anyExp10(rng));
        double v = std::strtod(text, nullptr);
        if (!c.Check(v)) return;
        double up = v, down = v;
        for (int k = 0; k < 2; ++k) {
            up = std::nextafter(up, INFINITY);
            down = std::nextafter(down, 0.0);
            if (!c.Check(up) || !c.Check(down)) return;
        }
    }
    EXPECT_GE(c.checked, 20000000);
}

}  // namespace

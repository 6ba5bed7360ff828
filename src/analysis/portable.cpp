#include "analysis/portable.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace analysis {

namespace {
// ln 2 split so that n * Ln2Hi is exact for the n that occur.
constexpr double Ln2Hi = 6.93147180369123816490e-01;
constexpr double Ln2Lo = 1.90821492927058770002e-10;
}  // namespace

double PortableExp(double x)
{
    if (std::isnan(x)) return x;
    if (x > 709.78) return std::numeric_limits<double>::infinity();
    if (x < -745.2) return 0.0;
    // x = n ln2 + r with |r| <= ln2 / 2; then exp(r) by its series.
    const double n = std::nearbyint(x / 0.6931471805599453);
    const double r = (x - n * Ln2Hi) - n * Ln2Lo;
    double term = 1.0, sum = 1.0;
    for (int i = 1; i <= 20; ++i) {
        term = term * r / i;
        sum += term;
    }
    return std::ldexp(sum, static_cast<int>(n));
}

double PortableLog(double x)
{
    if (std::isnan(x) || x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    if (x == 0.0) return -std::numeric_limits<double>::infinity();
    if (std::isinf(x)) return x;
    int e = 0;
    double m = std::frexp(x, &e);  // m in [0.5, 1)
    if (m < 0.7071067811865476) {
        m *= 2.0;
        --e;
    }
    // log m = 2 atanh(z), z = (m - 1) / (m + 1), |z| < 0.172.
    const double z = (m - 1.0) / (m + 1.0);
    const double z2 = z * z;
    double power = z, sum = 0.0;
    for (int k = 1; k <= 41; k += 2) {
        sum += power / k;
        power *= z2;
    }
    return (e * Ln2Hi + 2.0 * sum) + e * Ln2Lo;
}

Random::Random(uint32_t seed) : engine_(seed) {}

uint64_t Random::Word64()
{
    const uint64_t hi = engine_();
    const uint64_t lo = engine_();
    return (hi << 32) | lo;
}

double Random::Uniform()
{
    return static_cast<double>(Word64() >> 11) * 0x1p-53;
}

uint64_t Random::Below(uint64_t n)
{
    // Reject the top partial copy of [0, n) so every value is equally likely.
    const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % n;
    for (;;) {
        const uint64_t w = Word64();
        if (w < limit) return w % n;
    }
}

uint64_t Mix64(uint64_t x)
{
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

std::string Shortest(double x)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
}

}  // namespace analysis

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

namespace {
// 1 / sqrt(2 pi)
constexpr double InvSqrt2Pi = 0.398942280401432677939946059934;

double NormalDensity(double x)
{
    // x^2 / 2 would lose up to x^2 ulps of the result: x = s + d with s a
    // multiple of 1/16, whose square is exact, and the small rest apart.
    const double s = std::trunc(x * 16.0) / 16.0;
    const double rest = (x - s) * (x + s);
    return InvSqrt2Pi * PortableExp(-0.5 * s * s) * PortableExp(-0.5 * rest);
}
}  // namespace

double PortableNormalUpper(double x)
{
    if (std::isnan(x)) return x;
    const double a = std::fabs(x);
    double tail = 0.0;
    if (a < 0.7) {
        // Phi(a) - 1/2 = phi(a) (a + a^3/3 + a^5/(3*5) + ...).
        const double a2 = a * a;
        double term = a, sum = a;
        for (int n = 1; n < 200 && term > 1e-17 * sum; ++n) {
            term = term * a2 / (2 * n + 1);
            sum += term;
        }
        tail = 0.5 - NormalDensity(a) * sum;
    } else if (a < 40.0) {
        // Laplace's continued fraction Q(a) = phi(a) / (a + 1/(a + 2/(a + 3/(a + ...)))),
        // evaluated from a fixed depth inwards; it converges faster the
        // larger a is.
        const int depth = a < 1.0 ? 1000 : a < 1.5 ? 600 : a < 2.5 ? 250 : a < 4.0 ? 100 : 50;
        double t = a;
        for (int j = depth; j >= 1; --j) t = a + j / t;
        tail = NormalDensity(a) / t;
    }
    return x >= 0.0 ? tail : 1.0 - tail;
}

double PortableNormalUpperQuantile(double q)
{
    if (std::isnan(q) || q < 0.0 || q > 1.0) return std::numeric_limits<double>::quiet_NaN();
    if (q == 0.0) return std::numeric_limits<double>::infinity();
    if (q == 1.0) return -std::numeric_limits<double>::infinity();
    if (q == 0.5) return 0.0;
    if (q > 0.5) return -PortableNormalUpperQuantile(1.0 - q);  // 1 - q is exact here
    // Start within 4.5e-4 (Abramowitz and Stegun 26.2.23), then Halley's
    // steps on Q(z) - q, each about tripling the correct digits.
    const double t = std::sqrt(-2.0 * PortableLog(q));
    double z = t - (2.515517 + t * (0.802853 + t * 0.010328)) / (1.0 + t * (1.432788 + t * (0.189269 + t * 0.001308)));
    for (int i = 0; i < 4; ++i) {
        const double u = (PortableNormalUpper(z) - q) / NormalDensity(z);
        z = z + u / (1.0 - 0.5 * z * u);
    }
    return z;
}

Random::Random(uint32_t seed) : engine_(seed) {}

uint64_t Random::Word64()
{
    const uint64_t hi = engine_();
    const uint64_t lo = engine_();
    return (hi << 32) | lo;
}

double Random::Uniform() { return static_cast<double>(Word64() >> 11) * 0x1p-53; }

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

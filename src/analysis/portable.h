// Arithmetic that gives the same bits on every machine. Plans must be byte
// for byte reproducible from a seed, so nothing here goes through the C
// library's transcendental functions (whose last bit varies with the library
// and with the instruction set it picks at run time) or through the standard
// library's distributions (whose algorithms vary between implementations).
#pragma once

#include <cstdint>
#include <string>

#include <boost/random/mersenne_twister.hpp>

namespace analysis {

// exp and natural log from + - * / only; a few units in the last place.
double PortableExp(double x);
double PortableLog(double x);

// The standard normal distribution from + - * / and PortableExp/PortableLog
// only, to about 1e-15 relative in the tails. The C library's exp and log, on
// which the usual quantile algorithms rest, are not the same bits everywhere.
// Upper tail Q(x) = P(Z > x); Q(-x) is the lower tail.
double PortableNormalUpper(double x);
// z with Q(z) = q, q in [0, 1] (+inf at 0, -inf at 1); the quantile of p is
// -PortableNormalUpperQuantile(p).
double PortableNormalUpperQuantile(double q);

// Seeded generator with exact transforms of the engine's raw words.
class Random {
public:
    explicit Random(uint32_t seed);
    // Uniform on [0, 1) with 53 random bits.
    double Uniform();
    // Uniform integer on [0, n), without modulo bias; n > 0.
    uint64_t Below(uint64_t n);
    // 64 random bits: two of the engine's 32-bit words, the first on top.
    uint64_t Word64();

private:
    boost::random::mt19937 engine_;
};

// A bijective mix of 64 bits (the SplitMix64 finaliser of Steele, Lea and
// Flood, 2014): keyed with random words, it gives random bits addressed by a
// number instead of drawn in order.
uint64_t Mix64(uint64_t x);

// Shortest text that reads back as the same double.
std::string Shortest(double x);

}  // namespace analysis

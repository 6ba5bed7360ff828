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

#include "files/numforms.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "files/pow10table.h"
#include "model/stypes.h"

namespace numforms {

namespace {

// Splits to_chars' scientific output "d.ddde[+-]xx" of |v| into its digits
// (without the point) and its decimal exponent.
struct Decimal {
    char digits[24];
    int ndigits;
    int exp10;
};

inline Decimal ToDecimal(double absval, int significant)
{
    char buf[48];
    auto res = std::to_chars(buf, buf + sizeof buf, absval, std::chars_format::scientific, significant - 1);
    Decimal d{};
    const char* p = buf;
    d.digits[d.ndigits++] = *p++;
    if (*p == '.') {
        ++p;
        while (*p != 'e') d.digits[d.ndigits++] = *p++;
    }
    ++p;  // 'e'
    const bool neg = *p == '-';
    ++p;
    int e = 0;
    while (p < res.ptr) e = e * 10 + (*p++ - '0');
    d.exp10 = neg ? -e : e;
    return d;
}

inline char* WriteExponent(char* out, int e, int mindigits, bool plus)
{
    if (e < 0) {
        *out++ = '-';
        e = -e;
    } else if (plus) {
        *out++ = '+';
    }
    char tmp[8];
    int n = 0;
    do {
        tmp[n++] = char('0' + e % 10);
        e /= 10;
    } while (e);
    for (int i = n; i < mindigits; ++i) *out++ = '0';
    while (n) *out++ = tmp[--n];
    return out;
}

inline char* Put(char* out, const char* s)
{
    const size_t n = std::strlen(s);
    std::memcpy(out, s, n);
    return out + n;
}

}  // namespace

char* WriteParValue(char* out, double v)
{
    if (!std::isfinite(v)) {
        const char* s = std::isnan(v) ? "Nan" : (v > 0 ? "+Inf" : "-Inf");
        const size_t n = std::strlen(s);
        std::memset(out, ' ', 23 - n);
        std::memcpy(out + 23 - n, s, n);
        return out + 23;
    }
    // Zero, negative zero included, takes the blank sign.
    *out++ = v < 0 ? '-' : ' ';
    const Decimal d = ToDecimal(std::fabs(v), 15);
    *out++ = d.digits[0];
    *out++ = '.';
    std::memcpy(out, d.digits + 1, 14);
    out += 14;
    *out++ = 'E';
    return WriteExponent(out, d.exp10, 4, true);
}

namespace {

// Exact conversion: "-d.dddddddddddde+xx" from to_chars, exponent redone.
char* WriteSci13Exact(char* out, double v)
{
    char buf[40];
    char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 12).ptr;
    const char* e = end - 4;  // "e+xx"
    if (e[0] != 'e') --e;  // "e+xxx"
    const size_t mantissa = size_t(e - buf);
    std::memcpy(out, buf, mantissa);
    out += mantissa;
    *out++ = 'E';
    *out++ = e[1];
    const size_t digits = size_t(end - e - 2);
    if (digits < 3) *out++ = '0';
    std::memcpy(out, e + 2, digits);
    return out + digits;
}

}  // namespace

namespace {

using u128 = unsigned __int128;

constexpr uint64_t Ten12 = 1000000000000;
constexpr uint64_t Ten13 = 10 * Ten12;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline char* Put2(char* out, uint32_t v)
{
    std::memcpy(out, kDigitPairs + 2 * v, 2);
    return out + 2;
}

// Six digits of n < 10^6: n / 10^4 as a 32.32 fixed-point number gives the
// first two, and each further pair is multiplied up out of the fraction
// (exact for every such n).
inline char* Put6(char* out, uint32_t n)
{
    uint64_t y = uint64_t(n) * 429497u;
    Put2(out, uint32_t(y >> 32));
    y = uint64_t(uint32_t(y)) * 100u;
    Put2(out + 2, uint32_t(y >> 32));
    y = uint64_t(uint32_t(y)) * 100u;
    return Put2(out + 4, uint32_t(y >> 32));
}

// The 13 significant digits of a positive normal double, correctly rounded,
// as an integer in [10^12, 10^13) and the decimal exponent of its first
// digit. The value is scaled by a power of ten known to 64 bits, so the
// 128-bit product is short of the exact one by less than 2^64, one unit of
// its low word; false when that leaves the rounding open (the high word's
// remainder is on or one below the halfway point), which the exact
// conversion then settles.
inline bool Sci13Digits(uint64_t bits, uint64_t& digits, int& exp10)
{
    const int e2 = int(bits >> 52) - 1075;
    const uint64_t m = ((bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52)) << 11;
    // floor(log10(2^(e2 + 52))): the first digit's exponent or one less.
    int e = ((e2 + 52) * 78913) >> 18;
    const detail::Pow10Entry& t = detail::kPow10[12 - e - detail::Pow10Min];
    const u128 p = u128(m) * t.mantissa;
    const uint64_t hi = uint64_t(p >> 64);
    const bool lowWord = uint64_t(p) != 0;
    // p / 2^(64 + s) is the value times 10^(12-e), in [10^12, 10^14); the
    // table makes s 19..23.
    const int s = 11 - e2 - t.exp2 - 64;
    const uint64_t whole = hi >> s;
    const uint64_t tenth = whole / 10;
    const bool extra = whole >= Ten13;
    uint64_t d = extra ? tenth : whole;
    // The remainder below the last kept digit and its halfway point, in
    // units of the low word.
    const uint64_t below = hi & ((uint64_t(1) << s) - 1);
    const uint64_t rem = extra ? below | ((whole - tenth * 10) << s) : below;
    const uint64_t half = extra ? uint64_t(5) << s : uint64_t(1) << (s - 1);
    e += int(extra);
    if (rem == half || (rem == half - 1 && lowWord)) [[unlikely]]
        return false;
    // Rounding up is as likely as not: added without a branch. Below 10^12
    // only when the true value is 10^12 within the error; it then rounds up
    // to it here.
    d += uint64_t(rem > half);
    if (d == Ten13) [[unlikely]] {
        d = Ten12;
        ++e;
    }
    digits = d;
    exp10 = e;
    return true;
}

}  // namespace

char* WriteSci13(char* out, double v)
{
    if (!std::isfinite(v)) {
        if (std::signbit(v)) *out++ = '-';
        return Put(out, std::isnan(v) ? "NAN" : "INF");
    }
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const bool negative = bits >> 63;
    bits &= ~(uint64_t(1) << 63);
    uint64_t digits = 0;
    int e = 0;
    if (bits == 0) {
        // Zero, negative zero with its sign.
    } else if (bits < (uint64_t(1) << 52) || !Sci13Digits(bits, digits, e)) {
        // Subnormals, and the rare value within 2^-64 of a halfway point.
        return WriteSci13Exact(out, v);
    }
    // The sign without a branch: signs mix freely in the output's columns.
    *out = '-';
    out += negative;
    const uint64_t lead = digits / Ten12;
    const uint64_t rest = digits - lead * Ten12;
    *out++ = char('0' + lead);
    *out++ = '.';
    out = Put6(out, uint32_t(rest / 1000000));
    out = Put6(out, uint32_t(rest % 1000000));
    *out++ = 'E';
    *out++ = e < 0 ? '-' : '+';
    const uint32_t a = uint32_t(e < 0 ? -e : e);  // at most 308 here
    *out++ = char('0' + a / 100);
    return Put2(out, a % 100);
}

char* WriteGeneral(char* out, double v, int precision)
{
    if (!std::isfinite(v)) {
        if (std::signbit(v)) *out++ = '-';
        return Put(out, std::isnan(v) ? "NAN" : "INF");
    }
    if (std::signbit(v)) *out++ = '-';
    if (v == 0.0) {
        *out++ = '0';
        return out;
    }
    Decimal d = ToDecimal(std::fabs(v), precision);
    while (d.ndigits > 1 && d.digits[d.ndigits - 1] == '0') --d.ndigits;
    const int e = d.exp10;
    if (e >= -4 && e < precision) {
        if (e >= 0) {
            for (int i = 0; i <= e; ++i) *out++ = i < d.ndigits ? d.digits[i] : '0';
            if (d.ndigits > e + 1) {
                *out++ = '.';
                for (int i = e + 1; i < d.ndigits; ++i) *out++ = d.digits[i];
            }
        } else {
            *out++ = '0';
            *out++ = '.';
            for (int i = 0; i < -e - 1; ++i) *out++ = '0';
            for (int i = 0; i < d.ndigits; ++i) *out++ = d.digits[i];
        }
        return out;
    }
    *out++ = d.digits[0];
    if (d.ndigits > 1) {
        *out++ = '.';
        for (int i = 1; i < d.ndigits; ++i) *out++ = d.digits[i];
    }
    *out++ = 'E';
    return WriteExponent(out, e, 1, false);
}

std::string Sci13(double v)
{
    char buf[MaxNumberText];
    return std::string(buf, WriteSci13(buf, v));
}

std::string General(double v, int precision)
{
    char buf[MaxNumberText];
    return std::string(buf, WriteGeneral(buf, v, precision));
}

std::string ParValue(double v)
{
    char buf[MaxNumberText];
    return std::string(buf, WriteParValue(buf, v));
}

std::string Field(std::string_view text, int width, bool left)
{
    std::string s;
    const int pad = width - int(text.size());
    if (pad > 0 && !left) s.append(size_t(pad), ' ');
    s.append(text);
    if (pad > 0 && left) s.append(size_t(pad), ' ');
    return s;
}

std::string CutField(std::string_view text, int width, bool left)
{
    return Field(text.substr(0, size_t(width)), width, left);
}

bool ParseReal(std::string_view tok, double& value)
{
    size_t i = 0;
    const size_t n = tok.size();
    bool negative = false;
    if (i < n && (tok[i] == '+' || tok[i] == '-')) negative = tok[i++] == '-';
    const size_t start = i;  // from_chars takes no '+'
    int intDigits = 0, leadingZeros = 0, fracDigits = 0;
    bool seenNonZero = false;
    while (i < n && tok[i] >= '0' && tok[i] <= '9') {
        if (tok[i] != '0') seenNonZero = true;
        if (seenNonZero) ++intDigits;
        ++i;
    }
    const bool hadInt = i > start;
    if (i < n && tok[i] == '.') {
        ++i;
        const size_t f = i;
        while (i < n && tok[i] >= '0' && tok[i] <= '9') {
            if (!seenNonZero) {
                if (tok[i] == '0')
                    ++leadingZeros;
                else
                    seenNonZero = true;
            }
            ++i;
        }
        fracDigits = int(i - f);
    }
    if (!hadInt && fracDigits == 0) return false;
    long exponent = 0;
    if (i < n && (tok[i] == 'e' || tok[i] == 'E')) {
        ++i;
        bool eneg = false;
        if (i < n && (tok[i] == '+' || tok[i] == '-')) eneg = tok[i++] == '-';
        const size_t e = i;
        while (i < n && tok[i] >= '0' && tok[i] <= '9') {
            if (exponent < 100000) exponent = exponent * 10 + (tok[i] - '0');
            ++i;
        }
        if (i == e) return false;
        if (eneg) exponent = -exponent;
    }
    if (i != n) return false;
    double v = 0.0;
    const char* first = tok.data() + start;
    const char* last = tok.data() + n;
    auto res = std::from_chars(first, last, v, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        // Magnitude of the number: 10^(magnitude) <= |x| < 10^(magnitude+1).
        const long magnitude = intDigits > 0 ? exponent + intDigits - 1 : exponent - leadingZeros - 1;
        if (magnitude >= 0) return false;
        v = 0.0;
    } else if (res.ec != std::errc() || res.ptr != last) {
        return false;
    }
    if (negative) v = -v;
    value = v;
    return true;
}

namespace {
std::string_view TrimBlanks(const std::string& text)
{
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
    return std::string_view(text).substr(b, e - b);
}
}  // namespace

bool TryStrToFloat(const std::string& text, double& value) { return ParseReal(TrimBlanks(text), value); }

bool TryStrToInt(const std::string& text, int& value)
{
    std::string_view t = TrimBlanks(text);
    if (!t.empty() && t[0] == '+') {
        t.remove_prefix(1);
        if (!t.empty() && t[0] == '-') return false;
    }
    if (t.empty() || t[0] == '+') return false;
    int v = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), v, 10);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return false;
    value = v;
    return true;
}

double StrToFloat(const std::string& text)
{
    double v = 0.0;
    if (!TryStrToFloat(text, v)) throw EConvertError("'" + text + "' is not a valid floating point value");
    return v;
}

int StrToInt(const std::string& text)
{
    int v = 0;
    if (!TryStrToInt(text, v)) throw EConvertError("'" + text + "' is not a valid integer value");
    return v;
}

}  // namespace numforms

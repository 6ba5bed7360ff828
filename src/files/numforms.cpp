#include "files/numforms.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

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
    std::memcpy(out, s, n);  // NOLINT(bugprone-not-null-terminated-result): fields of a line, no terminator
    return out + n;
}

}  // namespace

char* WriteParValue(char* out, double v)
{
    if (!std::isfinite(v)) {
        const char* s = std::isnan(v) ? "Nan" : (v > 0 ? "+Inf" : "-Inf");
        const size_t n = std::strlen(s);
        std::memset(out, ' ', 23 - n);
        std::memcpy(out + 23 - n, s, n);  // NOLINT(bugprone-not-null-terminated-result): a fixed field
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
    if (e[0] != 'e') --e;     // "e+xxx"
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

char* WriteSci13(char* out, double v)
{
    if (!std::isfinite(v)) {
        if (std::signbit(v)) *out++ = '-';
        return Put(out, std::isnan(v) ? "NAN" : "INF");
    }
    // Output lines are mostly this, so it starts from the shortest
    // representation, which is cheaper to get than an exact 13-digit one.
    // For a normal double the shortest digits lie within 2^-53 (relative) of
    // the value, far inside one 13-digit rounding step, and no 14-digit
    // halfway point can lie between the two, or the shortest form would have
    // been that point; so rounding them gives the exact result. Subnormals
    // (too few bits for that) and shortest digits that end exactly on a
    // halfway point (14 digits ending in 5) take the exact conversion.
    if (std::fabs(v) < std::numeric_limits<double>::min() && v != 0.0) return WriteSci13Exact(out, v);

    // "-d.ddd...e+xx" or "-de+xx"; m points at the first digit.
    char buf[48];
    const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    char* m = buf[0] == '-' ? buf + 1 : buf;
    const char* e = end[-4] == 'e' ? end - 4 : end - 5;
    int exponent = 0;
    for (const char* d = e + 2; d < end; ++d) exponent = exponent * 10 + (*d - '0');
    if (e[1] == '-') exponent = -exponent;
    int fraction = e - m > 1 ? int(e - m) - 2 : 0;  // digits after the point

    if (fraction > 12) {
        if (fraction == 13 && m[14] == '5') return WriteSci13Exact(out, v);
        if (m[14] >= '5') {
            int i = 13;
            while (i >= 2 && m[i] == '9') m[i--] = '0';
            if (i >= 2) {
                ++m[i];
            } else if (m[0] != '9') {
                ++m[0];
            } else {
                m[0] = '1';
                ++exponent;
            }
        }
        fraction = 12;
    }

    if (buf[0] == '-') *out++ = '-';
    *out++ = m[0];
    *out++ = '.';
    std::memcpy(out, m + 2, size_t(fraction));
    std::memset(out + fraction, '0', size_t(12 - fraction));
    out += 12;
    *out++ = 'E';
    *out++ = exponent < 0 ? '-' : '+';
    const int a = exponent < 0 ? -exponent : exponent;  // at most 308 here
    *out++ = char('0' + a / 100);
    *out++ = char('0' + a / 10 % 10);
    *out++ = char('0' + a % 10);
    return out;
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

bool TryStrToFloat(const std::string& text, double& value)
{
    return ParseReal(TrimBlanks(text), value);
}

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

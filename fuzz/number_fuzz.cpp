// The number token reader: every token of the input either reads as the
// value C's strtod gives the same text, or (not a decimal real, longer than
// 64 characters, too large for a double) ends in "Invalid numeric input".
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "files/numforms.h"
#include "files/textio.h"
#include "fuzzsupport.h"

namespace {

using fuzzsupport::Fail;

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The spelling the files allow, written out independently of the reader:
// [+-] (digits [. digits*] | . digits) [(E|e) [+-] digits].
bool DecimalSpelling(std::string_view s)
{
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < s.size() && Digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && Digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const size_t e = i;
        while (i < s.size() && Digit(s[i])) ++i;
        if (i == e) return false;
    }
    return i == s.size();
}

// What a token must read as; false when it must be refused.
bool Expected(std::string_view token, double& value)
{
    if (!DecimalSpelling(token)) return false;
    const std::string text(token);
    errno = 0;
    value = std::strtod(text.c_str(), nullptr);
    return !std::isinf(value);
}

void Check(bool accepted, double got, std::string_view token, bool mayRead = true)
{
    double want = 0;
    const bool valid = mayRead && Expected(token, want);
    if (accepted != valid) Fail(std::string(valid ? "refused" : "accepted") + " '" + std::string(token) + "'");
    if (accepted && !(got == want)) Fail("'" + std::string(token) + "' read as a different value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The whole input as one token, whatever its length or bytes.
    double v = 0;
    Check(numforms::ParseReal(text, v), v, text);

    // The input as a file: tokens are separated by characters of code 32 or
    // less and end at Ctrl-Z; each must read, or end the reading with the
    // bad-token error.
    static fuzzsupport::MemFile file;
    file.Set(data, size);
    textio::TextReader in(file.Path());
    const std::string_view content = text.substr(0, std::min(text.find(textio::CtrlZ), text.size()));
    size_t pos = 0;
    for (;;) {
        while (pos < content.size() && static_cast<unsigned char>(content[pos]) <= 32) ++pos;
        size_t end = pos;
        while (end < content.size() && static_cast<unsigned char>(content[end]) > 32) ++end;
        const std::string_view token = content.substr(pos, end - pos);
        pos = end;
        if (token.empty()) {
            // Only separators left: the reader gives 0 and is at the end.
            if (in.ReadNumber() != 0.0 || !in.Eof()) Fail("data after the last token");
            break;
        }
        const bool mayRead = token.size() <= size_t(textio::MaxToken);
        try {
            const double got = in.ReadNumber();
            Check(true, got, token, mayRead);
            if (!std::isfinite(got)) Fail("non-finite value read");
        } catch (const EInOutError& e) {
            fuzzsupport::ExpectInvalidNumeric(e);
            Check(false, 0, token, mayRead);
            break;
        }
    }
    return 0;
}

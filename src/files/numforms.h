// Number forms of the files and the shell's boxes: every writer and reader of
// numbers goes through here, so that the same value always has the same text.
#pragma once

#include <string>
#include <string_view>

namespace numforms {

// Longest text any writer below produces, sign and exponent included.
constexpr int MaxNumberText = 32;

// Parameter-file value field: exactly 23 characters, e.g. " 1.50000000000000E+0000",
// "-2.50000000000000E-0003". Non-finite values: "Nan", "+Inf", "-Inf" right-justified.
char* WriteParValue(char* out, double v);

// "%.13e" as the driver and output files write it: 1.500000000000E+001, with at
// least three exponent digits; non-finite: "INF", "NAN", "-INF", "-NAN".
char* WriteSci13(char* out, double v);

// General format with at most `precision` significant digits: fixed notation
// for 1E-4 <= |v| < 10^precision (and 0), trailing zeros dropped; otherwise
// d.dddE[-]x. precision 15 is "%g" (0.1, 100000, 1E-5, 1E20); 6 is "%.6g"
// (1.23457E6); 5 is the Present Time box.
char* WriteGeneral(char* out, double v, int precision);

std::string Sci13(double v);
std::string General(double v, int precision = 15);
std::string ParValue(double v);

// Fixed-width fields: the text right-justified (`left` false) or
// left-justified in `width` characters, blank-padded; longer text is kept whole.
std::string Field(std::string_view text, int width, bool left);
// "%-25.25s" / "%25.25s": cut to `width`, then padded.
std::string CutField(std::string_view text, int width, bool left);

// A decimal real as the files spell it: optional sign, digits with an
// optional "." and fraction, optional exponent "E"/"e" with optional sign.
// No blanks, no NaN or infinity spellings. A value too large for a double is
// rejected; one too small becomes zero.
bool ParseReal(std::string_view token, double& value);

// Conversion of box and command-line text: blanks around the number are
// ignored. Raise EConvertError "'%s' is not a valid floating point value" /
// "'%s' is not a valid integer value".
double StrToFloat(const std::string& text);
int StrToInt(const std::string& text);
bool TryStrToFloat(const std::string& text, double& value);
bool TryStrToInt(const std::string& text, int& value);

}  // namespace numforms

// See Money.h.
#include "shopper/Money.h"

#include <cmath>
#include <limits>

#include "core/TextHelpers.h"

namespace tallimo::shopper {

namespace {

// Every magnitude built in this file is capped at kMax; negatives come from negating such a
// magnitude, so Parse and DividedBy never produce the most negative int64.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

[[noreturn]] void OutOfRange() { throw EConvertError("Money value out of range"); }

// Rounds q (a quotient) given the remainder's comparison with half the divisor: ties to even.
std::int64_t RoundHalfEven(__int128 quotient, int remainderVsHalf) {
  // The quotient is a non-negative magnitude and the caller applies the sign afterwards. A
  // remainder above half always rounds up; on an exact half, 12 stays 12 and 13 becomes 14.
  if (remainderVsHalf > 0 || (remainderVsHalf == 0 && (quotient & 1) != 0)) ++quotient;
  // Checked after the increment, since rounding up can carry a quotient of exactly kMax past the
  // limit.
  if (quotient > kMax) OutOfRange();
  return static_cast<std::int64_t>(quotient);
}

}  // namespace

TMoney TMoney::FromWhole(std::int64_t whole) {
  std::int64_t units;
  // FromWhole(3) gives 30000 units; a whole number beyond about 9.22e14 overflows the product and
  // throws.
  if (__builtin_mul_overflow(whole, kScale, &units)) OutOfRange();
  return TMoney(units);
}

TMoney TMoney::Parse(std::string_view text) {
  // The error message quotes the untrimmed text, not the trimmed view.
  const std::string_view s = core::TrimBlank(text);
  auto invalid = [&]() -> EConvertError {
    return EConvertError("'" + std::string(text) + "' is not a valid floating point value");
  };
  size_t i = 0;
  bool negative = false;
  // Only one sign is taken; a second sign reaches the digit check and throws.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  __int128 units = 0;
  int digits = 0, decimals = 0;
  int firstDropped = -1;     // the fifth decimal digit, -1 when there is none
  bool restNonZero = false;  // any non-zero digit after the fifth decimal
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // A second "." is not skipped here, so the digit check refuses it.
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') throw invalid();
    ++digits;
    // Example: "1.234567" keeps 1, 2, 3, 4 and 5, so units is 12345 with four decimals. Then
    // firstDropped is 6 and the 7 sets restNonZero, so the result rounds up to 12346.
    if (!point || decimals < kDecimals) {
      units = units * 10 + (c - '0');
      if (point) ++decimals;
      // This bounds the __int128 on long inputs; the exact range check happens in RoundHalfEven
      // after scaling.
      if (units > static_cast<__int128>(kMax) * 10) throw EConvertError("Money value out of range");
    } else if (firstDropped < 0) {
      firstDropped = c - '0';
    } else if (c != '0') {
      restNonZero = true;
    }
  }
  // An empty text, a lone sign or a lone "." all leave digits at zero.
  if (digits == 0) throw invalid();
  // Pads to four decimals: "2.5" holds 25 after one decimal and becomes 25000.
  for (; decimals < kDecimals; ++decimals) units *= 10;
  // A result of -1 covers both no dropped digit and a first dropped digit below 5. "0.00005" is a
  // tie on 0 and stays 0; "0.00015" is a tie on 1 and becomes 2.
  int vsHalf = -1;
  if (firstDropped > 5 || (firstDropped == 5 && restNonZero)) vsHalf = 1;
  else if (firstDropped == 5) vsHalf = 0;
  std::int64_t mag = RoundHalfEven(units, vsHalf);
  return TMoney(negative ? -mag : mag);
}

TMoney TMoney::FromDouble(double x) {
  // The product is formed in double, so the rounding acts on the binary value of x × 10000, not on
  // its decimal text.
  const double scaled = std::nearbyint(x * static_cast<double>(kScale));  // ties to even
  // NaN fails both comparisons and is refused, as are the infinities. The bound lies below the
  // int64 limit, so the cast is defined.
  if (!(scaled > -9.2e18 && scaled < 9.2e18)) OutOfRange();
  return TMoney(static_cast<std::int64_t>(scaled));
}

std::string TMoney::Format(int decimals) const {
  if (decimals < 0) decimals = 0;
  if (decimals > kDecimals) decimals = kDecimals;
  const bool negative = units_ < 0;
  // Negating in 128 bits gives even the most negative int64 its magnitude.
  unsigned __int128 mag = negative ? -static_cast<__int128>(units_) : units_;
  std::uint64_t div = 1;
  for (int i = decimals; i < kDecimals; ++i) div *= 10;
  // Example: -33333 units at 2 decimals gives div 100; (33333 + 50) / 100 is 333, printed as
  // "-3.33".
  mag = (mag + div / 2) / div;  // half away from zero
  std::uint64_t pow = 1;
  for (int i = 0; i < decimals; ++i) pow *= 10;
  const std::uint64_t whole = static_cast<std::uint64_t>(mag / pow);
  const std::uint64_t frac = static_cast<std::uint64_t>(mag % pow);
  std::string out = std::to_string(whole);
  if (decimals > 0) {
    std::string f = std::to_string(frac);
    // Pads the fraction with leading zeros: frac 5 at two decimals gives ".05".
    out += "." + std::string(static_cast<size_t>(decimals) - f.size(), '0') + f;
  }
  // A negative value that rounds to zero prints unsigned: -0.0001 at two decimals gives "0.00".
  if (negative && mag != 0) out.insert(0, "-");
  return out;
}

TMoney TMoney::operator+(TMoney other) const {
  std::int64_t r;
  // The checked builtins report overflow instead of wrapping, so the sum is exact or an exception
  // is thrown.
  if (__builtin_add_overflow(units_, other.units_, &r)) OutOfRange();
  return TMoney(r);
}

TMoney TMoney::operator-(TMoney other) const {
  std::int64_t r;
  if (__builtin_sub_overflow(units_, other.units_, &r)) OutOfRange();
  return TMoney(r);
}

TMoney TMoney::operator*(std::int64_t factor) const {
  std::int64_t r;
  if (__builtin_mul_overflow(units_, factor, &r)) OutOfRange();
  return TMoney(r);
}

TMoney TMoney::DividedBy(TMoney divisor) const {
  if (divisor.units_ == 0) throw EConvertError("Division by zero");
  // Scaling the numerator makes the quotient come out in units. Example: 10.0000 ÷ 3.0000 is 1e9 /
  // 30000, giving q 33333 and r 10000. Since 2r < den, the result is 3.3333.
  __int128 num = static_cast<__int128>(units_) * kScale;
  __int128 den = divisor.units_;
  // Rounding works on magnitudes and the sign is applied last, so ties go to even in the same way
  // on both sides of zero.
  const bool negative = (num < 0) != (den < 0);
  if (num < 0) num = -num;
  if (den < 0) den = -den;
  const __int128 q = num / den, r = num % den;
  const int vsHalf = 2 * r > den ? 1 : (2 * r == den ? 0 : -1);
  const std::int64_t mag = RoundHalfEven(q, vsHalf);
  return TMoney(negative ? -mag : mag);
}

std::int32_t ParseInteger(std::string_view text) {
  const std::string_view s = core::TrimBlank(text);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::int64_t v = 0;
  // ok starts false when no character follows the optional sign, which includes a blank text.
  bool ok = i < s.size();
  for (; ok && i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') ok = false;
    else v = v * 10 + (s[i] - '0');
    // The cap is 2^31, the magnitude of the int32 minimum. Once it is exceeded, ok stops the loop,
    // so v never overflows.
    if (v > (std::int64_t{1} << 31)) ok = false;
  }
  if (negative) v = -v;
  // After negation, "2147483648" fails the maximum test while "-2147483648" is accepted.
  if (!ok || v > std::numeric_limits<std::int32_t>::max() || v < std::numeric_limits<std::int32_t>::min())
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return static_cast<std::int32_t>(v);
}

}  // namespace tallimo::shopper

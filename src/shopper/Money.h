// TMoney: a money value held as a 64-bit count of ten-thousandths (four fixed decimals), read
// from text with "." as the decimal separator and never passed through floating point.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tallimo::shopper {

// A text that is not a number, or a value beyond the range of the type.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TMoney {
 public:
  static constexpr std::int64_t kScale = 10000;  // units per dollar
  static constexpr int kDecimals = 4;

  constexpr TMoney() = default;
  static constexpr TMoney FromUnits(std::int64_t units) { return TMoney(units); }
  static TMoney FromWhole(std::int64_t whole);  // EConvertError when out of range

  // Blanks around, an optional sign, digits with an optional "." and more digits (at least one
  // digit in all). Decimals beyond the fourth are rounded to the nearest ten-thousandth, ties to
  // even. Anything else, an empty text included, throws
  // EConvertError("'<text>' is not a valid floating point value").
  static TMoney Parse(std::string_view text);
  // x rounded to the nearest ten-thousandth, ties to even; EConvertError when out of range.
  static TMoney FromDouble(double x);

  constexpr std::int64_t Units() const { return units_; }
  // Whole units toward zero (12.9999 gives 12, -1.5 gives -1).
  constexpr std::int64_t Whole() const { return units_ / kScale; }
  constexpr bool IsZero() const { return units_ == 0; }

  // The value with `decimals` decimals (0..4), rounded half away from zero: "35.00", "-3.33".
  std::string Format(int decimals) const;
  // All four decimals: "-25.0000".
  std::string Text() const { return Format(kDecimals); }

  // Exact arithmetic; EConvertError("Money value out of range") on overflow.
  TMoney operator+(TMoney other) const;
  TMoney operator-(TMoney other) const;
  TMoney operator*(std::int64_t factor) const;
  // this ÷ divisor rounded to the nearest ten-thousandth, ties to even, computed exactly.
  // EConvertError("Division by zero") for a zero divisor.
  TMoney DividedBy(TMoney divisor) const;

  constexpr auto operator<=>(const TMoney&) const = default;

 private:
  constexpr explicit TMoney(std::int64_t units) : units_(units) {}
  std::int64_t units_ = 0;
};

// A whole number as StrToInt reads it: blanks around, an optional sign, decimal digits, within
// 32 bits. Else EConvertError("'<text>' is not a valid integer value").
std::int32_t ParseInteger(std::string_view text);

}  // namespace tallimo::shopper

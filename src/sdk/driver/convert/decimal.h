#pragma once
// Exact decimal numbers of unlimited precision: coefficient × 10^exponent. Sums, differences,
// products and comparisons are exact; every division is rounded to 16 decimal places, half
// away from zero. Floats enter as their shortest round-trip decimal, so 0.1 is one tenth.
//
// Readings are small: the coefficient lives in a 128-bit integer while it fits and moves to a
// GMP integer only when an operation would overflow, so common conversions never allocate.

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <string>

namespace sdk::driver::convert {

class Decimal {
 public:
  Decimal() = default;
  static Decimal FromDouble(double v);  // finite values only
  static Decimal FromFloat(float v);    // at a 32-bit float's own width
  static Decimal FromInt(std::int64_t v);
  static Decimal FromUint(std::uint64_t v);

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  // Rounded to 16 decimal places, half away from zero. Division by zero gives 0.
  Decimal operator/(const Decimal& o) const;
  int Compare(const Decimal& o) const;
  bool operator<(const Decimal& o) const { return Compare(o) < 0; }
  bool operator>(const Decimal& o) const { return Compare(o) > 0; }
  bool operator<=(const Decimal& o) const { return Compare(o) <= 0; }
  bool operator>=(const Decimal& o) const { return Compare(o) >= 0; }
  bool operator==(const Decimal& o) const { return Compare(o) == 0; }
  bool IsZero() const { return big_ ? sgn(*big_) == 0 : small_ == 0; }

  // Rounded to `places` decimal places (negative: tens, hundreds...), half away from zero.
  Decimal Round(int places) const;
  // The nearest 64-bit float.
  double ToDouble() const;
  // Coefficient "e" exponent, for messages and tests.
  std::string ToString() const;

 private:
  using Small = __int128;

  Decimal(Small coef, int exp) : small_(coef), exp_(exp) {}
  // Keeps the small form when the value fits.
  static Decimal OfBig(mpz_class coef, int exp);
  mpz_class Coef() const;
  Decimal BigAdd(const Decimal& o) const;
  int BigCompare(const Decimal& o) const;
  Decimal BigDivide(const Decimal& o) const;
  Decimal BigRound(long long n, int places) const;

  static const mpz_class& Pow10(unsigned n);
  // Divides by 10^n, half away from zero.
  static mpz_class DivPow10Round(const mpz_class& v, unsigned n);

  Small small_ = 0;               // the coefficient while big_ is empty
  std::optional<mpz_class> big_;  // the coefficient once it outgrows small_
  int exp_ = 0;
};

}  // namespace sdk::driver::convert

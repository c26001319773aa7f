/*
 * Implements decimal numbers held as a coefficient times a power of ten. The coefficient is a
 * 128-bit integer while it fits and a GMP integer otherwise. Operations try the small form with
 * overflow checks first and, if that fails, start again in GMP from the unchanged operands; OfBig
 * then returns results to the small form where it can. Sums, differences and products are exact,
 * while quotients are rounded to 16 decimals, with halves going away from zero. Trailing zeros are
 * not stripped, so equal numbers can have different exponents, which Compare takes into account.
 */
#include "sdk/driver/convert/decimal.h"

#include <array>
#include <cstdlib>
#include <vector>

#include "json/writer.h"

namespace sdk::driver::convert {
namespace {

using Small = __int128;
using USmall = unsigned __int128;

// The small form excludes the most negative value so that negation never overflows.
constexpr Small kMax = static_cast<Small>(~static_cast<USmall>(0) >> 1);
constexpr int kMaxPow = 38;  // 10^38 < 2^127

// The table is computed at compile time, where an overflowing entry is an error, so kMaxPow cannot
// be raised too far unnoticed.
constexpr std::array<Small, kMaxPow + 1> kPow10 = [] {
  std::array<Small, kMaxPow + 1> t{};
  t[0] = 1;
  for (int i = 1; i <= kMaxPow; ++i) t[i] = t[i - 1] * 10;
  return t;
}();

// The second test turns away the most negative value, which fits the type but lies outside the
// small form.
bool Add(Small a, Small b, Small* r) {
  return !__builtin_add_overflow(a, b, r) && *r >= -kMax;
}

bool Mul(Small a, Small b, Small* r) {
  return !__builtin_mul_overflow(a, b, r) && *r >= -kMax;
}

// a × 10^n, when it fits.
bool Scale(Small a, long long n, Small* r) {
  // Only the upper end of n is checked before it indexes the table, so callers must pass a
  // non-negative n.
  return n <= kMaxPow && Mul(a, kPow10[static_cast<size_t>(n)], r);
}

Small Abs(Small v) {
  return v < 0 ? -v : v;
}

int Sign(Small v) {
  return (v > 0) - (v < 0);
}

// Quotient of a truncating division, moved one step away from zero when the remainder is at
// least half the divisor.
Small DivRound(Small num, Small den) {
  Small q = num / den;
  const Small r = Abs(num % den);
  // Comparing r with |den| - r avoids doubling r, which could overflow. For 7 / 2 the remainder 1
  // equals 2 - 1, so 3 becomes 4; -7 / 2 gives -4. The sign comes from the operands because q may
  // be zero.
  if (r != 0 && r >= Abs(den) - r) q += static_cast<Small>(Sign(num) * Sign(den));
  return q;
}

mpz_class FromU64(std::uint64_t v) {
  static_assert(sizeof(unsigned long) == sizeof(std::uint64_t));
  return mpz_class(static_cast<unsigned long>(v));
}

std::string SmallText(Small v) {
  USmall m = v < 0 ? static_cast<USmall>(-v) : static_cast<USmall>(v);
  // A 127-bit magnitude has at most 39 digits, so the buffer also has room for the sign. Digits
  // are written backwards from its end.
  char buf[48];
  char* p = buf + sizeof(buf);
  do {
    *--p = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  if (v < 0) *--p = '-';
  return std::string(p, buf + sizeof(buf));
}

}  // namespace

const mpz_class& Decimal::Pow10(unsigned n) {
  // Powers met with doubles' exponents are kept; larger ones are made per call (rare).
  static constexpr unsigned kKept = 700;
  static const std::vector<mpz_class> kTable = [] {
    std::vector<mpz_class> t(kKept);
    t[0] = 1;
    for (unsigned i = 1; i < kKept; ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  if (n < kKept) return kTable[n];
  // The returned reference is overwritten by the next call with a large n on the same thread, so a
  // caller must finish with one such power before asking for another.
  thread_local mpz_class big;
  mpz_ui_pow_ui(big.get_mpz_t(), 10, n);
  return big;
}

mpz_class Decimal::DivPow10Round(const mpz_class& v, unsigned n) {
  const mpz_class& d = Pow10(n);
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), v.get_mpz_t(), d.get_mpz_t());
  mpz_class twice = abs(r) * 2;
  // The sign is taken from v because the quotient can be zero: -7 with n = 1 leaves quotient 0 and
  // remainder -7, and rounds to -1.
  if (twice >= d) q += sgn(v);
  return q;
}

Decimal Decimal::OfBig(mpz_class coef, int exp) {
  static_assert(GMP_NUMB_BITS == 64);
  // Up to 126 bits, the cast and the negation below cannot overflow. GMP limbs hold only the
  // magnitude, so the sign is applied separately.
  if (mpz_sizeinbase(coef.get_mpz_t(), 2) <= 126) {
    const mpz_srcptr z = coef.get_mpz_t();
    USmall m = mpz_getlimbn(z, 0);
    if (mpz_size(z) > 1) m |= static_cast<USmall>(mpz_getlimbn(z, 1)) << 64;
    const Small v = static_cast<Small>(m);
    return Decimal(sgn(coef) < 0 ? -v : v, exp);
  }
  Decimal d;
  d.big_ = std::move(coef);
  d.exp_ = exp;
  return d;
}

mpz_class Decimal::Coef() const {
  if (big_) return *big_;
  // The magnitude is passed to GMP as two 64-bit halves, upper half first, and the sign is
  // restored last.
  const USmall m = small_ < 0 ? static_cast<USmall>(-small_) : static_cast<USmall>(small_);
  mpz_class c = FromU64(static_cast<std::uint64_t>(m >> 64));
  c <<= 64;
  c += FromU64(static_cast<std::uint64_t>(m));
  if (small_ < 0) c = -c;
  return c;
}

Decimal Decimal::FromDouble(double v) {
  auto s = json::Shortest(v);
  const auto c = static_cast<Small>(s.significand);
  return Decimal(s.negative ? -c : c, s.exponent);
}

Decimal Decimal::FromFloat(float v) {
  auto s = json::Shortest(v);
  const auto c = static_cast<Small>(s.significand);
  return Decimal(s.negative ? -c : c, s.exponent);
}

Decimal Decimal::FromInt(std::int64_t v) {
  return Decimal(static_cast<Small>(v), 0);
}

Decimal Decimal::FromUint(std::uint64_t v) {
  // Every unsigned 64-bit value fits the signed 128-bit coefficient, so no check is needed.
  return Decimal(static_cast<Small>(v), 0);
}

Decimal Decimal::operator+(const Decimal& o) const {
  if (!big_ && !o.big_) {
    // Both coefficients are brought to the smaller exponent, which loses no digits: 5e0 + 25e-2
    // becomes 500e-2 + 25e-2 = 525e-2. The wider type keeps the difference of two int exponents
    // from overflowing.
    const long long gap = static_cast<long long>(o.exp_) - exp_;
    Small scaled = 0;
    Small r = 0;
    if (gap == 0) {
      if (Add(small_, o.small_, &r)) return Decimal(r, exp_);
    } else if (gap > 0) {
      if (Scale(o.small_, gap, &scaled) && Add(small_, scaled, &r)) return Decimal(r, exp_);
    } else if (Scale(small_, -gap, &scaled) && Add(scaled, o.small_, &r)) {
      return Decimal(r, o.exp_);
    }
  }
  return BigAdd(o);
}

Decimal Decimal::BigAdd(const Decimal& o) const {
  const mpz_class a = Coef();
  const mpz_class b = o.Coef();
  if (exp_ == o.exp_) return OfBig(a + b, exp_);
  if (exp_ < o.exp_) return OfBig(a + b * Pow10(static_cast<unsigned>(o.exp_ - exp_)), exp_);
  return OfBig(a * Pow10(static_cast<unsigned>(exp_ - o.exp_)) + b, o.exp_);
}

Decimal Decimal::operator-(const Decimal& o) const {
  if (o.big_) {
    Decimal neg = o;
    *neg.big_ = -*neg.big_;
    return *this + neg;
  }
  return *this + Decimal(-o.small_, o.exp_);
}

Decimal Decimal::operator*(const Decimal& o) const {
  Small r = 0;
  // Exponents add and trailing zeros stay: 25e-1 × 4e0 is 100e-1.
  if (!big_ && !o.big_ && Mul(small_, o.small_, &r)) return Decimal(r, exp_ + o.exp_);
  return OfBig(Coef() * o.Coef(), exp_ + o.exp_);
}

Decimal Decimal::operator/(const Decimal& o) const {
  // Division by zero gives zero instead of failing, so a caller that must tell the two apart has
  // to test the divisor first.
  if (o.IsZero()) return Decimal();
  // result × 10^16 = coef × 10^(exp - o.exp + 16) / o.coef, rounded.
  const long long s = static_cast<long long>(exp_) - o.exp_ + 16;
  if (!big_ && !o.big_) {
    Small num = small_;
    Small den = o.small_;
    // A negative s scales the divisor instead, so both stay integers. For 2 / 3, s is 16 and 2 ×
    // 10^16 / 3 rounds to 6666666666666667 with exponent -16. A failed Scale may alter num or den,
    // but BigDivide reads the members again.
    if (s >= 0 ? Scale(num, s, &num) : Scale(den, -s, &den)) {
      return Decimal(DivRound(num, den), -16);
    }
  }
  return BigDivide(o);
}

Decimal Decimal::BigDivide(const Decimal& o) const {
  const int s = exp_ - o.exp_ + 16;
  mpz_class num = Coef();
  mpz_class den = o.Coef();
  if (s >= 0) {
    num *= Pow10(static_cast<unsigned>(s));
  } else {
    den *= Pow10(static_cast<unsigned>(-s));
  }
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  // Rounds like DivRound; doubling the remainder is possible here because GMP integers grow as
  // needed.
  if (abs(r) * 2 >= abs(den)) q += sgn(num) * sgn(den);
  return OfBig(std::move(q), -16);
}

int Decimal::Compare(const Decimal& o) const {
  if (!big_ && !o.big_) {
    // Aligning exponents makes equal values compare as equal: for 10e-1 against 1e0 the second
    // coefficient is scaled to 10.
    const long long gap = static_cast<long long>(o.exp_) - exp_;
    Small scaled = 0;
    if (gap == 0) return (small_ > o.small_) - (small_ < o.small_);
    if (gap > 0 && Scale(o.small_, gap, &scaled)) return (small_ > scaled) - (small_ < scaled);
    if (gap < 0 && Scale(small_, -gap, &scaled)) return (scaled > o.small_) - (scaled < o.small_);
  }
  return BigCompare(o);
}

int Decimal::BigCompare(const Decimal& o) const {
  const mpz_class a = Coef();
  const mpz_class b = o.Coef();
  int c = 0;
  if (exp_ == o.exp_) {
    c = cmp(a, b);
  } else if (exp_ < o.exp_) {
    c = cmp(a, b * Pow10(static_cast<unsigned>(o.exp_ - exp_)));
  } else {
    c = cmp(a * Pow10(static_cast<unsigned>(exp_ - o.exp_)), b);
  }
  // GMP's cmp promises only the sign of its result, so it is reduced to -1, 0 or 1 as on the small
  // path.
  return (c > 0) - (c < 0);
}

Decimal Decimal::Round(int places) const {
  const long long p = places;
  // A number with no more decimals than requested is returned without padding. Otherwise n digits
  // are dropped: 12345e-3 to 2 places loses one and gives 1235e-2. Negative places round left of
  // the point, so 15 with -1 becomes 2e1.
  if (exp_ >= -p) return *this;
  const long long n = -p - exp_;
  if (big_) return BigRound(n, places);
  // |coefficient| < 2^127 < 10^39 / 2: dropping 39 digits or more leaves zero.
  if (n > kMaxPow) return Decimal(0, -places);
  return Decimal(DivRound(small_, kPow10[static_cast<size_t>(n)]), -places);
}

Decimal Decimal::BigRound(long long n, int places) const {
  // Dropping more digits than the coefficient has leaves zero (and keeps 10^n small).
  if (n > static_cast<long long>(mpz_sizeinbase(big_->get_mpz_t(), 10)) + 1) return Decimal();
  return OfBig(DivPow10Round(*big_, static_cast<unsigned>(n)), -places);
}

double Decimal::ToDouble() const {
  // Exact fast path: a coefficient below 2^53 and a power of ten that is itself exact in a
  // double give one correctly rounded operation.
  static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr Small k2to53 = static_cast<Small>(1) << 53;
  if (!big_ && Abs(small_) <= k2to53 && exp_ >= -22 && exp_ <= 22) {
    const auto c = static_cast<double>(small_);
    return exp_ >= 0 ? c * kExact[exp_] : c / kExact[-exp_];
  }
  // Otherwise strtod rounds the exact decimal text to the nearest double.
  return std::strtod(ToString().c_str(), nullptr);
}

std::string Decimal::ToString() const {
  return (big_ ? big_->get_str() : SmallText(small_)) + "e" + std::to_string(exp_);
}

}  // namespace sdk::driver::convert

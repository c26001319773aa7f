#include "sdk/driver/convert/decimal.h"

#include <cstdlib>
#include <vector>

#include "json/writer.h"

namespace sdk::driver::convert {
namespace {

mpz_class FromU64(std::uint64_t v) {
  static_assert(sizeof(unsigned long) == sizeof(std::uint64_t));
  return mpz_class(static_cast<unsigned long>(v));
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
  thread_local mpz_class big;
  mpz_ui_pow_ui(big.get_mpz_t(), 10, n);
  return big;
}

mpz_class Decimal::DivPow10Round(const mpz_class& v, unsigned n) {
  const mpz_class& d = Pow10(n);
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), v.get_mpz_t(), d.get_mpz_t());
  mpz_class twice = abs(r) * 2;
  if (twice >= d) q += sgn(v);
  return q;
}

Decimal Decimal::FromDouble(double v) {
  auto s = json::Shortest(v);
  mpz_class c = FromU64(s.significand);
  if (s.negative) c = -c;
  return Decimal(c, s.exponent);
}

Decimal Decimal::FromFloat(float v) {
  auto s = json::Shortest(v);
  mpz_class c = FromU64(s.significand);
  if (s.negative) c = -c;
  return Decimal(c, s.exponent);
}

Decimal Decimal::FromInt(std::int64_t v) {
  if (v >= 0) return Decimal(FromU64(static_cast<std::uint64_t>(v)), 0);
  // -(v+1)+1 avoids overflow at the minimum.
  mpz_class c = FromU64(static_cast<std::uint64_t>(-(v + 1)) + 1);
  return Decimal(-c, 0);
}

Decimal Decimal::FromUint(std::uint64_t v) {
  return Decimal(FromU64(v), 0);
}

Decimal Decimal::operator+(const Decimal& o) const {
  if (exp_ == o.exp_) return Decimal(coef_ + o.coef_, exp_);
  if (exp_ < o.exp_) {
    return Decimal(coef_ + o.coef_ * Pow10(static_cast<unsigned>(o.exp_ - exp_)), exp_);
  }
  return Decimal(coef_ * Pow10(static_cast<unsigned>(exp_ - o.exp_)) + o.coef_, o.exp_);
}

Decimal Decimal::operator-(const Decimal& o) const {
  return *this + Decimal(-o.coef_, o.exp_);
}

Decimal Decimal::operator*(const Decimal& o) const {
  return Decimal(coef_ * o.coef_, exp_ + o.exp_);
}

Decimal Decimal::operator/(const Decimal& o) const {
  if (o.IsZero()) return Decimal();
  // result × 10^16 = coef × 10^(exp - o.exp + 16) / o.coef, rounded.
  int s = exp_ - o.exp_ + 16;
  mpz_class num = coef_;
  mpz_class den = o.coef_;
  if (s >= 0) {
    num *= Pow10(static_cast<unsigned>(s));
  } else {
    den *= Pow10(static_cast<unsigned>(-s));
  }
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  if (abs(r) * 2 >= abs(den)) q += sgn(num) * sgn(den);
  return Decimal(q, -16);
}

int Decimal::Compare(const Decimal& o) const {
  if (exp_ == o.exp_) return cmp(coef_, o.coef_);
  if (exp_ < o.exp_) return cmp(coef_, o.coef_ * Pow10(static_cast<unsigned>(o.exp_ - exp_)));
  return cmp(coef_ * Pow10(static_cast<unsigned>(exp_ - o.exp_)), o.coef_);
}

Decimal Decimal::Round(int places) const {
  const long long p = places;
  if (exp_ >= -p) return *this;
  const long long n = -p - exp_;
  // Dropping more digits than the coefficient has leaves zero (and keeps 10^n small).
  if (n > static_cast<long long>(mpz_sizeinbase(coef_.get_mpz_t(), 10)) + 1) return Decimal();
  return Decimal(DivPow10Round(coef_, static_cast<unsigned>(n)), -places);
}

double Decimal::ToDouble() const {
  // Exact fast path: a coefficient below 2^53 and a power of ten that is itself exact in a
  // double give one correctly rounded operation.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (mpz_sizeinbase(coef_.get_mpz_t(), 2) <= 53 && exp_ >= -22 && exp_ <= 22) {
    const double c = mpz_get_d(coef_.get_mpz_t());
    return exp_ >= 0 ? c * kPow10[exp_] : c / kPow10[-exp_];
  }
  // Otherwise strtod rounds the exact decimal text to the nearest double.
  return std::strtod(ToString().c_str(), nullptr);
}

std::string Decimal::ToString() const {
  return coef_.get_str() + "e" + std::to_string(exp_);
}

}  // namespace sdk::driver::convert

#include "sdk/driver/convert/decimal.h"

#include <cstdlib>

#include "json/writer.h"

namespace sdk::driver::convert {
namespace {

mpz_class FromU64(std::uint64_t v) {
  mpz_class z;
  mpz_import(z.get_mpz_t(), 1, 1, sizeof v, 0, 0, &v);
  return z;
}

}  // namespace

mpz_class Decimal::Pow10(unsigned n) {
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, n);
  return p;
}

mpz_class Decimal::DivPow10Round(const mpz_class& v, unsigned n) {
  mpz_class d = Pow10(n);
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
  // strtod rounds the exact decimal text to the nearest double.
  return std::strtod(ToString().c_str(), nullptr);
}

std::string Decimal::ToString() const {
  return coef_.get_str() + "e" + std::to_string(exp_);
}

}  // namespace sdk::driver::convert

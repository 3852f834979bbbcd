#include "consensus/ed25519_point.h"

#include <openssl/bn.h>

#include <array>
#include <memory>

namespace velmora::consensus {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn from_dec(const char* text) {
  BIGNUM* b = nullptr;
  BN_dec2bn(&b, text);
  return Bn(b);
}

}  // namespace

bool is_edwards_point(std::span<const std::uint8_t> encoded) {
  if (encoded.size() != 32) return false;
  // -x^2 + y^2 = 1 + d x^2 y^2 gives x^2 = (y^2 - 1) / (d y^2 + 1). The
  // denominator is never 0 (-1/d is not a square), so a point exists exactly
  // when (y^2 - 1)(d y^2 + 1) is zero or a square, by Euler's criterion. The
  // sign bit only picks between x and -x, and -0 = 0 is accepted.
  static const Bn p = [] {
    Bn v(BN_new());
    BN_set_bit(v.get(), 255);
    BN_sub_word(v.get(), 19);
    return v;
  }();
  static const Bn d = from_dec("37095705934669439343138083508754565189542113879843219016388785533085940283555");
  static const Bn half = [] {  // (p - 1) / 2
    Bn v(BN_dup(p.get()));
    BN_sub_word(v.get(), 1);
    BN_rshift1(v.get(), v.get());
    return v;
  }();

  std::array<std::uint8_t, 32> y_le{};
  std::copy(encoded.begin(), encoded.end(), y_le.begin());
  y_le[31] &= 0x7f;
  const std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn y(BN_lebin2bn(y_le.data(), static_cast<int>(y_le.size()), nullptr));
  Bn y2(BN_new()), u(BN_new()), v(BN_new()), w(BN_new()), r(BN_new());
  if (!ctx || !y || !y2 || !u || !v || !w || !r) return false;
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_copy(u.get(), y2.get());
  BN_sub_word(u.get(), 1);
  BN_nnmod(u.get(), u.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_add_word(v.get(), 1);
  BN_nnmod(v.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());
  if (BN_is_zero(w.get())) return true;
  BN_mod_exp(r.get(), w.get(), half.get(), p.get(), ctx.get());
  return BN_is_one(r.get());
}

}  // namespace velmora::consensus

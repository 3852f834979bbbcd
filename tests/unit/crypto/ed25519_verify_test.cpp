#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/ed25519.h"
#include "common/ed25519_verifiers.h"

namespace vl::ed25519 {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// The group order L, little-endian.
constexpr Bytes32 kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

Bytes32 from_hex(const char* hex) {
  Bytes32 out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return out;
}

// y = 1, x = 0: the neutral element.
const Bytes32 kIdentity = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
// y = p - 1, x = 0: the point of order 2.
const Bytes32 kOrderTwo = from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
// y = p + 1: the neutral element written with y not reduced.
const Bytes32 kIdentityUnreduced = from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
// x = 0 with its sign bit set: "-0", which no canonical encoding uses;
// OpenSSL reads it as the neutral element.
const Bytes32 kIdentityNegativeZero = from_hex("0100000000000000000000000000000000000000000000000000000000000080");
// y = 2 has no x on the curve.
const Bytes32 kNoPoint = from_hex("0200000000000000000000000000000000000000000000000000000000000000");

Bytes32 hash_scalar(const Bytes32& r, const Bytes32& a, const std::vector<std::uint8_t>& m) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r.data(), r.size());
  crypto_hash_sha512_update(&st, a.data(), a.size());
  crypto_hash_sha512_update(&st, m.data(), m.size());
  std::array<std::uint8_t, 64> wide{};
  crypto_hash_sha512_final(&st, wide.data());
  Bytes32 h{};
  crypto_core_ed25519_scalar_reduce(h.data(), wide.data());
  return h;
}

Bytes32 base_times(const Bytes32& s) {
  Bytes32 p{};
  if (crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data()) != 0) return kIdentity;
  return p;
}

Signature join(const Bytes32& r, const Bytes32& s) {
  Signature sig{};
  std::copy(r.begin(), r.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  return sig;
}

Bytes32 plus_order(const Bytes32& s) {
  Bytes32 out{};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned v = s[i] + kOrder[i] + carry;
    out[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  return out;
}

struct Case {
  std::string name;
  PublicKey key;
  std::vector<std::uint8_t> message;
  Signature sig;
  bool accepted;           // RFC 8032 as OpenSSL implements it
  bool libsodium_accepts;  // the fast path's own verdict
};

std::vector<Case> cases() {
  std::vector<Case> out;
  const std::vector<std::uint8_t> msg = {'p', 'a', 'y', ' ', '7'};
  const Bytes32 s = from_hex("0900000000000000000000000000000000000000000000000000000000000000");

  Seed seed{};
  seed.fill(0x5a);
  const SigningKey signer = SigningKey::from_seed(seed);
  const Signature good = signer.sign(msg);
  out.push_back({"ordinary signature", signer.public_key(), msg, good, true, true});
  out.push_back(
      {"ordinary signature, other message", signer.public_key(), {'p', 'a', 'y', ' ', '8'}, good, false, false});

  Bytes32 good_s{};
  std::copy(good.begin() + 32, good.end(), good_s.begin());
  Bytes32 good_r{};
  std::copy(good.begin(), good.begin() + 32, good_r.begin());
  out.push_back({"S + L, not reduced", signer.public_key(), msg, join(good_r, plus_order(good_s)), false, false});

  // With the neutral element as key, sB - hA = sB whatever h is.
  out.push_back({"identity key", kIdentity, msg, join(base_times(s), s), true, false});
  out.push_back({"identity key with y not reduced", kIdentityUnreduced, msg, join(base_times(s), s), true, false});
  out.push_back({"identity key with x = -0", kIdentityNegativeZero, msg, join(base_times(s), s), true, false});
  out.push_back({"identity key, R = identity, S = 0", kIdentity, msg, join(kIdentity, Bytes32{}), true, false});
  out.push_back({"identity key, R = identity with y not reduced, S = 0", kIdentity, msg,
                 join(kIdentityUnreduced, Bytes32{}), false, false});
  out.push_back({"key not on the curve", kNoPoint, msg, join(base_times(s), s), false, false});

  // With the order-2 point as key, hA vanishes for even h: search a message for one.
  std::vector<std::uint8_t> even = msg;
  for (std::uint8_t i = 0; (hash_scalar(base_times(s), kOrderTwo, even)[0] & 1) != 0; ++i) even.back() = i;
  out.push_back({"order-2 key", kOrderTwo, even, join(base_times(s), s), true, false});

  // An ordinary key with R = identity: S = h·a makes sB - hA the neutral element.
  std::array<std::uint8_t, 64> expanded{};
  crypto_hash_sha512(expanded.data(), seed.data(), seed.size());
  expanded[0] &= 248;
  expanded[31] &= 127;
  expanded[31] |= 64;
  std::array<std::uint8_t, 64> wide_a{};
  std::copy(expanded.begin(), expanded.begin() + 32, wide_a.begin());
  Bytes32 a{};
  crypto_core_ed25519_scalar_reduce(a.data(), wide_a.data());
  Bytes32 h = hash_scalar(kIdentity, signer.public_key(), msg);
  Bytes32 ha{};
  crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
  out.push_back({"ordinary key, R = identity", signer.public_key(), msg, join(kIdentity, ha), true, false});
  return out;
}

TEST(Ed25519Verify, AcceptsExactlyWhatOpenSslAcceptsWhereLibsodiumDiffers) {
  for (const Case& c : cases()) {
    EXPECT_EQ(verify_openssl(c.key, c.message, c.sig), c.accepted) << c.name;
    EXPECT_EQ(verify_libsodium(c.key, c.message, c.sig), c.libsodium_accepts) << c.name;
    EXPECT_EQ(verify(c.key, c.message, c.sig), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace vl::ed25519

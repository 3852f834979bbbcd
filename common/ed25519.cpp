#include "common/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>

#include "common/ed25519_verifiers.h"
#include "common/random.h"

namespace vl::ed25519 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Pkey private_pkey(const Seed& seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

SigningKey SigningKey::generate() {
  Seed seed;
  random_bytes(seed);
  SigningKey key = from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

SigningKey::~SigningKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

SigningKey SigningKey::from_seed(const Seed& seed) {
  const Pkey key = private_pkey(seed);
  PublicKey pub{};
  std::size_t len = pub.size();
  // Any 32 bytes are a valid seed; failure here means OpenSSL lacks Ed25519.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1) std::abort();
  return SigningKey(seed, pub);
}

Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  const Pkey key = private_pkey(seed_);
  const MdCtx ctx(EVP_MD_CTX_new());
  Signature sig{};
  std::size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    std::abort();
  }
  return sig;
}

namespace {

// sodium_init picks the fastest code for this CPU; a function-local static
// runs it exactly once whichever thread verifies first.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Creating the digest context is part of OpenSSL's per-call cost; each thread
// keeps one and resets it, so verifications on a thread share it and threads never do.
EVP_MD_CTX* thread_verify_context() {
  thread_local const MdCtx ctx(EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace

bool verify_libsodium(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig) {
  if (!sodium_ready()) return false;
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

bool verify_openssl(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig) {
  const Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  EVP_MD_CTX* ctx = thread_verify_context();
  if (!pkey || !ctx) return false;
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  // Drops the context's hold on the key before pkey goes away.
  EVP_MD_CTX_reset(ctx);
  return ok;
}

// libsodium accepts a subset of what OpenSSL accepts (same equation, same
// hash input, stricter on encodings and small orders), so its yes is final
// and only its no needs OpenSSL's second opinion: valid signatures, the
// common case, take the fast path, and the accepted set stays OpenSSL's.
bool verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig) {
  return verify_libsodium(key, message, sig) || verify_openssl(key, message, sig);
}

}  // namespace vl::ed25519

/*
 * Wraps OpenSSL's X25519 to make key pairs from random bytes, derive public keys from raw private
 * keys, and agree on a shared secret, refusing an all-zero result. The deleters let unique_ptr
 * free each OpenSSL object on every return path, including the early error returns.
 */
#include "common/x25519.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "common/random.h"

namespace vl::x25519 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

KeyPair generate() {
  KeyPair pair{};
  random_bytes(pair.private_key);
  pair.public_key = public_key(pair.private_key);
  return pair;
}

PublicKey public_key(const PrivateKey& private_key) {
  const Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  PublicKey pub{};
  std::size_t len = pub.size();
  // Every 32-byte string is a valid private key; failure means OpenSSL lacks X25519.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1) std::abort();
  return pub;
}

Result<SharedSecret, DhError> diffie_hellman(const PrivateKey& ours, const PublicKey& theirs) {
  const Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ours.data(), ours.size()));
  const Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, theirs.data(), theirs.size()));
  if (!priv || !peer) return Err(DhError{"invalid X25519 key"});
  const PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  SharedSecret out{};
  std::size_t len = out.size();
  // The chain stops at the first failing call, and len is also checked so that a short derived
  // output is refused.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return Err(DhError{"X25519 key agreement failed"});
  }
  // Every byte is OR-ed in with no early exit, so acc stays 0 only when all 32 bytes are zero.
  unsigned char acc = 0;
  for (const auto b : out) acc |= b;
  if (acc == 0) return Err(DhError{"X25519 peer key has small order"});
  return out;
}

}  // namespace vl::x25519

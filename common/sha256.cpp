#include "common/sha256.h"

#include <openssl/sha.h>

namespace vl {

// The low-level context avoids an EVP allocation per hash; hashing sits on the
// hot path of block and transaction checks.
static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {
SHA256_CTX* context(unsigned char* storage) { return reinterpret_cast<SHA256_CTX*>(storage); }
}  // namespace

Sha256::Sha256() { SHA256_Init(context(state_)); }

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
  SHA256_Update(context(state_), bytes.data(), bytes.size());
  return *this;
}

Sha256& Sha256::update(std::string_view text) {
  SHA256_Update(context(state_), text.data(), text.size());
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  SHA256_Final(out.data(), context(state_));
  SHA256_Init(context(state_));
  return out;
}

#pragma GCC diagnostic pop

// Not OpenSSL's one-shot SHA256(): in OpenSSL 3 it looks the algorithm up in
// the provider tables on every call, under locks that threads hashing at once
// contend for.
Sha256Digest sha256(std::span<const std::uint8_t> bytes) { return Sha256().update(bytes).finish(); }

Sha256Digest sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vl

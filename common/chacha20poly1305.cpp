#include "common/chacha20poly1305.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace vl::chacha20poly1305 {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OpenSSL takes int lengths; our messages are at most 64 KiB, so larger input
// is a caller bug.
int checked_len(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) std::abort();
  return static_cast<int>(n);
}

// One context per thread and direction, set to the cipher once and only
// re-keyed per message: given the cipher at every init, OpenSSL 3 looks it up
// in its provider tables and counts references on it, under locks and on a
// cache line that the loops sealing frames at once contend for.
EVP_CIPHER_CTX* context(bool encrypt) {
  static EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* found = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!found) std::abort();
    return found;
  }();
  const auto make = [](bool enc) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, enc ? 1 : 0) != 1) std::abort();
    return ctx;
  };
  thread_local const Ctx sealing = make(true);
  thread_local const Ctx opening = make(false);
  return encrypt ? sealing.get() : opening.get();
}

}  // namespace

std::vector<std::uint8_t> seal(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                               std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  EVP_CIPHER_CTX* ctx = context(true);
  int len = 0;
  int total = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), checked_len(ad.size())) != 1) ||
      EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), checked_len(plaintext.size())) != 1) {
    std::abort();
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx, out.data() + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1) {
    std::abort();
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> open(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                                              std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() < kTagSize) return std::nullopt;
  const std::size_t body = ciphertext.size() - kTagSize;
  std::vector<std::uint8_t> out(body);
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end(), tag.begin());
  EVP_CIPHER_CTX* ctx = context(false);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1) std::abort();
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), checked_len(ad.size())) != 1) {
    return std::nullopt;
  }
  if (EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), checked_len(body)) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1) return std::nullopt;
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx, out.data() + len, &final_len) != 1) return std::nullopt;
  return out;
}

}  // namespace vl::chacha20poly1305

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

}  // namespace

std::vector<std::uint8_t> seal(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                               std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  const Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), checked_len(ad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), checked_len(plaintext.size())) != 1) {
    std::abort();
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1) {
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
  const Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1) {
    std::abort();
  }
  if (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), checked_len(ad.size())) != 1) {
    return std::nullopt;
  }
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), checked_len(body)) != 1) {
    return std::nullopt;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1) return std::nullopt;
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &final_len) != 1) return std::nullopt;
  return out;
}

}  // namespace vl::chacha20poly1305

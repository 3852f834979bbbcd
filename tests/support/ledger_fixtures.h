// Signed transactions and sealed blocks for tests of the ledger core.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/ed25519.h"
#include "common/hex.h"
#include "common/u128.h"
#include "core/block.h"
#include "core/transaction.h"
#include "tests/support/fixed_keys.h"

namespace vl::test {

inline std::vector<std::uint8_t> sign_hash_text(const vl::ed25519::SigningKey& key, const std::string& hash) {
  const auto message = vl::hex_decode(hash);
  const auto sig = key.sign(message.ok() ? *message : std::vector<std::uint8_t>{});
  return {sig.begin(), sig.end()};
}

// The fields of a transaction to sign: TxSpec().to("r").amount(5).nonce(1).
struct TxSpec {
  velmora::TransactionType type_ = velmora::TransactionType::Transfer;
  std::optional<std::string> recipient_;
  vl::u128 amount_ = 0;
  std::uint64_t nonce_ = 0;
  std::uint64_t fee_limit_ = 0;
  std::vector<std::uint8_t> payload_;

  TxSpec& type(velmora::TransactionType v) {
    type_ = v;
    return *this;
  }
  TxSpec& to(std::string v) {
    recipient_ = std::move(v);
    return *this;
  }
  TxSpec& amount(vl::u128 v) {
    amount_ = v;
    return *this;
  }
  TxSpec& nonce(std::uint64_t v) {
    nonce_ = v;
    return *this;
  }
  TxSpec& fee(std::uint64_t v) {
    fee_limit_ = v;
    return *this;
  }
  TxSpec& payload(std::vector<std::uint8_t> v) {
    payload_ = std::move(v);
    return *this;
  }
};

// Sender is the key's hex; the hash is computed and signed.
inline velmora::Transaction signed_tx(const vl::ed25519::SigningKey& key, const TxSpec& spec) {
  velmora::Transaction tx;
  tx.tx_type = spec.type_;
  tx.sender = vl::hex_encode(key.public_key());
  tx.recipient = spec.recipient_;
  tx.amount = spec.amount_;
  tx.nonce = spec.nonce_;
  tx.fee_limit = spec.fee_limit_;
  tx.payload = spec.payload_;
  tx.hash = tx.calculate_hash();
  tx.signature = sign_hash_text(key, tx.hash);
  return tx;
}

// A block for `index` naming `key` as validator and sealed by it over its hash.
inline velmora::Block sealed_block(const vl::ed25519::SigningKey& key, std::uint64_t index,
                                   std::string prev_hash = "prev", std::string origin = "peer") {
  velmora::Block block = velmora::Block::create(index, std::move(prev_hash), std::move(origin));
  block.validator = vl::hex_encode(key.public_key());
  block.hash = block.calculate_hash();
  block.signature = sign_hash_text(key, block.hash);
  return block;
}

}  // namespace vl::test

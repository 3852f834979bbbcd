// A signed ledger transaction. The node never builds or signs one: it reads
// them from JSON text (JSON-RPC submissions, gossip payloads, storage) and
// checks their hash and signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/json_error.h"
#include "common/result.h"
#include "common/u128.h"

namespace velmora {

enum class TransactionType : std::uint8_t {
  Transfer,
  DataRecord,
  GovernanceAction,
  StakeDeposit,
  StakeWithdraw,
};

// The kind's name as JSON writes it: "Transfer", "DataRecord", ...
std::string_view to_string(TransactionType type);
// A kind is read from its name ("Transfer") or from an object with that name
// as its only member and null as its value ({"Transfer":null}).
vl::json::Status read_transaction_type(vl::json::Reader& reader, TransactionType& out);

struct Transaction {
  // Fields in declaration order: the order of the array form and of the hash input.
  TransactionType tx_type = TransactionType::Transfer;
  std::string sender;  // Ed25519 public key, hexadecimal
  std::optional<std::string> recipient;
  vl::u128 amount = 0;
  std::uint64_t nonce = 0;
  std::uint64_t fee_limit = 0;
  std::vector<std::uint8_t> payload;
  std::optional<std::vector<std::uint8_t>> signature;
  std::string hash;  // supplied by the submitter, never filled in here

  // SHA-256 over the quoted kind name, sender, recipient (nothing when
  // absent), amount (16 bytes big-endian), nonce and fee_limit (8 bytes
  // big-endian each) and payload, joined without separators.
  std::string calculate_hash() const;

  // Yes only when the stored hash is the computed one, the signature is
  // present and 64 bytes, the sender is 32 bytes of hexadecimal forming a
  // curve point, and the signature over the 32 hash bytes verifies. Never fails.
  bool verify_signature() const;

  void serialize(vl::json::Writer& out) const;
  // The answer form, keys in byte order; "number out of range" for an amount
  // above 2^64 - 1.
  vl::json::Status write_sorted(vl::json::Writer& out) const;
  // The answer form as a JSON value, failing as write_sorted does.
  vl::Result<nlohmann::json, vl::JsonError> serialize_value() const;

  static vl::Result<Transaction, vl::JsonError> deserialize(vl::json::Reader& reader);
  // The whole text: one transaction and nothing but white space around it.
  static vl::Result<Transaction, vl::JsonError> from_json(std::string_view text);

  std::string to_json() const;
  // to_json().size(), without making the text.
  std::size_t json_size() const;

  bool operator==(const Transaction&) const = default;
};

}  // namespace velmora

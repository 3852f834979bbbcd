// The node library's error: one of fifteen kinds, each with a fixed payload, a
// text form (fixed prefix and payload) and a debug form (kind name and payload).
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "common/json_error.h"

namespace velmora {

class VelmoraError {
 public:
  // Declaration order is part of the type's contract: the debug names follow it.
  enum class Kind : std::uint8_t {
    BlockNotFound,
    InvalidBlockIndex,
    HashMismatch,
    ValidationFailed,
    SerializationError,
    RegistryError,
    TimeWentBackwards,
    EnterpriseFailed,
    SledError,
    IoError,
    TransactionConflict,
    BackupError,
    RestoreError,
    PeerError,
    SyncError,
  };

  static VelmoraError block_not_found(std::uint64_t index);
  static VelmoraError invalid_block_index(std::uint64_t expected, std::uint64_t actual);
  static VelmoraError hash_mismatch(std::string expected, std::string actual);
  static VelmoraError serialization_error(vl::JsonError error);
  static VelmoraError time_went_backwards(std::string context);
  static VelmoraError io_error(std::error_code error);
  // The kinds whose payload is one text.
  static VelmoraError with_text(Kind kind, std::string text);
  static VelmoraError validation_failed(std::string text) { return with_text(Kind::ValidationFailed, std::move(text)); }
  // Every store and stored-JSON failure: kind SledError, "Database error: ".
  static VelmoraError database_error(std::string text) { return with_text(Kind::SledError, std::move(text)); }

  Kind kind() const { return kind_; }
  // The text payload of a one-text kind (empty for the others).
  const std::string& text() const { return text_; }

  std::string to_string() const;
  std::string debug() const;

 private:
  explicit VelmoraError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  std::string text_;
  std::string second_text_;
  vl::JsonError json_;
  std::error_code io_;
};

}  // namespace velmora

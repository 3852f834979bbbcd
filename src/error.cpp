/*
 * Builds and renders the node's error values: each factory sets the kind and fills only the
 * payload fields that kind uses, leaving the others at their defaults. Both text forms look the
 * kind up in one table indexed by the enum's value, taking the prefix for to_string and the name
 * for debug. Both then switch on the kind for the kinds whose payload is not a single text.
 */
#include "error.h"

#include <array>
#include <cassert>

#include <fmt/format.h>

#include "common/debug_string.h"

namespace velmora {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view prefix;  // for one-value kinds: the text before the payload
};

// One entry per Kind, in the enum's declaration order, since info indexes the table by the
// enumerator's value; adding, removing or reordering a kind must change this table in step. The
// two empty prefixes belong to kinds whose text form to_string writes out whole.
constexpr std::array<KindInfo, 15> kKinds{{
    {"BlockNotFound", "Block not found: "},
    {"InvalidBlockIndex", ""},
    {"HashMismatch", ""},
    {"ValidationFailed", "Validation failed: "},
    {"SerializationError", "Serialization error: "},
    {"RegistryError", "Registry error: "},
    {"TimeWentBackwards", "Time went backwards: "},
    {"EnterpriseFailed", "Enterprise operation failed: "},
    {"SledError", "Database error: "},
    {"IoError", "IO error: "},
    {"TransactionConflict", "Transaction conflict: "},
    {"BackupError", "Backup error: "},
    {"RestoreError", "Restore error: "},
    {"PeerError", "Peer error: "},
    {"SyncError", "Sync error: "},
}};

const KindInfo& info(VelmoraError::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

VelmoraError VelmoraError::block_not_found(std::uint64_t index) {
  VelmoraError e(Kind::BlockNotFound);
  e.first_ = index;
  return e;
}

VelmoraError VelmoraError::invalid_block_index(std::uint64_t expected, std::uint64_t actual) {
  VelmoraError e(Kind::InvalidBlockIndex);
  e.first_ = expected;
  e.second_ = actual;
  return e;
}

VelmoraError VelmoraError::hash_mismatch(std::string expected, std::string actual) {
  VelmoraError e(Kind::HashMismatch);
  e.text_ = std::move(expected);
  e.second_text_ = std::move(actual);
  return e;
}

VelmoraError VelmoraError::serialization_error(vl::JsonError error) {
  VelmoraError e(Kind::SerializationError);
  e.json_ = std::move(error);
  return e;
}

VelmoraError VelmoraError::time_went_backwards(std::string context) {
  VelmoraError e(Kind::TimeWentBackwards);
  e.text_ = std::move(context);
  return e;
}

VelmoraError VelmoraError::io_error(std::error_code error) {
  VelmoraError e(Kind::IoError);
  e.io_ = error;
  return e;
}

// Only for kinds whose payload is a single text: the assertion rejects the structured kinds, whose
// own fields to_string and debug would read instead of text_.
VelmoraError VelmoraError::with_text(Kind kind, std::string text) {
  assert(kind != Kind::BlockNotFound && kind != Kind::InvalidBlockIndex && kind != Kind::HashMismatch &&
         kind != Kind::SerializationError && kind != Kind::IoError);
  VelmoraError e(kind);
  e.text_ = std::move(text);
  return e;
}

// Every kind not named falls to the default, which appends text_ to the table's prefix;
// validation_failed("bad nonce"), for example, reads "Validation failed: bad nonce".
std::string VelmoraError::to_string() const {
  const std::string_view prefix = info(kind_).prefix;
  switch (kind_) {
    case Kind::BlockNotFound: return fmt::format("{}{}", prefix, first_);
    case Kind::InvalidBlockIndex: return fmt::format("Invalid block index: expected {}, got {}", first_, second_);
    case Kind::HashMismatch: return fmt::format("Hash mismatch: expected {}, got {}", text_, second_text_);
    case Kind::SerializationError: return fmt::format("{}{}", prefix, json_.to_string());
    case Kind::IoError: return fmt::format("{}{}", prefix, io_.message());
    default: return fmt::format("{}{}", prefix, text_);
  }
}

// Text payloads are quoted through debug_quote. TimeWentBackwards gets the field form
// ("TimeWentBackwards { context: ... }"), while the other one-text kinds get the tuple form
// ("PeerError(...)").
std::string VelmoraError::debug() const {
  const std::string_view name = info(kind_).name;
  switch (kind_) {
    case Kind::BlockNotFound: return fmt::format("{}({})", name, first_);
    case Kind::InvalidBlockIndex: return fmt::format("{} {{ expected: {}, actual: {} }}", name, first_, second_);
    case Kind::HashMismatch:
      return fmt::format("{} {{ expected: {}, actual: {} }}", name, vl::debug_quote(text_),
                         vl::debug_quote(second_text_));
    case Kind::TimeWentBackwards: return fmt::format("{} {{ context: {} }}", name, vl::debug_quote(text_));
    case Kind::SerializationError: return fmt::format("{}({})", name, json_.debug());
    case Kind::IoError:
      return fmt::format("{}(Os {{ code: {}, message: {} }})", name, io_.value(), vl::debug_quote(io_.message()));
    default: return fmt::format("{}({})", name, vl::debug_quote(text_));
  }
}

}  // namespace velmora

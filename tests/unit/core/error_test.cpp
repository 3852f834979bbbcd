/*
 * Checks the two renderings of VelmoraError. to_string gives a label, a colon and the detail.
 * debug gives the kind name with its fields, and inside string fields it escapes quotes and
 * newlines. A table pairs each factory-built error with both expected strings, and one loop
 * compares them. A second test builds an I/O error from a std::error_code and expects the system's
 * message text, plus the numeric code in the debug form.
 */
#include "error.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Kind = VelmoraError::Kind;

TEST(VelmoraError, TextAndDebugForms) {
  // Each row holds an error and the exact text and debug strings expected from it; the views point
  // at string literals, so they stay valid for the whole loop.
  struct Case {
    VelmoraError error;
    std::string_view text, debug;
  };
  // The rows cover the largest 64-bit block number, paired numeric and string fields, an empty
  // message, and a message with quotes and a newline that debug escapes but to_string leaves raw.
  // They also cover a JSON error reported with its line and column, and each kind made through
  // with_text under its own label.
  const Case cases[] = {
      {VelmoraError::block_not_found(18446744073709551615ULL), "Block not found: 18446744073709551615",
       "BlockNotFound(18446744073709551615)"},
      {VelmoraError::invalid_block_index(3, 5), "Invalid block index: expected 3, got 5",
       "InvalidBlockIndex { expected: 3, actual: 5 }"},
      {VelmoraError::hash_mismatch("aa", "bb"), "Hash mismatch: expected aa, got bb",
       "HashMismatch { expected: \"aa\", actual: \"bb\" }"},
      {VelmoraError::validation_failed("Block index mismatch: expected 3, got 5"),
       "Validation failed: Block index mismatch: expected 3, got 5",
       "ValidationFailed(\"Block index mismatch: expected 3, got 5\")"},
      {VelmoraError::validation_failed("Transaction rejected: Transaction pool is full"),
       "Validation failed: Transaction rejected: Transaction pool is full",
       "ValidationFailed(\"Transaction rejected: Transaction pool is full\")"},
      {VelmoraError::validation_failed(""), "Validation failed: ", "ValidationFailed(\"\")"},
      {VelmoraError::validation_failed("say \"no\"\n"), "Validation failed: say \"no\"\n",
       "ValidationFailed(\"say \\\"no\\\"\\n\")"},
      {VelmoraError::serialization_error(vl::JsonError{"expected value", 1, 1, vl::JsonErrorCategory::Syntax, ""}),
       "Serialization error: expected value at line 1 column 1",
       "SerializationError(Error(\"expected value\", line: 1, column: 1))"},
      {VelmoraError::with_text(Kind::RegistryError, "r"), "Registry error: r", "RegistryError(\"r\")"},
      {VelmoraError::time_went_backwards("clock"), "Time went backwards: clock",
       "TimeWentBackwards { context: \"clock\" }"},
      {VelmoraError::with_text(Kind::EnterpriseFailed, "e"), "Enterprise operation failed: e",
       "EnterpriseFailed(\"e\")"},
      {VelmoraError::database_error("Failed to open dynamic RocksDB: locked"),
       "Database error: Failed to open dynamic RocksDB: locked",
       "SledError(\"Failed to open dynamic RocksDB: locked\")"},
      {VelmoraError::with_text(Kind::TransactionConflict, "t"), "Transaction conflict: t",
       "TransactionConflict(\"t\")"},
      {VelmoraError::with_text(Kind::BackupError, "b"), "Backup error: b", "BackupError(\"b\")"},
      {VelmoraError::with_text(Kind::RestoreError, "r"), "Restore error: r", "RestoreError(\"r\")"},
      {VelmoraError::with_text(Kind::PeerError, "p"), "Peer error: p", "PeerError(\"p\")"},
      {VelmoraError::with_text(Kind::SyncError, "s"), "Sync error: s", "SyncError(\"s\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(VelmoraError, IoErrorUsesTheSystemMessage) {
  // The debug form carries the numeric value of the error code; the expected 2 and message text
  // are those of the usual POSIX platforms.
  const VelmoraError e = VelmoraError::io_error(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.to_string(), "IO error: No such file or directory");
  EXPECT_EQ(e.debug(), "IoError(Os { code: 2, message: \"No such file or directory\" })");
}

}  // namespace
}  // namespace velmora

// The node's persistent store: one RocksDB database holding blocks, accounts,
// receipts, transaction bodies and named metadata under "prefix:suffix" keys,
// every value a compact JSON text. Every failure is a SledError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/account.h"
#include "core/block.h"
#include "core/receipt.h"
#include "core/transaction.h"
#include "error.h"
#include "storage/store_backend.h"

namespace velmora::storage {

// Cheap to copy: copies share the store, which closes with the last copy.
class StorageManager {
 public:
  // Puts that reach the store together or not at all.
  class Batch {
   public:
    void put(std::string key, std::string value) { puts_.emplace_back(std::move(key), std::move(value)); }
    void put_block(const Block& block);
    void put_metadata(std::string_view name, std::span<const std::uint8_t> value);
    bool empty() const { return puts_.empty(); }

   private:
    friend class StorageManager;
    std::vector<StoreBackend::KeyValue> puts_;
  };

  // The RocksDB database at `path`; creates the directory and its missing
  // parents when needed.
  static StoreResult<StorageManager> open(const std::string& path, std::string node_id);

  StorageManager(std::shared_ptr<StoreBackend> backend, std::string node_id)
      : backend_(std::move(backend)), node_id_(std::move(node_id)) {}

  const std::string& node_id() const { return node_id_; }
  const std::shared_ptr<StoreBackend>& backend() const { return backend_; }

  StoreResult<void> save_block(const Block& block);
  StoreResult<std::optional<Block>> get_block(std::uint64_t index);
  StoreResult<void> save_account(const Account& account);
  StoreResult<std::optional<Account>> get_account(std::string_view address);
  // Nothing writes receipts or transaction bodies yet; the lookups serve the
  // JSON-RPC methods.
  StoreResult<std::optional<TransactionReceipt>> get_receipt(std::string_view tx_hash);
  StoreResult<std::optional<Transaction>> get_transaction(std::string_view tx_hash);
  // Metadata values are byte strings, stored as a JSON array of numbers.
  StoreResult<void> save_metadata(std::string_view name, std::span<const std::uint8_t> value);
  StoreResult<std::optional<std::vector<std::uint8_t>>> get_metadata(std::string_view name);
  // Every stored account, in byte order of the addresses.
  StoreResult<std::vector<Account>> get_all_accounts();

  StoreResult<void> write(const Batch& batch);

  // Point access to one key's value text.
  StoreResult<void> put_raw(std::string_view key, std::string_view value);
  StoreResult<std::optional<std::string>> get_raw(std::string_view key);
  // Visits the values of every key that starts with `prefix`, in ascending key
  // order; an error from `visit` stops the scan with it.
  StoreResult<void> scan_prefix(std::string_view prefix, const StoreBackend::Visit& visit);

 private:
  std::shared_ptr<StoreBackend> backend_;
  std::string node_id_;
};

}  // namespace velmora::storage

// A store around the real one that fails reads, writes or scans while a test
// has switched them on, to show how callers cope with a failing database.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "storage/storage_manager.h"
#include "storage/store_backend.h"

namespace vl_test {

enum class StoreFault { Writes, Reads, Scan };

class FaultyStore final : public velmora::storage::StoreBackend {
 public:
  explicit FaultyStore(std::shared_ptr<StoreBackend> inner) : inner_(std::move(inner)) {}

  void set(StoreFault fault, bool on) { flag(fault) = on; }

  velmora::storage::StoreResult<void> put(std::string_view key, std::string_view value) override {
    if (writes_) return failure("write");
    return inner_->put(key, value);
  }
  velmora::storage::StoreResult<std::optional<std::string>> get(std::string_view key) override {
    if (reads_) return failure("read");
    return inner_->get(key);
  }
  velmora::storage::StoreResult<void> write(std::span<const KeyValue> puts) override {
    if (writes_) return failure("write");
    return inner_->write(puts);
  }
  velmora::storage::StoreResult<void> scan_prefix(std::string_view prefix, const Visit& visit) override {
    if (scan_) return failure("scan");
    return inner_->scan_prefix(prefix, visit);
  }

 private:
  static vl::Err<velmora::VelmoraError> failure(const std::string& what) {
    return vl::Err(velmora::VelmoraError::database_error("IO error: injected " + what + " failure"));
  }
  std::atomic<bool>& flag(StoreFault fault) {
    switch (fault) {
      case StoreFault::Writes: return writes_;
      case StoreFault::Reads: return reads_;
      case StoreFault::Scan: break;
    }
    return scan_;
  }

  std::shared_ptr<StoreBackend> inner_;
  std::atomic<bool> writes_{false};
  std::atomic<bool> reads_{false};
  std::atomic<bool> scan_{false};
};

// The same store as `store`, failing where faults_of tells it to.
inline velmora::storage::StorageManager with_faults(velmora::storage::StorageManager store) {
  return velmora::storage::StorageManager(std::make_shared<FaultyStore>(store.backend()), store.node_id());
}

// The switches of a store made by with_faults.
inline FaultyStore& faults_of(const velmora::storage::StorageManager& store) {
  return dynamic_cast<FaultyStore&>(*store.backend());
}

}  // namespace vl_test

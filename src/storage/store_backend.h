// What the storage manager asks of the key-value store beneath it. RocksDB is
// the one real store; tests put a store of their own around it to make reads,
// writes or scans fail where they want them to.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "error.h"

namespace velmora::storage {

template <typename T>
using StoreResult = vl::Result<T, VelmoraError>;

class StoreBackend {
 public:
  using KeyValue = std::pair<std::string, std::string>;
  // Returns an error to stop the scan with it.
  using Visit = std::function<StoreResult<void>(std::string_view value)>;

  virtual ~StoreBackend() = default;

  virtual StoreResult<void> put(std::string_view key, std::string_view value) = 0;
  virtual StoreResult<std::optional<std::string>> get(std::string_view key) = 0;
  // All of `puts` reach the store, or none.
  virtual StoreResult<void> write(std::span<const KeyValue> puts) = 0;
  // The values of the keys that start with `prefix`, in ascending key order.
  virtual StoreResult<void> scan_prefix(std::string_view prefix, const Visit& visit) = 0;
};

// Opens (or creates) the RocksDB database at `path`, creating missing parent
// directories. The database closes when the last holder lets go.
StoreResult<std::shared_ptr<StoreBackend>> open_rocksdb(const std::string& path);

}  // namespace velmora::storage

#include <filesystem>
#include <system_error>

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include "storage/store_backend.h"

namespace velmora::storage {
namespace {

VelmoraError store_error(const rocksdb::Status& status) { return VelmoraError::database_error(status.ToString()); }

rocksdb::Slice slice(std::string_view text) { return {text.data(), text.size()}; }

class RocksDbBackend final : public StoreBackend {
 public:
  explicit RocksDbBackend(std::unique_ptr<rocksdb::DB> db) : db_(std::move(db)) {}

  StoreResult<void> put(std::string_view key, std::string_view value) override {
    const rocksdb::Status status = db_->Put(rocksdb::WriteOptions(), slice(key), slice(value));
    if (!status.ok()) return vl::Err(store_error(status));
    return {};
  }

  StoreResult<std::optional<std::string>> get(std::string_view key) override {
    std::string value;
    const rocksdb::Status status = db_->Get(rocksdb::ReadOptions(), slice(key), &value);
    if (status.IsNotFound()) return std::optional<std::string>();
    if (!status.ok()) return vl::Err(store_error(status));
    return std::optional<std::string>(std::move(value));
  }

  StoreResult<void> write(std::span<const KeyValue> puts) override {
    rocksdb::WriteBatch batch;
    for (const auto& [key, value] : puts) {
      const rocksdb::Status status = batch.Put(key, value);
      if (!status.ok()) return vl::Err(store_error(status));
    }
    const rocksdb::Status status = db_->Write(rocksdb::WriteOptions(), &batch);
    if (!status.ok()) return vl::Err(store_error(status));
    return {};
  }

  StoreResult<void> scan_prefix(std::string_view prefix, const Visit& visit) override {
    // Keys sort byte-wise, so the keys with one prefix form one run: seeking to
    // the prefix and stopping after the run visits exactly the entries a walk
    // over the whole database would keep, without reading blocks and metadata.
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    const rocksdb::Slice wanted = slice(prefix);
    for (it->Seek(wanted); it->Valid(); it->Next()) {
      if (!it->key().starts_with(wanted)) break;
      const rocksdb::Slice value = it->value();
      StoreResult<void> visited = visit(std::string_view(value.data(), value.size()));
      if (!visited.ok()) return visited;
    }
    const rocksdb::Status status = it->status();
    if (!status.ok()) return vl::Err(store_error(status));
    return {};
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
};

}  // namespace

StoreResult<std::shared_ptr<StoreBackend>> open_rocksdb(const std::string& path) {
  rocksdb::Options options;
  options.create_if_missing = true;
  // RocksDB creates only the last directory of the path itself.
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status status = rocksdb::DB::Open(options, path, &raw);
  if (!status.ok()) {
    // A failed parent creation shows up here as the store's own message.
    return vl::Err(VelmoraError::database_error("Failed to open dynamic RocksDB: " + status.ToString()));
  }
  return std::shared_ptr<StoreBackend>(std::make_shared<RocksDbBackend>(std::unique_ptr<rocksdb::DB>(raw)));
}

}  // namespace velmora::storage

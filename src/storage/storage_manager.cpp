#include "storage/storage_manager.h"

#include <filesystem>
#include <system_error>

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "storage/keys.h"

namespace velmora::storage {
namespace {

VelmoraError store_error(const rocksdb::Status& status) { return VelmoraError::sled_error(status.ToString()); }

VelmoraError json_error(const vl::JsonError& error) { return VelmoraError::sled_error(error.to_string()); }

std::string metadata_value(std::span<const std::uint8_t> value) {
  std::string text;
  vl::json::Writer(text).bytes(value);
  return text;
}

// Decodes a present value with `decode` (text -> Result<T, JsonError>).
template <typename T, typename Decode>
StoreResult<std::optional<T>> decode_optional(StoreResult<std::optional<std::string>> raw, Decode decode) {
  if (!raw.ok()) return vl::Err(std::move(raw).error());
  if (!*raw) return std::optional<T>();
  auto decoded = decode(std::string_view(**raw));
  if (!decoded.ok()) return vl::Err(json_error(decoded.error()));
  return std::optional<T>(std::move(decoded).value());
}

VelmoraError injected(std::string_view what) {
  return VelmoraError::sled_error("IO error: injected " + std::string(what) + " failure");
}

}  // namespace

StoreResult<StorageManager> StorageManager::open(const std::string& path, std::string node_id) {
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
    return vl::Err(VelmoraError::sled_error("Failed to open dynamic RocksDB: " + status.ToString()));
  }
  return StorageManager(std::shared_ptr<rocksdb::DB>(raw), std::move(node_id));
}

void StorageManager::Batch::put_block(const Block& block) { put(block_key(block.index), block.to_json()); }

void StorageManager::Batch::put_metadata(std::string_view name, std::span<const std::uint8_t> value) {
  put(make_key(kMetadataPrefix, name), metadata_value(value));
}

StoreResult<void> StorageManager::save_block(const Block& block) {
  return put_raw(block_key(block.index), block.to_json());
}

StoreResult<std::optional<Block>> StorageManager::get_block(std::uint64_t index) {
  return decode_optional<Block>(get_raw(block_key(index)), &Block::from_json);
}

StoreResult<void> StorageManager::save_account(const Account& account) {
  return put_raw(make_key(kAccountsPrefix, account.address), account.to_json());
}

StoreResult<std::optional<Account>> StorageManager::get_account(std::string_view address) {
  return decode_optional<Account>(get_raw(make_key(kAccountsPrefix, address)), &Account::from_json);
}

StoreResult<std::optional<TransactionReceipt>> StorageManager::get_receipt(std::string_view tx_hash) {
  return decode_optional<TransactionReceipt>(get_raw(make_key(kReceiptsPrefix, tx_hash)),
                                             &TransactionReceipt::from_json);
}

StoreResult<std::optional<Transaction>> StorageManager::get_transaction(std::string_view tx_hash) {
  return decode_optional<Transaction>(get_raw(make_key(kBlockBodiesPrefix, tx_hash)), &Transaction::from_json);
}

StoreResult<void> StorageManager::save_metadata(std::string_view name, std::span<const std::uint8_t> value) {
  return put_raw(make_key(kMetadataPrefix, name), metadata_value(value));
}

StoreResult<std::optional<std::vector<std::uint8_t>>> StorageManager::get_metadata(std::string_view name) {
  return decode_optional<std::vector<std::uint8_t>>(
      get_raw(make_key(kMetadataPrefix, name)), [](std::string_view text) {
        return vl::json::read_document<std::vector<std::uint8_t>>(
            text, [](vl::json::Reader& reader) -> vl::Result<std::vector<std::uint8_t>, vl::JsonError> {
              std::vector<std::uint8_t> bytes;
              if (auto read = reader.read_bytes(bytes); !read.ok()) return vl::Err(std::move(read).error());
              return bytes;
            });
      });
}

StoreResult<std::vector<Account>> StorageManager::get_all_accounts() {
  std::vector<Account> accounts;
  const std::string prefix = make_key(kAccountsPrefix, std::string_view());
  auto scanned = scan_prefix(prefix, [&](std::string_view value) -> StoreResult<void> {
    auto account = Account::from_json(value);
    if (!account.ok()) return vl::Err(json_error(account.error()));
    accounts.push_back(std::move(account).value());
    return {};
  });
  if (!scanned.ok()) return vl::Err(std::move(scanned).error());
  return accounts;
}

StoreResult<void> StorageManager::put_raw(std::string_view key, std::string_view value) {
  if (faults_->writes) return vl::Err(injected("write"));
  const rocksdb::Status status = db_->Put(rocksdb::WriteOptions(), rocksdb::Slice(key.data(), key.size()),
                                          rocksdb::Slice(value.data(), value.size()));
  if (!status.ok()) return vl::Err(store_error(status));
  return {};
}

StoreResult<std::optional<std::string>> StorageManager::get_raw(std::string_view key) {
  if (faults_->reads) return vl::Err(injected("read"));
  std::string value;
  const rocksdb::Status status = db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &value);
  if (status.IsNotFound()) return std::optional<std::string>();
  if (!status.ok()) return vl::Err(store_error(status));
  return std::optional<std::string>(std::move(value));
}

StoreResult<void> StorageManager::write(const Batch& batch) {
  if (faults_->writes) return vl::Err(injected("write"));
  rocksdb::WriteBatch wb;
  for (const auto& [key, value] : batch.puts_) {
    const rocksdb::Status status = wb.Put(key, value);
    if (!status.ok()) return vl::Err(store_error(status));
  }
  const rocksdb::Status status = db_->Write(rocksdb::WriteOptions(), &wb);
  if (!status.ok()) return vl::Err(store_error(status));
  return {};
}

StoreResult<void> StorageManager::scan_prefix(
    std::string_view prefix, const std::function<StoreResult<void>(std::string_view value)>& visit) {
  if (faults_->scan) return vl::Err(injected("scan"));
  // Keys sort byte-wise, so the keys with one prefix form one run: seeking to
  // the prefix and stopping after the run visits exactly the entries a walk
  // over the whole database would keep, without reading blocks and metadata.
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  const rocksdb::Slice wanted(prefix.data(), prefix.size());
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

void StorageManager::set_fault_for_test(StoreFault fault, bool on) {
  switch (fault) {
    case StoreFault::Writes: faults_->writes = on; break;
    case StoreFault::Reads: faults_->reads = on; break;
    case StoreFault::Scan: faults_->scan = on; break;
  }
}

}  // namespace velmora::storage

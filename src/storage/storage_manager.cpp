/*
 * Stores typed records under keys built from a prefix and a name, writes values as JSON text, and
 * passes every read, write and scan to the shared backend. Each typed lookup goes through
 * decode_optional: a backend error is passed on, an absent key becomes an empty optional, and a
 * decoding failure becomes a database error. Batch builds its pairs with the same key and encoding
 * helpers as the single puts, so a batched entry reads back exactly like one saved alone. write
 * then hands the whole list to the backend in one call.
 */
#include "storage/storage_manager.h"

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "storage/keys.h"

namespace velmora::storage {
namespace {

// JSON failures become database errors, so every method here reports the one VelmoraError type.
VelmoraError json_error(const vl::JsonError& error) { return VelmoraError::database_error(error.to_string()); }

// The writer's bytes encoding must stay paired with read_bytes in get_metadata, or stored metadata
// stops decoding.
std::string metadata_value(std::span<const std::uint8_t> value) {
  std::string text;
  vl::json::Writer(text).bytes(value);
  return text;
}

// Decodes a present value with `decode` (text -> Result<T, JsonError>).
template <typename T, typename Decode>
StoreResult<std::optional<T>> decode_optional(StoreResult<std::optional<std::string>> raw, Decode decode) {
  // The order matters: a backend error comes first, then absence, and only a present text is
  // decoded.
  if (!raw.ok()) return vl::Err(std::move(raw).error());
  // A missing key is not an error; it gives an empty optional.
  if (!*raw) return std::optional<T>();
  auto decoded = decode(std::string_view(**raw));
  if (!decoded.ok()) return vl::Err(json_error(decoded.error()));
  return std::optional<T>(std::move(decoded).value());
}

}  // namespace

StoreResult<StorageManager> StorageManager::open(const std::string& path, std::string node_id) {
  VL_ASSIGN_OR_RETURN(std::shared_ptr<StoreBackend> backend, open_rocksdb(path));
  return StorageManager(std::move(backend), std::move(node_id));
}

// Same key and text as save_block, so a block written in a batch reads back through get_block.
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
  // Transactions are looked up by hash under kBlockBodiesPrefix.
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
              VL_TRY(reader.read_bytes(bytes));
              return bytes;
            });
      });
}

StoreResult<std::vector<Account>> StorageManager::get_all_accounts() {
  std::vector<Account> accounts;
  // With an empty name the key holds only the accounts prefix, so the scan matches every account
  // key.
  const std::string prefix = make_key(kAccountsPrefix, std::string_view());
  // The first undecodable account stops the scan with its error.
  auto scanned = scan_prefix(prefix, [&](std::string_view value) -> StoreResult<void> {
    auto account = Account::from_json(value);
    if (!account.ok()) return vl::Err(json_error(account.error()));
    accounts.push_back(std::move(account).value());
    return {};
  });
  // On any scan error the accounts decoded so far are dropped.
  if (!scanned.ok()) return vl::Err(std::move(scanned).error());
  return accounts;
}

StoreResult<void> StorageManager::put_raw(std::string_view key, std::string_view value) {
  return backend_->put(key, value);
}

StoreResult<std::optional<std::string>> StorageManager::get_raw(std::string_view key) { return backend_->get(key); }

// The whole list goes to the backend in one write, even when the batch is empty.
StoreResult<void> StorageManager::write(const Batch& batch) { return backend_->write(batch.puts_); }

StoreResult<void> StorageManager::scan_prefix(std::string_view prefix, const StoreBackend::Visit& visit) {
  return backend_->scan_prefix(prefix, visit);
}

}  // namespace velmora::storage

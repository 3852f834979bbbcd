#include "velmora.h"

#include <fmt/format.h>

#include "common/hex.h"
#include "common/log.h"
#include "common/u128.h"
#include "common/utf8.h"
#include "execution/executor.h"
#include "state/world_state.h"
#include "storage/keys.h"

namespace velmora {
namespace {

constexpr std::string_view kTarget = "velmora::velmora";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A validator set holding only the node's own key, complete before it goes
// behind its lock and only read after.
std::shared_ptr<RwLocked<consensus::PoAConsensus>> validator_set_of(const vl::ed25519::SigningKey& key) {
  consensus::PoAConsensus set;
  set.add_validator(consensus::ValidatorInfo{kValidatorStake, vl::hex_encode(key.public_key()), true});
  return std::make_shared<RwLocked<consensus::PoAConsensus>>(std::move(set));
}

// First start: the genesis block, its hash and the height 0 reach the store in
// one write, so a crash cannot leave a genesis block without its metadata.
vl::Result<void, VelmoraError> write_genesis(storage::StorageManager& storage, const Block& genesis) {
  storage::StorageManager::Batch batch;
  batch.put_block(genesis);
  batch.put_metadata(storage::kGenesisHashName, bytes_of(genesis.hash));
  batch.put_metadata(storage::kBlockCountName, storage::encode_block_count(0));
  return storage.write(batch);
}

// Reading a malformed height as 0 would let the next blocks overwrite the
// stored chain, so the node refuses to start instead.
vl::Result<std::uint64_t, VelmoraError> stored_height(storage::StorageManager& storage) {
  VL_ASSIGN_OR_RETURN(auto count, storage.get_metadata(storage::kBlockCountName));
  if (!count) return std::uint64_t{0};
  const auto height = storage::decode_block_count(*count);
  if (!height) {
    return vl::Err(
        VelmoraError::database_error(fmt::format("Malformed block_count: expected 8 bytes, found {}", count->size())));
  }
  return *height;
}

}  // namespace

std::string VelmoraType::node_id() const {
  switch (kind_) {
    case Kind::Master: return "master";
    case Kind::Domain: return "domain_" + name_;
    case Kind::Local: return "local_" + name_;
  }
  return {};
}

Velmora::Velmora(const storage::StorageManager& storage, VelmoraType node_type, std::string node_id,
                 const vl::ed25519::SigningKey& signing_key, std::string genesis_hash, std::uint64_t height)
    : storage_(storage),
      shared_storage_(std::make_shared<storage::StorageManager>(storage)),
      consensus_(validator_set_of(signing_key)),
      mempool_(kMempoolCapacity, kMempoolBytes),
      genesis_hash_(std::move(genesis_hash)),
      block_height_(std::make_shared<RwLocked<std::uint64_t>>(height)),
      node_type_(std::move(node_type)),
      signing_key_(std::make_shared<RwLocked<vl::ed25519::SigningKey>>(signing_key)),
      verifying_key_(std::make_shared<RwLocked<vl::ed25519::PublicKey>>(signing_key.public_key())),
      node_id_(std::move(node_id)) {}

vl::Result<std::shared_ptr<Velmora>, VelmoraError> Velmora::create(VelmoraType node_type, VelmoraOptions options) {
  std::string node_id = node_type.node_id();
  const vl::ed25519::SigningKey key = options.signing_key ? *options.signing_key : vl::ed25519::SigningKey::generate();
  const std::filesystem::path path = options.base_dir / (".rocksdb_" + node_id);
  VL_ASSIGN_OR_RETURN(storage::StorageManager storage, storage::StorageManager::open(path.string(), node_id));
  if (options.wrap_store) storage = options.wrap_store(std::move(storage));

  std::string genesis_hash;
  std::uint64_t height = 0;
  // Read in place, not moved out: g++ 12 at -O3 takes the moved-out optional
  // for one that may be uninitialised (-Wmaybe-uninitialized).
  auto stored = storage.get_metadata(storage::kGenesisHashName);
  if (!stored.ok()) return vl::Err(std::move(stored).error());
  const auto& stored_genesis = stored.value();
  if (stored_genesis) {
    const std::string_view text(reinterpret_cast<const char*>(stored_genesis->data()), stored_genesis->size());
    genesis_hash = vl::utf8_valid(text) ? std::string(text) : std::string("0");
    VL_ASSIGN_OR_RETURN(height, stored_height(storage));
  } else {
    const Block genesis =
        options.clock ? Block::create(0, "0", node_id, options.clock()) : Block::create(0, "0", node_id);
    VL_TRY(write_genesis(storage, genesis));
    genesis_hash = genesis.hash;
  }
  return std::shared_ptr<Velmora>(
      new Velmora(storage, std::move(node_type), std::move(node_id), key, std::move(genesis_hash), height));
}

vl::Result<std::shared_ptr<Velmora>, VelmoraError> Velmora::new_master(VelmoraOptions options) {
  return create(VelmoraType::master(), std::move(options));
}

std::uint64_t Velmora::get_block_count() const { return block_height_->get(); }

BackupInfo Velmora::backup_to_file(std::string_view) const { return BackupInfo{"stub", 0, 0, 0}; }

BackupInfo Velmora::restore_from_file(std::string_view) const { return BackupInfo{"stub", 0, 0, 0}; }

StorageStats Velmora::storage_stats() const { return StorageStats{}; }

std::optional<Account> Velmora::get_account(std::string_view address) const {
  return state::WorldState(shared_storage_).get_account(address);
}

vl::Result<void, VelmoraError> Velmora::receive_external_block(Block block) {
  const std::lock_guard intake(intake_);
  // Counted in 128 bits so that a height at the top of the range never
  // wraps round to expect the genesis index.
  const vl::u128 expected = static_cast<vl::u128>(block_height_->get()) + 1;
  if (block.index != expected) {
    return vl::Err(VelmoraError::validation_failed(
        fmt::format("Block index mismatch: expected {}, got {}", vl::u128_to_string(expected), block.index)));
  }
  execution::BlockExecutor executor(shared_storage_, consensus_);
  auto executed = executor.execute_block(block, {});
  if (!executed.ok()) {
    if (auto* store = std::get_if<VelmoraError>(&executed.error())) return vl::Err(std::move(*store));
    return vl::Err(VelmoraError::validation_failed("External block execution failed: " +
                                                   execution::execution_failure_text(executed.error())));
  }
  // The block and its height are one write: a crash or a failed write leaves
  // either both or neither, and the in-memory height follows only success.
  storage::StorageManager::Batch batch;
  batch.put_block(block);
  batch.put_metadata(storage::kBlockCountName, storage::encode_block_count(block.index));
  VL_TRY(storage_.write(batch));
  block_height_->set(block.index);
  return {};
}

vl::Result<std::string, VelmoraError> Velmora::submit_transaction(Transaction tx) {
  std::string hash = tx.hash;
  if (auto added = mempool_.add_transaction(std::move(tx)); !added.ok()) {
    return vl::Err(VelmoraError::validation_failed("Transaction rejected: " +
                                                   std::string(transaction::pool_rejection_text(added.error()))));
  }
  vl::log::info(kTarget, "Transaction accepted into mempool", {vl::log::display("tx_hash", hash)});
  return hash;
}

std::size_t Velmora::mempool_size() const { return mempool_.size(); }

std::string Velmora::validator_id() const {
  return verifying_key_->read([](const vl::ed25519::PublicKey& key) { return vl::hex_encode(key); });
}

}  // namespace velmora

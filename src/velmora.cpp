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

struct LoadedChain {
  std::string genesis_hash;
  std::uint64_t height = 0;
};

// First start: the genesis block, its hash and the height 0 reach the store in
// one write, so a crash cannot leave a genesis block without its metadata.
vl::Result<LoadedChain, VelmoraError> create_genesis(storage::StorageManager& storage, const std::string& node_id,
                                                     const VelmoraOptions& options) {
  Block genesis = options.clock ? Block::create(0, "0", node_id, options.clock()) : Block::create(0, "0", node_id);
  storage::StorageManager::Batch batch;
  batch.put_block(genesis);
  batch.put_metadata(storage::kGenesisHashName, bytes_of(genesis.hash));
  batch.put_metadata(storage::kBlockCountName, storage::encode_block_count(0));
  if (auto written = storage.write(batch); !written.ok()) return vl::Err(std::move(written).error());
  return LoadedChain{genesis.hash, 0};
}

vl::Result<LoadedChain, VelmoraError> load_chain(storage::StorageManager& storage,
                                                 const std::vector<std::uint8_t>& stored_genesis) {
  LoadedChain chain;
  const std::string_view text(reinterpret_cast<const char*>(stored_genesis.data()), stored_genesis.size());
  chain.genesis_hash = vl::utf8_valid(text) ? std::string(text) : std::string("0");
  auto count = storage.get_metadata(storage::kBlockCountName);
  if (!count.ok()) return vl::Err(std::move(count).error());
  if (*count) {
    // Reading a malformed height as 0 would let the next blocks overwrite the
    // stored chain, so the node refuses to start instead.
    const auto height = storage::decode_block_count(**count);
    if (!height) {
      return vl::Err(VelmoraError::sled_error(
          fmt::format("Malformed block_count: expected 8 bytes, found {}", (*count)->size())));
    }
    chain.height = *height;
  }
  return chain;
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

Velmora::Velmora(storage::StorageManager storage, VelmoraType node_type, std::string node_id,
                 vl::ed25519::SigningKey signing_key)
    : storage_(storage),
      shared_storage_(std::make_shared<storage::StorageManager>(std::move(storage))),
      consensus_(),
      mempool_(kMempoolCapacity, kMempoolBytes),
      block_height_(std::make_shared<RwLocked<std::uint64_t>>(0)),
      node_type_(std::move(node_type)),
      signing_key_(std::make_shared<RwLocked<vl::ed25519::SigningKey>>(signing_key)),
      verifying_key_(std::make_shared<RwLocked<vl::ed25519::PublicKey>>(signing_key.public_key())),
      node_id_(std::move(node_id)),
      intake_(std::make_shared<std::mutex>()) {
  // The set is complete before it goes behind its lock and is only read after.
  consensus::PoAConsensus set;
  set.add_validator(consensus::ValidatorInfo{kValidatorStake, vl::hex_encode(signing_key.public_key()), true});
  consensus_ = std::make_shared<RwLocked<consensus::PoAConsensus>>(std::move(set));
}

vl::Result<Velmora, VelmoraError> Velmora::create(VelmoraType node_type, VelmoraOptions options) {
  std::string node_id = node_type.node_id();
  vl::ed25519::SigningKey key = options.signing_key ? *options.signing_key : vl::ed25519::SigningKey::generate();
  const std::filesystem::path path = options.base_dir / (".rocksdb_" + node_id);
  auto opened = storage::StorageManager::open(path.string(), node_id);
  if (!opened.ok()) return vl::Err(std::move(opened).error());
  Velmora node(std::move(opened).value(), std::move(node_type), std::move(node_id), std::move(key));

  auto stored_genesis = node.storage_.get_metadata(storage::kGenesisHashName);
  if (!stored_genesis.ok()) return vl::Err(std::move(stored_genesis).error());
  auto chain = *stored_genesis ? load_chain(node.storage_, **stored_genesis)
                               : create_genesis(node.storage_, node.node_id_, options);
  if (!chain.ok()) return vl::Err(std::move(chain).error());
  node.genesis_hash_ = std::move(chain->genesis_hash);
  node.block_height_->set(chain->height);
  return node;
}

vl::Result<Velmora, VelmoraError> Velmora::new_master(VelmoraOptions options) {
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
  const std::lock_guard intake(*intake_);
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
    if (auto* text = std::get_if<std::string>(&executed.error())) {
      return vl::Err(VelmoraError::validation_failed("External block execution failed: " + *text));
    }
    return vl::Err(std::get<VelmoraError>(std::move(executed).error()));
  }
  // The block and its height are one write: a crash or a failed write leaves
  // either both or neither, and the in-memory height follows only success.
  storage::StorageManager::Batch batch;
  batch.put_block(block);
  batch.put_metadata(storage::kBlockCountName, storage::encode_block_count(block.index));
  if (auto written = storage_.write(batch); !written.ok()) return vl::Err(std::move(written).error());
  block_height_->set(block.index);
  return {};
}

vl::Result<std::string, VelmoraError> Velmora::submit_transaction(Transaction tx) {
  std::string hash = tx.hash;
  if (auto added = mempool_.add_transaction(std::move(tx)); !added.ok()) {
    return vl::Err(VelmoraError::validation_failed("Transaction rejected: " + added.error()));
  }
  vl::log::info(kTarget, "Transaction accepted into mempool", {vl::log::display("tx_hash", hash)});
  return hash;
}

std::size_t Velmora::mempool_size() const { return mempool_.size(); }

std::string Velmora::validator_id() const {
  return verifying_key_->read([](const vl::ed25519::PublicKey& key) { return vl::hex_encode(key); });
}

}  // namespace velmora

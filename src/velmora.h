// The node object: the store, the validator set, the memory pool, the chain
// height, the genesis hash and the node's key pair, built once per run.
//
// Lock order: the shared parts (validator set, pool, height, keys) each have
// their own reader-writer lock and no operation holds two of them at once.
// The intake takes the height for reading, then the validator set for reading
// for the whole execution, then the height for writing, each released before
// the next is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/ed25519.h"
#include "common/result.h"
#include "consensus/authority.h"
#include "core/account.h"
#include "core/block.h"
#include "core/transaction.h"
#include "error.h"
#include "rw_locked.h"
#include "storage/storage_manager.h"
#include "transaction/pool.h"

namespace velmora {

class VelmoraType {
 public:
  enum class Kind : std::uint8_t { Master, Domain, Local };

  static VelmoraType master() { return VelmoraType(Kind::Master, {}); }
  static VelmoraType domain(std::string name) { return VelmoraType(Kind::Domain, std::move(name)); }
  static VelmoraType local(std::string name) { return VelmoraType(Kind::Local, std::move(name)); }

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  // "master", "domain_" + name or "local_" + name.
  std::string node_id() const;

 private:
  VelmoraType(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
};

struct BackupInfo {
  std::string backup_id;
  std::uint64_t timestamp = 0;
  std::uint64_t block_height = 0;
  std::uint64_t size_bytes = 0;
};

struct StorageStats {
  std::uint64_t total_entries = 0;
  std::uint64_t tree_count = 0;
};

// What a node is built from besides its kind. The defaults are those of a
// real run; tests replace them.
struct VelmoraOptions {
  // The folder that holds the store directory; empty: the working directory.
  std::filesystem::path base_dir;
  // The time stamped on a genesis block; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  // The node's key; empty: a fresh key from the operating system's random source.
  std::optional<vl::ed25519::SigningKey> signing_key;
  // Puts a store of the caller's around the opened database (tests use it to
  // make the store fail); empty: the database itself.
  std::function<storage::StorageManager(storage::StorageManager)> wrap_store;
};

inline constexpr std::size_t kMempoolCapacity = 50000;
inline constexpr std::size_t kMempoolBytes = transaction::kDefaultPoolBytes;
inline constexpr vl::u128 kValidatorStake = 100;

// Built once per run and shared by one std::shared_ptr among its users: the
// handles inside point at state that must exist once, so it is neither copied
// nor moved.
class Velmora {
 public:
  static vl::Result<std::shared_ptr<Velmora>, VelmoraError> create(VelmoraType node_type, VelmoraOptions options = {});
  static vl::Result<std::shared_ptr<Velmora>, VelmoraError> new_master(VelmoraOptions options = {});

  Velmora(const Velmora&) = delete;
  Velmora& operator=(const Velmora&) = delete;

  std::uint64_t get_block_count() const;
  // Stand-ins that return fixed results: nothing is copied or restored yet.
  BackupInfo backup_to_file(std::string_view path) const;
  BackupInfo restore_from_file(std::string_view path) const;
  StorageStats storage_stats() const;

  std::optional<Account> get_account(std::string_view address) const;
  // Checks that the block follows the chain, executes it and stores it with
  // the new height in one write; the height moves only after that write.
  vl::Result<void, VelmoraError> receive_external_block(Block block);
  vl::Result<std::string, VelmoraError> submit_transaction(Transaction tx);
  std::size_t mempool_size() const;

  const std::string& genesis_hash() const { return genesis_hash_; }
  const std::string& node_id() const { return node_id_; }
  const VelmoraType& node_type() const { return node_type_; }
  storage::StorageManager& storage() { return storage_; }
  const storage::StorageManager& storage() const { return storage_; }
  // The lowercase hex of the node's public key.
  std::string validator_id() const;

 private:
  Velmora(const storage::StorageManager& storage, VelmoraType node_type, std::string node_id,
          const vl::ed25519::SigningKey& signing_key, std::string genesis_hash, std::uint64_t height);

  // Both store handles are copies of the one opened store; neither is built
  // from the other, so the order of these fields carries no meaning.
  storage::StorageManager storage_;
  std::shared_ptr<storage::StorageManager> shared_storage_;
  std::shared_ptr<RwLocked<consensus::PoAConsensus>> consensus_;
  transaction::TransactionPool mempool_;
  const std::string genesis_hash_;
  std::shared_ptr<RwLocked<std::uint64_t>> block_height_;
  const VelmoraType node_type_;
  std::shared_ptr<RwLocked<vl::ed25519::SigningKey>> signing_key_;
  std::shared_ptr<RwLocked<vl::ed25519::PublicKey>> verifying_key_;
  const std::string node_id_;
  // Intakes run one at a time even if callers overlap, so two blocks can
  // never both pass the index check for the same height.
  std::mutex intake_;
};

}  // namespace velmora

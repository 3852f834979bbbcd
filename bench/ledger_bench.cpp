// Throughput of the ledger core: block intake, memory-pool submission from one
// and from several threads, the state root over growing account sets, one
// SHA-256 of a short text, and, as the yardstick for submission, a bare
// OpenSSL Ed25519 verification loop.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "state/world_state.h"
#include "storage/storage_manager.h"
#include "tests/support/ledger_fixtures.h"
#include "tests/support/temp_dir.h"
#include "transaction/pool.h"
#include "velmora.h"

namespace {

using vl::test::fixed_key;

// --- Bare verification --------------------------------------------------------

struct VerifyInput {
  vl::ed25519::PublicKey key;
  std::array<std::uint8_t, 32> message;
  vl::ed25519::Signature signature;
};

const VerifyInput& verify_input() {
  static const VerifyInput input = [] {
    const auto key = fixed_key(1);
    VerifyInput in{key.public_key(), {}, {}};
    in.message.fill(0x42);
    in.signature = key.sign(in.message);
    return in;
  }();
  return input;
}

// What any verifier of a received signature must do: load the raw key, then verify.
void BM_BareOpenSslVerify(benchmark::State& state) {
  const VerifyInput& in = verify_input();
  for (auto _ : state) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, in.key.data(), in.key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const int ok =
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestVerify(ctx, in.signature.data(), in.signature.size(), in.message.data(), in.message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareOpenSslVerify)->ThreadRange(1, 8)->UseRealTime();

// --- Hashing ----------------------------------------------------------------------

// One digest of a short text, such as an API key checked on every keyed
// request, from several threads at once as the server loops do.
void BM_Sha256Short(benchmark::State& state) {
  const std::string text = "vl_live_0123456789abcdef0123456789abcdef01234567";
  for (auto _ : state) benchmark::DoNotOptimize(vl::sha256(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sha256Short)->ThreadRange(1, 8)->UseRealTime();

// --- Pool submission ------------------------------------------------------------

constexpr std::size_t kPoolTransactions = 24000;

const std::vector<velmora::Transaction>& pool_transactions() {
  static const std::vector<velmora::Transaction> txs = [] {
    std::vector<velmora::Transaction> out;
    out.reserve(kPoolTransactions);
    std::vector<vl::ed25519::SigningKey> keys;
    for (int k = 0; k < 16; ++k) keys.push_back(fixed_key(static_cast<std::uint8_t>(k + 1)));
    for (std::size_t i = 0; i < kPoolTransactions; ++i) {
      out.push_back(
          vl::test::signed_tx(keys[i % keys.size()], vl::test::TxSpec().to("r").amount(1).nonce(i).fee(21000)));
    }
    return out;
  }();
  return txs;
}

std::optional<velmora::transaction::TransactionPool> g_pool;

void fresh_pool(const benchmark::State&) {
  pool_transactions();
  g_pool.emplace(velmora::kMempoolCapacity);
}

// Each thread submits its own slice of distinct, valid transactions, so every
// submission is accepted and the pool never fills.
void BM_PoolSubmit(benchmark::State& state) {
  const auto& txs = pool_transactions();
  const std::size_t threads = static_cast<std::size_t>(state.threads());
  std::size_t next = static_cast<std::size_t>(state.thread_index());
  std::size_t rejected = 0;
  for (auto _ : state) {
    rejected += !g_pool->add_transaction(txs[next]).ok();
    next += threads;
  }
  if (rejected) state.SkipWithError("a submission was rejected");
  state.SetItemsProcessed(state.iterations());
}
// One registration per thread count: the iteration count is per thread, and
// all threads together submit each prepared transaction once.
const bool g_pool_registered = [] {
  for (int threads : {1, 2, 4, 8}) {
    benchmark::RegisterBenchmark("BM_PoolSubmit", BM_PoolSubmit)
        ->Setup(fresh_pool)
        ->Threads(threads)
        ->Iterations(static_cast<benchmark::IterationCount>(kPoolTransactions) / threads)
        ->UseRealTime();
  }
  return true;
}();

// --- State root -------------------------------------------------------------------

void BM_StateRoot(benchmark::State& state) {
  vl::test::TempDir dir;
  auto store = std::make_shared<velmora::storage::StorageManager>(
      velmora::storage::StorageManager::open((dir.path() / "db").string(), "bench").value());
  const auto accounts = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < accounts; ++i) {
    // Addresses like public keys: 64 hex digits in no particular order.
    std::string address = vl::hex_encode(vl::sha256(std::to_string(i)));
    if (!store->save_account(velmora::Account{std::move(address), 1'000'000 + i, i}).ok()) {
      state.SkipWithError("account write failed");
      return;
    }
  }
  velmora::state::WorldState world(store);
  for (auto _ : state) {
    auto root = world.compute_state_root();
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(accounts));
}
BENCHMARK(BM_StateRoot)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// --- Block intake -----------------------------------------------------------------

constexpr std::size_t kIntakeBlocks = 3000;

// Blocks per second through receive_external_block: index check, seal check,
// state root over the stored accounts, one batched write.
void BM_Intake(benchmark::State& state) {
  vl::test::TempDir dir;
  const auto key = fixed_key(3);
  velmora::VelmoraOptions options;
  options.base_dir = dir.path();
  options.signing_key = key;
  auto node = velmora::Velmora::new_master(options).value();
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    if (!node->storage().save_account(velmora::Account{"acct" + std::to_string(i), 5, 0}).ok()) {
      state.SkipWithError("account write failed");
      return;
    }
  }
  std::vector<velmora::Block> blocks;
  blocks.reserve(kIntakeBlocks);
  for (std::size_t i = 1; i <= kIntakeBlocks; ++i) blocks.push_back(vl::test::sealed_block(key, i));
  std::size_t next = 0;
  for (auto _ : state) {
    if (!node->receive_external_block(std::move(blocks[next++])).ok()) {
      state.SkipWithError("block rejected");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Intake)->Arg(0)->Arg(1000)->Iterations(kIntakeBlocks)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

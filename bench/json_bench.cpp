// Reading blocks and transactions with the typed reader, against
// nlohmann::json::parse of the same text as the reference.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/sha256.h"
#include "core/block.h"
#include "core/transaction.h"

namespace {

// Hex text of the SHA-256 of the decimal seed. Negative seeds fill the block's own fields and
// seeds from zero up fill its transaction list, so those values never coincide.
std::string digest_text(int seed) { return vl::hex_encode(vl::sha256(std::to_string(seed))); }

// A sealed block carrying `count` transaction hashes, as a peer would send it.
std::string block_text(int count) {
  velmora::Block b = velmora::Block::create(42, digest_text(-1), "master");
  for (int i = 0; i < count; ++i) b.transactions.push_back(digest_text(i));
  b.transactions_root = digest_text(-2);
  b.state_root = digest_text(-3);
  b.receipts_root = digest_text(-4);
  b.validator = digest_text(-5);
  b.nonce = 7;
  // The hash is computed only once every other field above is set. The signature that follows is a
  // fixed 64-byte pattern, not a signature made over that hash.
  b.hash = b.calculate_hash();
  b.signature = std::vector<std::uint8_t>(64, 0xAB);
  return b.to_json();
}

std::string transaction_text() {
  velmora::Transaction tx;
  tx.sender = digest_text(1);
  tx.recipient = digest_text(2);
  // 2^70 is beyond any 64-bit integer, so the amount can only be carried in full by the 128-bit
  // type.
  tx.amount = static_cast<vl::u128>(1) << 70;
  tx.nonce = 12;
  tx.fee_limit = 21000;
  tx.payload = std::vector<std::uint8_t>(32, 0x5A);
  tx.signature = std::vector<std::uint8_t>(64, 0xCD);
  tx.hash = tx.calculate_hash();
  return tx.to_json();
}

void BM_BlockRead_Typed(benchmark::State& state) {
  // The text is built once per run, outside the timed loop; range(0) is the number of transaction
  // hashes in the block, 0 or 100 as registered at the bottom.
  const std::string text = block_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto block = velmora::Block::from_json(text);
    benchmark::DoNotOptimize(block);
  }
  // Bytes per second is iterations times text length, so the typed and nlohmann runs with the same
  // argument compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_BlockRead_NlohmannParse(benchmark::State& state) {
  const std::string text = block_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_TransactionRead_Typed(benchmark::State& state) {
  const std::string text = transaction_text();
  for (auto _ : state) {
    auto tx = velmora::Transaction::from_json(text);
    benchmark::DoNotOptimize(tx);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// nlohmann's parse turns the 128-bit amount into a double: it does less work
// than the typed read, which keeps every digit.
void BM_TransactionRead_NlohmannParse(benchmark::State& state) {
  const std::string text = transaction_text();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_BlockWrite_Text(benchmark::State& state) {
  // The block is read from text once before timing, so the loop measures serialization alone.
  const auto block = velmora::Block::from_json(block_text(static_cast<int>(state.range(0)))).value();
  std::string out;
  for (auto _ : state) {
    // Emptying the output each iteration means every pass writes one whole block from the start
    // rather than appending to the last.
    out.clear();
    vl::json::Writer writer(out);
    block.serialize(writer);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_BlockHash(benchmark::State& state) {
  // This block carries no transaction hashes, so the timing covers hashing the fixed fields only.
  const auto block = velmora::Block::from_json(block_text(0)).value();
  for (auto _ : state) benchmark::DoNotOptimize(block.calculate_hash());
}

}  // namespace

// Running with 0 and with 100 transactions separates the fixed per-block cost from the cost that
// grows with each hash.
BENCHMARK(BM_BlockRead_Typed)->Arg(0)->Arg(100);
BENCHMARK(BM_BlockRead_NlohmannParse)->Arg(0)->Arg(100);
BENCHMARK(BM_TransactionRead_Typed);
BENCHMARK(BM_TransactionRead_NlohmannParse);
BENCHMARK(BM_BlockWrite_Text)->Arg(0)->Arg(100);
BENCHMARK(BM_BlockHash);

BENCHMARK_MAIN();

/*
 * Tests how TransactionPool admits transactions: the order in which it names a rejection, the
 * index from sender and nonce to a held hash, its count and byte limits, and its behaviour when
 * copied or used from many threads. outcome turns each attempt into "accepted" or the pool's
 * rejection text. forged flips one signature bit to make a transaction whose signature check
 * fails.
 */
#include "transaction/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ledger_fixtures.h"

namespace velmora::transaction {
namespace {

using vl::test::fixed_key;
using vl::test::signed_tx;
using vl::test::TxSpec;

// These are the rejection texts that pool_rejection_text gives, compared with outcome's result.
constexpr std::string_view kInvalid = "Invalid transaction signature";
constexpr std::string_view kFull = "Transaction pool is full";
constexpr std::string_view kDuplicate = "Transaction already in pool";

std::string outcome(TransactionPool& pool, Transaction tx) {
  auto added = pool.add_transaction(std::move(tx));
  return added.ok() ? std::string("accepted") : std::string(pool_rejection_text(added.error()));
}

// Flips the lowest bit of the signature's sixth byte; the transaction must already carry a
// signature.
Transaction forged(Transaction tx) {
  (*tx.signature)[5] ^= 1;
  return tx;
}

TEST(TransactionPool, RejectionOrderIsSignatureThenFullThenDuplicate) {
  const auto key = fixed_key();
  const Transaction a = signed_tx(key, TxSpec().nonce(0));
  const Transaction b = signed_tx(key, TxSpec().nonce(1));

  // There is room for one transaction, so after a is accepted every later attempt meets a full
  // pool.
  TransactionPool pool(1);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(outcome(pool, a), "accepted");
  // The signature is checked first, even for a hash already held in a full pool.
  EXPECT_EQ(outcome(pool, forged(a)), kInvalid);
  // A full pool says so even for a transaction it already holds.
  EXPECT_EQ(outcome(pool, a), kFull);
  // b is new, yet the full pool refuses it without reaching the duplicate check.
  EXPECT_EQ(outcome(pool, b), kFull);
  EXPECT_EQ(pool.size(), 1u);

  TransactionPool roomy(10);
  EXPECT_EQ(outcome(roomy, a), "accepted");
  // With room to spare, the same a is reported as a duplicate, and a forged b is still invalid.
  EXPECT_EQ(outcome(roomy, a), kDuplicate);
  EXPECT_EQ(outcome(roomy, forged(b)), kInvalid);
  EXPECT_EQ(roomy.size(), 1u);
}

TEST(TransactionPool, SignatureCheckCoversHashAndSender) {
  const auto key = fixed_key();
  TransactionPool pool(10);
  Transaction wrong_hash = signed_tx(key, TxSpec().amount(1));
  wrong_hash.amount = 2;  // hash no longer matches the fields
  EXPECT_EQ(outcome(pool, wrong_hash), kInvalid);
  Transaction unsigned_tx = signed_tx(key, TxSpec().amount(1));
  // A transaction with no signature at all gets the same invalid-signature text.
  unsigned_tx.signature.reset();
  EXPECT_EQ(outcome(pool, unsigned_tx), kInvalid);
  EXPECT_EQ(pool.size(), 0u);
}

TEST(TransactionPool, SameSenderAndNonceKeepsBothAndIndexesTheLater) {
  const auto key = fixed_key();
  const Transaction first = signed_tx(key, TxSpec().amount(1).nonce(4));
  const Transaction second = signed_tx(key, TxSpec().amount(2).nonce(4));
  ASSERT_NE(first.hash, second.hash);
  TransactionPool pool(10);
  EXPECT_EQ(outcome(pool, first), "accepted");
  EXPECT_EQ(outcome(pool, second), "accepted");
  EXPECT_EQ(pool.size(), 2u);
  // The index keeps only the hash of the later of the two, and a nonce never used has no entry.
  EXPECT_EQ(pool.hash_for(first.sender, 4), second.hash);
  EXPECT_EQ(pool.hash_for(first.sender, 5), std::nullopt);
}

// Rising nonces take a short way into the index; every other order the full
// one. Either way each nonce ends up with the hash of its last transaction.
TEST(TransactionPool, NoncesInAnyOrderIndexTheLastTransactionOfEach) {
  struct Case {
    std::string_view name;
    std::vector<std::uint64_t> nonces;
  };
  // In the repeat cases the amount differs at each step (i + 1), so a repeated nonce gives a new
  // hash and is accepted rather than refused as a duplicate.
  const Case cases[] = {
      {"rising", {0, 1, 2, 3}},
      {"falling", {3, 2, 1, 0}},
      {"gaps and a late low one", {5, 9, 2, 7, 0}},
      {"the last one again", {1, 2, 2}},
      {"an earlier one again", {1, 2, 3, 1}},
      {"the largest nonce", {UINT64_MAX, 0, UINT64_MAX}},
  };
  const auto key = fixed_key();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionPool pool(100);
    std::string sender;
    // Later transactions overwrite earlier ones per nonce, which gives the hash the index should
    // hold.
    std::map<std::uint64_t, std::string> last;
    for (std::size_t i = 0; i < c.nonces.size(); ++i) {
      const Transaction tx = signed_tx(key, TxSpec().amount(i + 1).nonce(c.nonces[i]));
      ASSERT_EQ(outcome(pool, tx), "accepted");
      sender = tx.sender;
      last[c.nonces[i]] = tx.hash;
    }
    EXPECT_EQ(pool.size(), c.nonces.size());
    for (const auto& [nonce, hash] : last) EXPECT_EQ(pool.hash_for(sender, nonce), hash) << nonce;
    // No case uses nonce 4, so this checks that an unused nonce has no entry.
    if (!last.contains(4)) {
      EXPECT_EQ(pool.hash_for(sender, 4), std::nullopt);
    }
  }
}

TEST(TransactionPool, CopiesShareOnePool) {
  TransactionPool pool(10);
  TransactionPool copy = pool;
  EXPECT_EQ(outcome(copy, signed_tx(fixed_key(), TxSpec())), "accepted");
  EXPECT_EQ(pool.size(), 1u);
}

TEST(TransactionPool, ByteBudgetRefusesAsFullByTheSerializedLength) {
  const auto key = fixed_key();
  const Transaction small = signed_tx(key, TxSpec().nonce(0));
  const Transaction large = signed_tx(key, TxSpec().nonce(1).payload(std::vector<std::uint8_t>(4096, 0xab)));
  const std::size_t small_len = small.to_json().size();
  const std::size_t large_len = large.to_json().size();

  struct Case {
    const char* name;
    std::size_t budget;
    std::vector<std::pair<Transaction, std::string_view>> steps;
  };
  // Budgets count bytes of each transaction's JSON. A sum equal to the budget fits. With one byte
  // short, the large transaction is refused as full, yet the small one sent again is a duplicate
  // because its own bytes would still fit. A budget below the large one alone refuses it even in
  // an empty pool.
  const std::vector<Case> cases = {
      {"exactly fits", small_len + large_len, {{small, "accepted"}, {large, "accepted"}}},
      {"one byte short", small_len + large_len - 1, {{small, "accepted"}, {large, kFull}, {small, kDuplicate}}},
      {"too large alone", large_len - 1, {{large, kFull}, {small, "accepted"}}},
      // A bad signature is named as such even when the bytes would not fit.
      {"signature first", 1, {{forged(large), kInvalid}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionPool pool(50000, c.budget);
    std::size_t expected_bytes = 0;
    for (const auto& [tx, want] : c.steps) {
      EXPECT_EQ(outcome(pool, tx), want);
      // Rejected attempts add nothing, so the pool's byte total must equal the JSON lengths of the
      // accepted ones and stay within the budget.
      if (want == "accepted") expected_bytes += tx.to_json().size();
    }
    EXPECT_EQ(pool.bytes(), expected_bytes);
    EXPECT_LE(pool.bytes(), c.budget);
  }
}

TEST(TransactionPool, ManyThreadsSubmittingOneTransactionGetOneAcceptance) {
  constexpr int kThreads = 16;
  const Transaction tx = signed_tx(fixed_key(), TxSpec().amount(9));
  // Twenty rounds repeat the race, each with a new pool and all sixteen threads released together
  // by the barrier.
  for (int round = 0; round < 20; ++round) {
    TransactionPool pool(50000);
    std::atomic<int> accepted{0};
    std::atomic<int> duplicate{0};
    std::barrier start(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto added = pool.add_transaction(tx);
        if (added.ok()) {
          ++accepted;
        } else if (added.error() == PoolRejection::Duplicate) {
          ++duplicate;
        }
      });
    }
    // Clearing the jthreads joins them, so the counters are final before they are checked.
    threads.clear();
    ASSERT_EQ(accepted.load(), 1);
    ASSERT_EQ(duplicate.load(), kThreads - 1);
    ASSERT_EQ(pool.size(), 1u);
  }
}

TEST(TransactionPool, ConcurrentDistinctSubmissionsNeverExceedTheBound) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  constexpr std::size_t kCapacity = 60;
  std::vector<std::vector<Transaction>> batches(kThreads);
  // Each thread signs with its own key and nonces 0 to 24, so all 200 transactions are distinct
  // and only the count limit can refuse them.
  for (int t = 0; t < kThreads; ++t) {
    const auto key = fixed_key(static_cast<std::uint8_t>(t + 1));
    for (int n = 0; n < kPerThread; ++n) batches[t].push_back(signed_tx(key, TxSpec().nonce(std::uint64_t(n))));
  }
  TransactionPool pool(kCapacity);
  std::atomic<int> accepted{0};
  std::atomic<int> full{0};
  std::barrier start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (const Transaction& tx : batches[t]) {
          auto added = pool.add_transaction(tx);
          if (added.ok()) {
            ++accepted;
          } else if (added.error() == PoolRejection::Full) {
            ++full;
          }
        }
      });
    }
  }
  // With 200 distinct submissions and room for 60, exactly 60 are accepted and the other 140 are
  // refused as full.
  EXPECT_EQ(accepted.load(), static_cast<int>(kCapacity));
  EXPECT_EQ(full.load(), kThreads * kPerThread - static_cast<int>(kCapacity));
  EXPECT_EQ(pool.size(), kCapacity);
}

}  // namespace
}  // namespace velmora::transaction

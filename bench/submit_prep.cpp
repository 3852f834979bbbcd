// Writes pre-signed vl_submitTransaction request bodies, one per line, for
// submit_bench.sh to replay (with a batch size above 1, each line is a
// JSON-RPC batch of that many submissions), then prints the single-thread Ed25519
// verification rates of libsodium, OpenSSL and the combined check, so that
// the replay's figures stand beside them from the same run.
//
//   submit_prep <count> <bodies-file> [batch]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/ed25519.h"
#include "common/ed25519_verifiers.h"
#include "common/hex.h"
#include "tests/support/ledger_fixtures.h"

namespace {

using Verifier = bool (*)(const vl::ed25519::PublicKey&, std::span<const std::uint8_t>, const vl::ed25519::Signature&);

double verifications_per_second(Verifier verifier) {
  const auto key = vl::test::fixed_key(3);
  std::array<std::uint8_t, 64> message{};
  message.fill(0x61);
  const auto sig = key.sign(message);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::size_t done = 0;
  bool all = true;
  while (Clock::now() - start < std::chrono::milliseconds(400)) {
    for (int i = 0; i < 256; ++i) all &= verifier(key.public_key(), message, sig);
    done += 256;
  }
  if (!all) std::abort();
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: submit_prep <count> <bodies-file> [batch]\n");
    return 2;
  }
  const std::size_t count = std::strtoull(argv[1], nullptr, 10);
  const std::size_t batch = argc == 4 ? std::max<std::size_t>(1, std::strtoull(argv[3], nullptr, 10)) : 1;
  std::ofstream out(argv[2], std::ios::binary);
  // Many senders, so that the pool's per-sender index is not one hot entry.
  std::vector<vl::ed25519::SigningKey> keys;
  for (int k = 0; k < 64; ++k) keys.push_back(vl::test::fixed_key(static_cast<std::uint8_t>(k + 1)));
  for (std::size_t i = 0; i < count; ++i) {
    const auto tx = vl::test::signed_tx(keys[i % keys.size()],
                                        vl::test::TxSpec().to("bench-recipient").amount(1).nonce(i).fee(21000));
    const std::string text = tx.to_json();
    const std::size_t place = i % batch;
    if (batch > 1) out << (place == 0 ? "[" : ",");
    out << R"({"jsonrpc":"2.0","id":)" << place + 1 << R"(,"method":"vl_submitTransaction","params":[")"
        << vl::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) << "\"]}";
    if (batch > 1 && (place + 1 == batch || i + 1 == count)) out << "]";
    if (place + 1 == batch || i + 1 == count) out << "\n";
  }
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  // Alternated over rounds, median kept: the machine's load drifts.
  const std::pair<const char*, Verifier> verifiers[] = {{"verify_libsodium", vl::ed25519::verify_libsodium},
                                                        {"verify_openssl", vl::ed25519::verify_openssl},
                                                        {"verify_combined", vl::ed25519::verify}};
  std::vector<double> rates[3];
  for (int round = 0; round < 5; ++round) {
    for (int v = 0; v < 3; ++v) rates[v].push_back(verifications_per_second(verifiers[v].second));
  }
  for (int v = 0; v < 3; ++v) {
    std::sort(rates[v].begin(), rates[v].end());
    std::printf("%s %.0f\n", verifiers[v].first, rates[v][rates[v].size() / 2]);
  }
  return 0;
}

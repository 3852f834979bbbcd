// Takes blocks through the node's intake without end, announcing each
// accepted height on standard output, until it is killed.
// Usage: intake_child <base directory> <key fill byte>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/ledger_fixtures.h"
#include "velmora.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto key = vl::test::fixed_key(static_cast<std::uint8_t>(std::atoi(argv[2])));
  velmora::VelmoraOptions options;
  options.base_dir = argv[1];
  options.signing_key = key;
  auto created = velmora::Velmora::new_master(options);
  if (!created.ok()) {
    std::fprintf(stderr, "%s\n", created.error().to_string().c_str());
    return 1;
  }
  const std::shared_ptr<velmora::Velmora> node = std::move(created).value();
  for (;;) {
    const std::uint64_t next = node->get_block_count() + 1;
    auto received = node->receive_external_block(vl::test::sealed_block(key, next, "p", "crash"));
    if (!received.ok()) {
      std::fprintf(stderr, "%s\n", received.error().to_string().c_str());
      return 1;
    }
    const std::string line = std::to_string(next) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 1;
  }
}

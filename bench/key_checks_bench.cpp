// The key layer's database work for one group of checks: one transaction, the
// lookup, last_used_at update and usage count of each check, one commit. The
// figure that matters is the processor time per check on the thread that runs
// the group, which is the write lane's alone; it holds on a machine whose
// cores are shared, where request rates do not. The database file is made in
// TMPDIR (/tmp by default): TMPDIR=/dev/shm for commits that cost no flush.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "db/api_keys.h"
#include "db/connection.h"
#include "db/key_checks.h"
#include "db/schema.h"
#include "tests/support/temp_dir.h"

namespace vl_api {
namespace {

void BM_KeyCheckGroup(benchmark::State& state) {
  const vl::test::TempDir dir;
  auto opened = Connection::open(ConnectionSettings{.path = (dir.path() / "keys.db").string()});
  if (!opened) {
    state.SkipWithError(opened.error().to_string().c_str());
    return;
  }
  Connection& c = **opened;
  auto created = apply_schema(c) ? insert_api_key(c, "bench", ApiTier::Enterprise, "live")
                                 : vl::Result<CreatedKey, DbError>(vl::Err(DbError::configuration("no schema")));
  if (!created) {
    state.SkipWithError(created.error().to_string().c_str());
    return;
  }
  const std::vector<std::string> digests(static_cast<std::size_t>(state.range(0)), key_digest(created->key));
  for (auto _ : state) {
    auto results = run_key_checks(c, digests);
    if (results.back().outcome != KeyCheck::Outcome::Passed) {
      state.SkipWithError(("a check failed: " + results.back().error).c_str());
      return;
    }
    benchmark::DoNotOptimize(results);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KeyCheckGroup)->Arg(1)->Arg(16)->Arg(64)->Arg(256);

}  // namespace
}  // namespace vl_api

BENCHMARK_MAIN();

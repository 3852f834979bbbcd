// The JSON-RPC layer without a transport: what one request text costs from
// envelope to answer text, against a real node in a scratch directory. Set
// beside the wrk figures of bench/rpc_bench.sh, it shows how much of a call is
// this layer and how much is HTTP.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "common/log.h"
#include "rpc/rpc_server_context.h"
#include "tests/support/temp_dir.h"

namespace {

struct Node {
  Node() {
    velmora::VelmoraOptions options;
    options.base_dir = dir.path();
    node = velmora::Velmora::new_master(std::move(options)).value();
    // The method set is emplaced in the body because it needs the node, which only exists once the
    // constructor has run.
    methods.emplace(velmora::rpc::into_rpc(std::make_shared<velmora::rpc::RpcServerContext>(node)));
  }
  // `dir` is declared before `node` and `methods`, so it is destroyed after them and the directory
  // outlives the node that writes into it.
  vl::test::TempDir dir;
  std::shared_ptr<velmora::Velmora> node;
  std::optional<velmora::rpc::MethodSet> methods;
};

// A function-local static is built on first use. That happens inside a benchmark, after main has
// switched logging off. It happens before that benchmark's timed loop, and every benchmark then
// shares the same node.
Node& shared_node() {
  static Node node;
  return node;
}

void handle(benchmark::State& state, const std::string& request) {
  const velmora::rpc::MethodSet& methods = *shared_node().methods;
  // Each iteration takes the complete request text through to the answer text.
  for (auto _ : state) benchmark::DoNotOptimize(methods.handle(request));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}

// Joins `count` copies of `call` into a JSON array: with 2 it gives "[call,call]", and with 0 it
// gives "[]".
std::string batch_of(int count, const std::string& call) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + call;
  return out + "]";
}

const std::string kBlockCount = R"({"jsonrpc":"2.0","id":1,"method":"get_block_count"})";
const std::string kGetBlock = R"({"jsonrpc":"2.0","id":1,"method":"vl_getBlock","params":[0]})";
const std::string kGetBlockNamed = R"({"jsonrpc":"2.0","id":1,"method":"vl_getBlock","params":{"index":0}})";
const std::string kNodeStatus = R"({"jsonrpc":"2.0","id":1,"method":"node_status"})";
// The index is a string where the other requests pass the number 0, so this request times the
// error-answer path.
const std::string kBadParams = R"({"jsonrpc":"2.0","id":1,"method":"vl_getBlock","params":["0"]})";

void BM_GetBlockCount(benchmark::State& state) { handle(state, kBlockCount); }
void BM_GetBlock(benchmark::State& state) { handle(state, kGetBlock); }
void BM_GetBlockNamed(benchmark::State& state) { handle(state, kGetBlockNamed); }
void BM_NodeStatus(benchmark::State& state) { handle(state, kNodeStatus); }
void BM_InvalidParams(benchmark::State& state) { handle(state, kBadParams); }
// The batch text is built before the timed loop, and the bytes counted are those of the whole
// batch.
void BM_Batch100GetBlockCount(benchmark::State& state) { handle(state, batch_of(100, kBlockCount)); }

BENCHMARK(BM_GetBlockCount);
BENCHMARK(BM_GetBlock);
BENCHMARK(BM_GetBlockNamed);
BENCHMARK(BM_NodeStatus);
BENCHMARK(BM_InvalidParams);
BENCHMARK(BM_Batch100GetBlockCount);

}  // namespace

int main(int argc, char** argv) {
  ::benchmark::Initialize(&argc, argv);
  // This is set before vl::log::init and before any node is made, so that init sees it and log
  // output stays out of the timings.
  setenv("VL_LOG", "off", 1);
  vl::log::init();
  ::benchmark::RunSpecifiedBenchmarks();
  return 0;
}

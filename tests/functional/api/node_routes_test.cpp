// vl-api in front of a real `vl-node start`, and in front of a fake node that
// records what it is sent: the chain routes with a key made through the admin
// route, the node's refusal of an unsigned transaction, a stopped node, and
// the usage counts kept for the key.
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "tests/functional/api/api_suite.h"
#include "tests/functional/node_fixture.h"
#include "tests/support/fake_node.h"
#include "tests/support/process.h"
#include "tests/unit/http/http_client.h"
#include "tests/unit/http/test_server.h"

namespace vl::test {
namespace {

const std::string kMaster = "e2e-master-key";

class ApiBeforeNode : public ::testing::Test {
 protected:
  void start_api(std::uint16_t node_port) {
    api_ = std::make_unique<ApiProcess>(
        dir_,
        Env{{"VL_MASTER_KEY", kMaster}, {"VL_RPC_HOST", "127.0.0.1"}, {"VL_RPC_PORT", std::to_string(node_port)}});
    ASSERT_TRUE(api_->ready()) << api_->out() << api_->err();
    key_ = new_key();
    ASSERT_FALSE(key_.empty());
  }

  std::string new_key() { return issue_key(*api_, kMaster, "e2e", "enterprise"); }

  // A request with the key: counted against it.
  HttpAnswer keyed(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    ++keyed_requests_;
    extra.insert(extra.end(), {"-H", "x-api-key: " + key_});
    return http_request(api_->base_url() + path, method, std::move(extra));
  }
  HttpAnswer submit(const std::string& body) {
    return keyed("POST", "/transactions", {"-H", "Content-Type: application/json", "--data-binary", body});
  }
  HttpAnswer open(const std::string& path) { return http_request(api_->base_url() + path, "GET"); }

  // What SQLite holds for the key today, summed over the days in case the test ran across midnight.
  std::string stored_usage() {
    return run_sql(dir_,
                   "SELECT COALESCE(SUM(request_count), 0) FROM daily_usage JOIN api_keys ON "
                   "api_keys.id = daily_usage.api_key_id WHERE api_keys.key_prefix = '" +
                       key_.substr(0, 12) + "'");
  }

  std::vector<std::string> rpc_error_lines() const {
    std::vector<std::string> found;
    for (const std::string& line : api_->log_lines()) {
      if (line.starts_with("ERROR")) found.push_back(line);
    }
    return found;
  }

  TempDir dir_;
  std::unique_ptr<ApiProcess> api_;
  std::string key_;
  int keyed_requests_ = 0;
};

nlohmann::json parse(const HttpAnswer& answer) { return nlohmann::json::parse(answer.body, nullptr, false); }

std::string node_result(StartedNode& node, const std::string& method, const std::string& params = "") {
  const std::string answer = node.call(R"({"jsonrpc":"2.0","id":1,"method":")" + method + '"' +
                                       (params.empty() ? "" : R"(,"params":)" + params) + "}");
  return parse(HttpAnswer{.body = answer}).at("result").dump();
}

TEST_F(ApiBeforeNode, AKeyReadsTheChainOfARealNode) {
  StartedNode node;
  ASSERT_NO_FATAL_FAILURE(start_api(node.port()));

  const HttpAnswer count = keyed("GET", "/blocks/count");
  EXPECT_EQ(count.status, 200);
  EXPECT_EQ(count.header("content-type"), "application/json");
  EXPECT_EQ(count.body, R"({"block_count":)" + node_result(node, "get_block_count") + "}");

  const HttpAnswer genesis = keyed("GET", "/blocks/genesis");
  ASSERT_EQ(genesis.status, 200);
  const std::string genesis_hash = parse(genesis).at("genesis_hash");
  EXPECT_EQ(genesis_hash.size(), 64u);

  // The block comes through as the node wrote it, and the id rule asks for block 0 on any non-number.
  const HttpAnswer block = keyed("GET", "/blocks/0");
  ASSERT_EQ(block.status, 200);
  EXPECT_EQ(parse(block).at("hash"), genesis_hash);
  EXPECT_EQ(block.body, node_result(node, "vl_getBlock", "[0]"));
  EXPECT_EQ(keyed("GET", "/blocks/abc").body, block.body);
  EXPECT_EQ(keyed("GET", "/blocks/+0").body, block.body);

  struct NullCase {
    std::string path;
  };
  for (const NullCase& c : {NullCase{"/blocks/999999"}, NullCase{"/accounts/nobody"}, NullCase{"/accounts/a%20b"}}) {
    const HttpAnswer answer = keyed("GET", c.path);
    EXPECT_EQ(answer.status, 200) << c.path;
    EXPECT_EQ(answer.body, "null") << c.path;
  }

  const HttpAnswer peers = keyed("GET", "/network/peers");
  EXPECT_EQ(parse(peers).at("connected_peers"), "dynamic");
  const HttpAnswer validators = keyed("GET", "/validators");
  EXPECT_EQ(parse(validators).at("node_status").at("genesis"), genesis_hash);

  // Public routes, not counted.
  const HttpAnswer status = open("/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(parse(status).at("velmora_node").at("status"), "online");
  EXPECT_TRUE(status.body.starts_with(R"({"status":"healthy","uptime_seconds":)")) << status.body;
  const HttpAnswer docs = open("/docs");
  ASSERT_EQ(docs.status, 200);
  EXPECT_EQ(parse(docs).at("endpoints").size(), 15u);

  // The node checks the hash and signature that the service never writes.
  const HttpAnswer refused = submit(R"({"from":"a","to":"b","amount":5})");
  EXPECT_EQ(refused.status, 502);
  const nlohmann::json refusal = parse(refused);
  EXPECT_EQ(refusal.at("error"), "rpc_error");
  EXPECT_EQ(refusal.at("message").at("code"), -32603);
  EXPECT_TRUE(refusal.at("message").at("message").get<std::string>().starts_with("Failed to submit: ")) << refused.body;
  EXPECT_TRUE(refused.body.starts_with(R"({"error":"rpc_error","message":{"code":-32603,"message":)")) << refused.body;

  // A body the service cannot read never reaches the node, and still counts.
  EXPECT_EQ(submit(R"({"from":"a","to":null,"amount":5})").status, 422);

  EXPECT_EQ(stored_usage(), std::to_string(keyed_requests_));
  EXPECT_TRUE(rpc_error_lines().empty());
}

TEST_F(ApiBeforeNode, AStoppedNode) {
  StartedNode node;
  ASSERT_NO_FATAL_FAILURE(start_api(node.port()));
  node.process().stop(SIGKILL);

  const HttpAnswer status = open("/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(std::regex_match(
      status.body, std::regex(R"(\{"status":"healthy","uptime_seconds":\d+,"velmora_node":null,"version":"0.1.0"\})")))
      << status.body;

  const HttpAnswer count = keyed("GET", "/blocks/count");
  EXPECT_EQ(count.status, 502);
  EXPECT_TRUE(count.body.starts_with(R"({"error":"rpc_error","message":"Failed to reach Velmora node: )"))
      << count.body;
  const HttpAnswer account = keyed("GET", "/accounts/x");
  EXPECT_EQ(account.status, 502);
  EXPECT_TRUE(account.body.starts_with(R"({"error":"rpc_error","message":"Failed to reach Velmora node: )"))
      << account.body;
  EXPECT_EQ(parse(keyed("GET", "/validators")).at("node_status"), nullptr);
  EXPECT_EQ(parse(keyed("GET", "/network/peers")).at("connected_peers"), "unknown");
  EXPECT_EQ(open("/docs").status, 200);

  // One line each for the calls without parameters (status, count, validators,
  // peers), none for the account. Lines are written before their answers, but
  // reach the test through a pipe: wait for the four.
  ASSERT_TRUE(vl::http::test::wait_until([&] { return rpc_error_lines().size() >= 4; })) << api_->out();
  const auto lines = rpc_error_lines();
  ASSERT_EQ(lines.size(), 4u) << api_->out();
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("ERROR vl_api::handlers: RPC call failed: ")) << line;
  }
  const std::string description = lines[1].substr(std::string_view("ERROR vl_api::handlers: RPC call failed: ").size());
  EXPECT_NE(count.body.find(description), std::string::npos) << count.body;

  EXPECT_EQ(stored_usage(), std::to_string(keyed_requests_));
}

// The shared fake node answering from a table by method; it keeps each request body.
FakeNode recording_node() {
  return FakeNode([](const FakeNode::Call& call) {
    std::string result = R"("0000")";
    if (call.body.find("vl_getAccount") != std::string::npos) {
      result = R"({"nonce":1,"balance":340282366920938463463374607431768211455,"address":"rich"})";
    }
    return FakeNode::Reply::json(200, R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":1})");
  });
}

std::string hex_of(std::string_view text) {
  std::string hex;
  for (const unsigned char c : text) hex += fmt::format("{:02x}", c);
  return hex;
}

TEST_F(ApiBeforeNode, SendsTheExactCallsToTheNode) {
  FakeNode node = recording_node();
  ASSERT_NO_FATAL_FAILURE(start_api(node.port()));

  const std::string plain =
      R"({"amount":5,"fee_limit":21000,"hash":"","nonce":0,"payload":[],"recipient":"b","sender":"a","signature":null,"tx_type":"Transfer"})";
  const std::string with_data =
      R"({"amount":18446744073709551615,"fee_limit":21000,"hash":"","nonce":0,"payload":[1,2,255],"recipient":"b\"é","sender":"a","signature":null,"tx_type":"Transfer"})";
  struct Case {
    std::string method;
    std::string path;
    std::string body;  // of the request to vl-api
    std::string sent;  // to the node
    std::string answer;
  };
  const Case cases[] = {
      {"POST", "/transactions", R"({"from":"a","to":"b","amount":5})",
       R"({"id":1,"jsonrpc":"2.0","method":"vl_submitTransaction","params":[")" + hex_of(plain) + R"("]})",
       R"({"status":"accepted","tx_hash":"0000"})"},
      {"POST", "/transactions", R"({"data":[1,2,255],"to":"b\"\u00e9","from":"a","amount":18446744073709551615})",
       R"({"id":1,"jsonrpc":"2.0","method":"vl_submitTransaction","params":[")" + hex_of(with_data) + R"("]})",
       R"({"status":"accepted","tx_hash":"0000"})"},
      {"GET", "/blocks/007", "", R"({"id":1,"jsonrpc":"2.0","method":"vl_getBlock","params":[7]})", R"("0000")"},
      {"GET", "/blocks/count", "", R"({"id":1,"jsonrpc":"2.0","method":"get_block_count"})",
       R"({"block_count":"0000"})"},
      {"GET", "/accounts/rich", "", R"({"id":1,"jsonrpc":"2.0","method":"vl_getAccount","params":["rich"]})",
       R"({"address":"rich","balance":340282366920938463463374607431768211455,"nonce":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    const HttpAnswer answer =
        c.body.empty() ? keyed(c.method, c.path)
                       : keyed(c.method, c.path, {"-H", "Content-Type: application/json", "--data-binary", c.body});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.answer);
    const auto bodies = node.bodies();
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back(), c.sent);
  }
  EXPECT_EQ(node.bodies().size(), std::size(cases));
  EXPECT_EQ(stored_usage(), std::to_string(keyed_requests_));
}

// A keyed read may reach the node while its key check's commit runs, but the
// check decides the answer: a key refused leads to no node call, and a commit
// that fails answers 500 whatever the node said.
TEST_F(ApiBeforeNode, TheKeyCheckDecidesTheAnswerOfAKeyedRead) {
  FakeNode node = recording_node();
  ASSERT_NO_FATAL_FAILURE(start_api(node.port()));
  const std::string spent = issue_key(*api_, kMaster, "spent", "free");
  const std::string doomed = issue_key(*api_, kMaster, "doomed", "enterprise");
  run_sql(dir_,
          "INSERT INTO daily_usage (api_key_id, date, request_count) SELECT id, date('now'), 100 FROM api_keys "
          "WHERE name = 'spent'");
  // The commit of any group holding doomed's check fails on a deferred foreign key.
  run_sql(dir_,
          "CREATE TABLE dangling (key_id INTEGER REFERENCES api_keys(id) DEFERRABLE INITIALLY DEFERRED);"
          "CREATE TRIGGER fault AFTER UPDATE ON api_keys WHEN NEW.name = 'doomed' BEGIN INSERT INTO dangling "
          "VALUES (999); END");
  struct Case {
    const char* name;
    std::string key;
    int status;
    std::string body;
    std::size_t node_calls;  // made for this request; not checked for the failed commit
  } const cases[] = {
      {"a key that passes", key_, 200, R"({"block_count":"0000"})", 1},
      {"an unknown key", "vl_live_unknown", 401,
       R"({"error":"invalid_api_key","message":"API key not found or deactivated"})", 0},
      {"a key past its daily limit", spent, 429,
       R"({"error":"rate_limit_exceeded","limit":100,"message":"Daily limit of 100 requests exceeded","used":101})", 0},
      {"a key whose check cannot commit", doomed, 500, R"({"error":"internal_error","message":"Database error"})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = node.bodies().size();
    const HttpAnswer answer = http_request(api_->base_url() + "/blocks/count", "GET", {"-H", "x-api-key: " + c.key});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    if (c.status != 500) {
      EXPECT_EQ(node.bodies().size() - before, c.node_calls);
    }
  }
  // The process's output is read on a thread of its own: the line may come
  // after the answer.
  EXPECT_TRUE(vl::http::test::wait_until([&] { return !rpc_error_lines().empty(); })) << api_->out();
  EXPECT_EQ(rpc_error_lines(), std::vector<std::string>{"ERROR vl_api::auth: DB error validating API key: error "
                                                        "returned from database: (code: 787) FOREIGN KEY constraint "
                                                        "failed"});
}

// The node call of a request whose client left is dropped at once, long
// before its own deadline, and the node sees its connection close.
TEST_F(ApiBeforeNode, ACallWhoseClientLeftIsAbandoned) {
  FakeNode node;
  ASSERT_NO_FATAL_FAILURE(start_api(node.port()));
  auto client = std::make_unique<vl::http::test::HttpConnection>(api_->port());
  client->write(vl::http::test::format_request("GET", "/blocks/count", "", {{"x-api-key", key_}}));
  ASSERT_TRUE(vl::http::test::wait_until([&] { return node.held() == 1; }));
  EXPECT_FALSE(node.client_left(0));

  // A reset, not a half-close: a client that only ends its sending side may
  // still read its answer.
  client->send_reset();
  EXPECT_TRUE(vl::http::test::wait_until([&] { return node.client_left(0); }, std::chrono::seconds(10)));
  // The service goes on serving.
  EXPECT_EQ(open("/docs").status, 200);
}

// A client that sends its requests and then ends its sending side (one write
// with the FIN behind it) gets every answer, in order, then the close: on the
// routes whose node calls are shared, keyed or not, and on the others.
TEST_F(ApiBeforeNode, AHalfClosedConnectionIsAnsweredOnEveryRoute) {
  FakeNode node = recording_node();
  ASSERT_NO_FATAL_FAILURE(start_api(node.port()));
  struct Case {
    std::vector<std::string> paths;
    bool keyed;
  };
  const Case cases[] = {
      {{"/status"}, false},
      {{"/status", "/docs"}, false},
      {{"/blocks/count", "/blocks/genesis"}, true},
      {{"/validators", "/network/peers"}, true},
      {{"/sustainability", "/audit"}, true},
      {{"/blocks/7", "/accounts/rich"}, true},
      {{"/docs", "/no-such-route"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.paths, " ")));
    std::vector<vl::http::Header> headers;
    if (c.keyed) headers.push_back({"x-api-key", key_});
    std::string requests;
    for (const std::string& path : c.paths) requests += vl::http::test::format_request("GET", path, "", headers);
    vl::http::test::HttpConnection client(api_->port());
    client.write(requests);
    client.close_sending();
    for (const std::string& path : c.paths) {
      const auto answer = client.read_response();
      EXPECT_NE(answer.status, 0) << path;
      EXPECT_EQ(answer.status, path == "/no-such-route" ? 404 : 200) << path << ": " << answer.body;
    }
    EXPECT_TRUE(client.closed_by_server());
  }
}

}  // namespace
}  // namespace vl::test

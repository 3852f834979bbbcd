/*
 * Starts the API binary in a temporary folder with a controlled environment and waits for its
 * ready line. If binding fails, it starts again on a fresh port. log_lines strips the timestamp
 * from each output line. http_request runs curl and splits the raw answer into status, headers and
 * body.
 */
#include "tests/functional/api/api_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <regex>
#include <sstream>

#include "tests/support/process.h"

namespace vl::test {

ApiProcess::ApiProcess(const TempDir& dir, Env env, bool wait_ready) {
  // try_emplace keeps any value the caller set and only fills in the defaults.
  env.try_emplace("NO_COLOR", "1");
  // Its node calls go over loopback, which libcurl would send through a proxy from the environment.
  env.try_emplace("NO_PROXY", "*");
  env.try_emplace("no_proxy", "*");
  for (const char* name : {"VL_LOG", "VL_HOST", "VL_DB_PATH", "VL_MASTER_KEY", "VL_RPC_HOST", "VL_RPC_PORT"}) {
    env.try_emplace(name, std::nullopt);
  }
  // A port the caller fixed is tried once; only a port chosen here is retried.
  const bool choose_port = !env.contains("VL_PORT");
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (choose_port) env["VL_PORT"] = std::to_string(free_port());
    process_ = std::make_unique<RunningProcess>(VL_API_BINARY, std::vector<std::string>{},
                                                ProcessOptions{.working_dir = dir.str(), .env = env});
    if (!wait_ready) {
      process_->wait_for_exit();
      // Runs expected to exit return here, so port_ is never set for them.
      return;
    }
    // Generous: under the sanitizers on a busy machine a start takes tens of
    // seconds, and one that fails ends the wait at once.
    ready_ = process_->wait_for_output("📖 Docs at ", std::chrono::seconds(60));
    // A chosen free port can be taken before the child binds it, so only that bind failure leads
    // to another try. Any other failure stops at once with ready_ false.
    if (ready_ || !choose_port || process_->err().find("Failed to bind address") == std::string::npos) break;
  }
  // If the caller gave VL_PORT no value, port_ keeps its default.
  if (const auto& port = env["VL_PORT"]) port_ = static_cast<unsigned short>(std::stoul(*port));
}

std::string ApiProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ApiProcess::log_lines() const {
  // The match keeps the level and the message joined by one space. Lines that do not match get a
  // "(no layout) " prefix so tests still see them.
  static const std::regex layout(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z +(\w+) (.*)$)");
  std::vector<std::string> lines;
  std::istringstream in(out());
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    lines.push_back(std::regex_match(line, m, layout) ? m[1].str() + " " + m[2].str() : "(no layout) " + line);
  }
  return lines;
}

HttpAnswer http_request(const std::string& url, const std::string& method, std::vector<std::string> extra) {
  std::vector<std::string> args = {"-s", "-S", "-i", "--noproxy", "*", "--max-time", "20"};
  // HEAD needs -I, because -X HEAD would make curl wait for a body.
  if (method == "HEAD") {
    args.push_back("-I");
  } else {
    args.insert(args.end(), {"-X", method});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  const ProcessResult run = run_process("/usr/bin/curl", args);
  // EXPECT rather than ASSERT, so the output of a failed run is still parsed.
  EXPECT_EQ(run.exit_status, 0) << method << " " << url << ": " << run.err;

  HttpAnswer answer;
  std::string_view text = run.out;
  // Interim answers (100 Continue) come first, each with a head of its own.
  while (text.starts_with("HTTP/1.1 1")) {
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 4);
  }
  // With no blank line, head_end is npos: the whole text is read as the head and the body stays
  // empty.
  const std::size_t head_end = text.find("\r\n\r\n");
  std::istringstream head(std::string(text.substr(0, head_end)));
  std::string line;
  if (std::getline(head, line)) {
    std::istringstream status_line(line);
    status_line >> answer.version >> answer.status;
  }
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are lowercased so lookups ignore case; a repeated header keeps its last value.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    answer.headers[name] = value;
  }
  if (head_end != std::string::npos) answer.body = text.substr(head_end + 4);
  return answer;
}

}  // namespace vl::test

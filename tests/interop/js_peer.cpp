/*
 * Runs the js-libp2p test peer as a `node peer.mjs` child in the interop directory, with one pipe
 * feeding its stdin and another reading its stdout. `send` writes one JSON command per line, and
 * `read_more` turns stdout into parsed JSON events kept in `events_`. `wait_for` scans that list
 * and only reads more when nothing matches. The destructor closes stdin, waits for the child to
 * exit, and kills it if it takes too long.
 */
#include "js_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace velmora::p2p::test {
namespace {

// The script and its node_modules live here; the child is started with this as its working
// directory.
const std::filesystem::path kDir = std::filesystem::path(VL_TEST_SOURCE_DIR) / "interop";
// The peer ends itself after this long even if we never ask it to.
constexpr const char* kPeerDeadline = "PEER_DEADLINE_MS=90000";

// Walks the colon-separated PATH entries, skipping empty ones, and is true for the first directory
// holding an executable `program`; for "/a::/b" it checks /a/node, then /b/node.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty() && access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

// Checks two things, in order: node on PATH, then libp2p installed under the interop node_modules.
std::optional<std::string> js_peer_unavailable() {
  if (!on_path("node")) return "node is not installed";
  if (!std::filesystem::exists(kDir / "node_modules" / "libp2p")) {
    return "the js packages are not installed (run tests/interop/setup.sh)";
  }
  return std::nullopt;
}

bool ci_requires_js_peer() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

// Any pipe failure returns with pid_ still -1, so running() is false. O_CLOEXEC keeps the pipe
// ends from leaking into the child; dup2 in the file actions gives the child plain stdin and
// stdout. The parent closes the child's ends after the spawn, so closing stdin_fd_ later really
// ends the child's input, and stdout_fd_ sees EOF once the child exits.
JsPeer::JsPeer(const std::vector<std::string>& environment) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, kDir.c_str());
  std::vector<std::string> env_strings;
  // Drops any inherited PEER_DEADLINE_MS, so the child always gets kPeerDeadline; the caller's
  // entries come after it.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("PEER_DEADLINE_MS=")) continue;
    env_strings.emplace_back(*e);
  }
  env_strings.emplace_back(kPeerDeadline);
  env_strings.insert(env_strings.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawnp takes non-const char* arguments, hence the writable arrays.
  char node[] = "node";
  char script[] = "peer.mjs";
  char* argv[] = {node, script, nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "node", &actions, nullptr, argv, envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
}

// Closing stdin asks the peer to stop. The exit is polled every 20 ms for up to 5 s, then SIGKILL
// and a blocking waitpid reap the child.
JsPeer::~JsPeer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the peer stops when its input ends
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

// Sends one JSON line, looping over partial writes; a failed or zero write drops the rest
// silently.
void JsPeer::send(const nlohmann::json& command) {
  const std::string line = command.dump() + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(stdin_fd_, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Waits until `deadline` for readable output, then reads at most 4096 bytes. Complete lines become
// events; lines that are not JSON are dropped, and an unfinished tail stays in partial_ for the
// next read. It returns false on timeout, EOF or error, which ends wait_for.
bool JsPeer::read_more(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{stdout_fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
  if (n <= 0) return false;
  partial_.append(buffer, static_cast<std::size_t>(n));
  std::size_t newline;
  while ((newline = partial_.find('\n')) != std::string::npos) {
    const std::string line = partial_.substr(0, newline);
    partial_.erase(0, newline + 1);
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) events_.push_back(std::move(parsed));
  }
  return true;
}

// `checked` starts at 0, so events seen earlier are checked again and matches are never consumed.
// Two waits for the same name return the same first event.
std::optional<nlohmann::json> JsPeer::wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t checked = 0;
  for (;;) {
    for (; checked < events_.size(); ++checked) {
      if (match(events_[checked])) return events_[checked];
    }
    if (!read_more(deadline)) return std::nullopt;
  }
}

// An event without an "event" field compares as "".
std::optional<nlohmann::json> JsPeer::wait_for_event(const std::string& name, std::chrono::milliseconds timeout) {
  return wait_for([&](const nlohmann::json& e) { return e.value("event", "") == name; }, timeout);
}

}  // namespace velmora::p2p::test

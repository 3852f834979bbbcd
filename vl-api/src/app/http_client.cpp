/*
 * Runs HTTP POST calls on one libcurl multi handle driven by a background thread. post builds a
 * Transfer, puts it in the shared Inbox under its mutex and wakes the loop. Each round, the loop
 * takes the new and abandoned calls out of the inbox, starts or drops them and lets libcurl work.
 * It then completes finished transfers by calling their done callback once, with an answer or a
 * failure. The inbox is shared so a caller's on_gone watcher can still reach it, or find it gone,
 * after the client is destroyed; everything else belongs to the loop thread.
 */
#include "app/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace vl_api {

namespace {

// Owns one call's easy handle and header list. It is never copied, because libcurl keeps its
// address as write target and private data.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string body;
  std::string answer;
  std::size_t max_answer_bytes = 0;
  bool over_budget = false;
  HttpDone done;
  char error[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Runs after the handle has left the multi handle, since complete, abandon and the client's
  // destructor all remove it first.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

std::size_t collect_answer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Counts what is held plus the new chunk: with a limit of 1000 and 900 bytes held, a 200-byte
  // chunk is refused whole rather than cut.
  if (transfer->answer.size() + n > transfer->max_answer_bytes) {
    transfer->over_budget = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  transfer->answer.append(data, n);
  return n;
}

std::string describe(const Transfer& transfer, CURLcode code) {
  // libcurl's own detail names the address and the system's reason; its code text is the fallback.
  if (transfer.error[0] != '\0') return transfer.error;
  return curl_easy_strerror(code);
}

// What other threads hand the loop: new calls, and calls whose caller went
// away. Watchers of those callers may outlive the client, so it is shared.
struct Inbox {
  std::mutex mutex;
  CURLM* multi = nullptr;  // to wake the loop; null once the client is going
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<std::uint64_t> abandoned;

  // Under `mutex`.
  void wake() const {
    // Called only under the mutex, so the destructor cannot null the handle and clean it up
    // between this check and the wake.
    if (multi) curl_multi_wakeup(multi);
  }
};

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  CURLM* multi = nullptr;
  std::thread loop;
  std::atomic<bool> stopping{false};
  // Starts at 0 and is incremented before use, so ids begin at 1.
  std::atomic<std::uint64_t> last_id{0};
  const std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

  // Owned by the loop thread alone.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;

  ~Impl() {
    // Set before the wake, so the loop sees it on returning from its poll and leaves.
    stopping = true;
    {
      const std::lock_guard lock(inbox->mutex);
      inbox->wake();
      // Later wakes from post or from on_gone watchers become no-ops, because the multi handle is
      // cleaned up below.
      inbox->multi = nullptr;
    }
    if (loop.joinable()) loop.join();
    // Running calls are removed and dropped without their callbacks ever running.
    for (auto& [easy, transfer] : running) curl_multi_remove_handle(multi, easy);
    running.clear();
    std::vector<std::unique_ptr<Transfer>> unstarted;
    {
      const std::lock_guard lock(inbox->mutex);
      // Calls posted but never started are dropped the same way, outside the lock.
      unstarted.swap(inbox->incoming);
    }
    unstarted.clear();
    if (multi) curl_multi_cleanup(multi);
  }

  void start(std::unique_ptr<Transfer> transfer) {
    CURL* easy = curl_easy_init();
    if (!easy) {
      // A failed start completes the call at once, so its callback still runs exactly once.
      finish(*transfer, HttpOutcome(vl::Err(HttpFailure{HttpFailure::Stage::Send, "libcurl could not create a handle"})));
      return;
    }
    transfer->easy = easy;
    transfer->max_answer_bytes = options.max_answer_bytes;
    curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
    // Only plain HTTP(S): a configured address can never make the call read a file or speak another protocol.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl reads the body from the Transfer's own string, which lives in running until the call
    // ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect_answer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    // Keeps libcurl from using signals, as multi-threaded use of libcurl requires.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
    if (const CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK) {
      finish(*transfer, HttpOutcome(vl::Err(HttpFailure{HttpFailure::Stage::Send, curl_multi_strerror(rc)})));
      return;
    }
    // From here the Transfer is owned by running, keyed by its easy handle.
    running.emplace(easy, std::move(transfer));
  }

  void complete(CURL* easy, CURLcode code) {
    // Extracting first keeps the Transfer alive until the function returns, after its handle has
    // left the multi handle.
    auto node = running.extract(easy);
    curl_multi_remove_handle(multi, easy);
    if (node.empty()) return;
    Transfer& transfer = *node.mapped();
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      // Any status, 4xx and 5xx included, is an answer; only transport trouble becomes a failure.
      finish(transfer, HttpAnswer{status, std::move(transfer.answer)});
      return;
    }
    if (transfer.over_budget) {
      finish(transfer, vl::Err(HttpFailure{HttpFailure::Stage::Read,
                                           fmt::format("answer longer than {} bytes", transfer.max_answer_bytes)}));
      return;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // A status above 0 means a response head arrived before the error, so the call failed while
    // reading. With none, it failed while connecting or sending.
    const auto stage = status > 0 ? HttpFailure::Stage::Read : HttpFailure::Stage::Send;
    finish(transfer, vl::Err(HttpFailure{stage, describe(transfer, code)}));
  }

  // Its connection closes, and its callback is dropped unrun.
  void abandon(std::uint64_t id) {
    // Linear search by id. An id already completed finds nothing and is ignored.
    for (auto it = running.begin(); it != running.end(); ++it) {
      if (it->second->id != id) continue;
      curl_multi_remove_handle(multi, it->first);
      running.erase(it);
      return;
    }
  }

  static void finish(Transfer& transfer, HttpOutcome outcome) {
    // Moved out first so the callback can run only once, and its captures are released when done
    // leaves scope.
    HttpDone done = std::move(transfer.done);
    try {
      done(std::move(outcome));
    } catch (...) {
      // A callback's failure must not stop the loop that serves every other call.
    }
  }

  void run() {
    while (!stopping) {
      std::vector<std::unique_ptr<Transfer>> batch;
      std::vector<std::uint64_t> gone;
      {
        const std::lock_guard lock(inbox->mutex);
        // Swapped out under the lock, so starting calls, libcurl's work and the callbacks all run
        // without holding it.
        batch.swap(inbox->incoming);
        gone.swap(inbox->abandoned);
      }
      // New calls start before abandoned ones are dropped, so a call given up in the same round it
      // arrived is still found.
      for (auto& transfer : batch) start(std::move(transfer));
      for (const std::uint64_t id : gone) abandon(id);

      int active = 0;
      curl_multi_perform(multi, &active);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) complete(message->easy_handle, message->data.result);
      }
      // Waits up to 1000 ms for socket activity or a wake from post or the destructor.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

vl::Result<void, std::string> HttpClient::init_library() {
  // A function-local static runs curl_global_init once, even under concurrent calls. A failure is
  // remembered and returned by every later call.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return vl::Err(fmt::format("libcurl could not start: {}", curl_easy_strerror(global)));
  return {};
}

vl::Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
  if (auto library = init_library(); !library) return vl::Err(std::move(library).error());
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->multi = curl_multi_init();
  if (!impl->multi) return vl::Err(std::string("libcurl could not create a multi handle"));
  impl->inbox->multi = impl->multi;
  curl_multi_setopt(impl->multi, CURLMOPT_MAX_HOST_CONNECTIONS, options.max_host_connections);
  // Left at its default, the idle pool shrinks with the calls in flight, so a
  // burst's connections are closed and opened again for the next one.
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, options.max_host_connections);
  // The thread holds a raw pointer to Impl, whose destructor joins it before any member is freed.
  impl->loop = std::thread([raw = impl.get()] { raw->run(); });
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

void HttpClient::post(std::string url, std::string content_type, std::string body, HttpDone done,
                      std::shared_ptr<vl::http::Caller> caller) {
  auto transfer = std::make_unique<Transfer>();
  // Atomic, so concurrent posts get distinct ids.
  const std::uint64_t id = ++impl_->last_id;
  transfer->id = id;
  transfer->url = std::move(url);
  transfer->body = std::move(body);
  transfer->done = std::move(done);
  transfer->headers = curl_slist_append(nullptr, ("Content-Type: " + content_type).c_str());
  // The body goes out with the head: no 100-continue round trip, whatever its size.
  transfer->headers = curl_slist_append(transfer->headers, "Expect:");
  {
    const std::lock_guard lock(impl_->inbox->mutex);
    impl_->inbox->incoming.push_back(std::move(transfer));
    impl_->inbox->wake();
  }
  // Without a caller, the call runs to its end regardless of whoever asked for it.
  if (!caller) return;
  // The watcher holds only a weak pointer, so once the client is gone it does nothing. An id that
  // has already completed is ignored by abandon.
  caller->on_gone([weak = std::weak_ptr<Inbox>(impl_->inbox), id] {
    const auto inbox = weak.lock();
    if (!inbox) return;
    const std::lock_guard lock(inbox->mutex);
    inbox->abandoned.push_back(id);
    inbox->wake();
  });
}

}  // namespace vl_api

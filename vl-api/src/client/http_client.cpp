#include "client/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace vl_api {

namespace {

// An answer buffer grown past this by one large answer is given back rather
// than kept for the handle's next call.
constexpr std::size_t kKeptAnswerCapacity = 64 * 1024;
// Idle easy handles one loop keeps for reuse; more are freed.
constexpr std::size_t kKeptIdleHandles = 256;

struct CurlCall {
  std::uint64_t id = 0;
  std::string url;
  std::string content_type;
  std::string body;
  HttpDone done;
  std::optional<std::chrono::milliseconds> timeout;
};

// One easy handle with what its transfer needs, reused call after call: a
// handle keeps its options, buffers and connection between calls, which
// saves the allocations a fresh handle makes.
struct Transfer {
  std::uint64_t id = 0;  // the call it carries now
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;           // as last set on the handle
  std::string content_type;  // as in `headers`
  std::string body;
  std::string answer;
  std::size_t max_answer_bytes = 0;
  bool over_budget = false;
  bool in_flight = false;
  HttpDone done;
  char error[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

std::size_t collect_answer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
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

void finish(HttpDone& done, HttpOutcome outcome) {
  HttpDone call = std::move(done);
  done = nullptr;
  try {
    call(std::move(outcome));
  } catch (...) {
    // A callback's failure must not stop the loop that serves every other call.
  }
}

// What other threads hand a loop: new calls, and calls whose caller went
// away. Watchers of those callers may outlive the client, so it is shared.
struct Inbox {
  std::mutex mutex;
  CURLM* multi = nullptr;  // to wake the loop; null once the client is going
  std::vector<CurlCall> incoming;
  std::vector<std::uint64_t> abandoned;

  // Under `mutex`. A loop that has not taken its inbox yet takes this with it.
  void push(CurlCall call) { add(incoming, std::move(call)); }
  void abandon(std::uint64_t id) { add(abandoned, id); }

 private:
  template <typename List, typename Item>
  void add(List& list, Item item) {
    const bool wake = incoming.empty() && abandoned.empty();
    list.push_back(std::move(item));
    if (wake && multi) curl_multi_wakeup(multi);
  }
};

// One multi handle driven by a thread of its own, with its own connections.
class Loop {
 public:
  Loop(const HttpClientOptions& options, long max_connections) : options_(options) {
    multi_ = curl_multi_init();
    if (!multi_) return;
    inbox_->multi = multi_;
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, max_connections);
    // Left at its default, the idle pool shrinks with the calls in flight, so a
    // burst's connections are closed and opened again for the next one.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_connections);
    thread_ = std::thread([this] { run(); });
  }
  ~Loop() {
    stopping_ = true;
    {
      const std::lock_guard lock(inbox_->mutex);
      if (inbox_->multi) curl_multi_wakeup(inbox_->multi);
      inbox_->multi = nullptr;
    }
    if (thread_.joinable()) thread_.join();
    for (auto& transfer : transfers_) {
      if (transfer->in_flight) curl_multi_remove_handle(multi_, transfer->easy);
    }
    transfers_.clear();
    std::vector<CurlCall> unstarted;
    {
      const std::lock_guard lock(inbox_->mutex);
      unstarted.swap(inbox_->incoming);
    }
    unstarted.clear();
    if (multi_) curl_multi_cleanup(multi_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool ok() const { return multi_ != nullptr; }
  bool runs_here() const { return thread_.get_id() == std::this_thread::get_id(); }

  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }

 private:
  Transfer* idle_transfer() {
    if (!idle_.empty()) {
      Transfer* transfer = idle_.back();
      idle_.pop_back();
      return transfer;
    }
    auto transfer = std::make_unique<Transfer>();
    CURL* easy = curl_easy_init();
    if (!easy) return nullptr;
    transfer->easy = easy;
    transfer->max_answer_bytes = options_.max_answer_bytes;
    // Only plain HTTP(S): a configured address can never make the call read a file or speak another protocol.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect_answer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
    transfers_.push_back(std::move(transfer));
    return transfers_.back().get();
  }

  void release(Transfer* transfer) {
    transfer->in_flight = false;
    transfer->body.clear();
    if (transfer->answer.capacity() > kKeptAnswerCapacity) std::string().swap(transfer->answer);
    if (idle_.size() < kKeptIdleHandles) {
      idle_.push_back(transfer);
      return;
    }
    std::erase_if(transfers_, [transfer](const std::unique_ptr<Transfer>& t) { return t.get() == transfer; });
  }

  void start(CurlCall& call) {
    Transfer* transfer = idle_transfer();
    if (!transfer) {
      finish(call.done, vl::Err(HttpFailure{HttpFailure::Stage::Send, "libcurl could not create a handle"}));
      return;
    }
    CURL* easy = transfer->easy;
    if (transfer->url != call.url) {
      transfer->url = std::move(call.url);
      curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
    }
    if (!transfer->headers || transfer->content_type != call.content_type) {
      if (transfer->headers) curl_slist_free_all(transfer->headers);
      transfer->content_type = std::move(call.content_type);
      transfer->headers = curl_slist_append(nullptr, ("Content-Type: " + transfer->content_type).c_str());
      // The body goes out with the head: no 100-continue round trip, whatever its size.
      transfer->headers = curl_slist_append(transfer->headers, "Expect:");
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
    }
    transfer->id = call.id;
    transfer->body = std::move(call.body);
    transfer->done = std::move(call.done);
    transfer->answer.clear();
    transfer->over_budget = false;
    transfer->error[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
    // Set on every call: the handle keeps the previous call's.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(call.timeout.value_or(options_.request_timeout).count()));
    if (const CURLMcode rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
      finish(transfer->done, vl::Err(HttpFailure{HttpFailure::Stage::Send, curl_multi_strerror(rc)}));
      release(transfer);
      return;
    }
    transfer->in_flight = true;
  }

  void complete(CURL* easy, CURLcode code) {
    void* data = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
    auto* transfer = static_cast<Transfer*>(data);
    curl_multi_remove_handle(multi_, easy);
    if (!transfer) return;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    HttpOutcome outcome = [&]() -> HttpOutcome {
      if (code == CURLE_OK) return HttpAnswer{status, std::move(transfer->answer)};
      if (transfer->over_budget) {
        return vl::Err(HttpFailure{HttpFailure::Stage::Read,
                                   fmt::format("answer longer than {} bytes", transfer->max_answer_bytes)});
      }
      const auto stage = status > 0 ? HttpFailure::Stage::Read : HttpFailure::Stage::Send;
      return vl::Err(HttpFailure{stage, describe(*transfer, code)});
    }();
    // The handle is free again before the callback runs: a call it makes may take it.
    HttpDone done = std::move(transfer->done);
    release(transfer);
    finish(done, std::move(outcome));
  }

  // Its connection closes, and its callback is dropped unrun.
  void abandon(std::uint64_t id) {
    for (auto& transfer : transfers_) {
      if (!transfer->in_flight || transfer->id != id) continue;
      curl_multi_remove_handle(multi_, transfer->easy);
      transfer->done = nullptr;
      release(transfer.get());
      return;
    }
  }

  void run() {
    std::vector<CurlCall> batch;
    std::vector<std::uint64_t> gone;
    while (!stopping_) {
      {
        const std::lock_guard lock(inbox_->mutex);
        batch.swap(inbox_->incoming);
        gone.swap(inbox_->abandoned);
      }
      for (CurlCall& call : batch) start(call);
      batch.clear();
      for (const std::uint64_t id : gone) abandon(id);
      gone.clear();

      int active = 0;
      curl_multi_perform(multi_, &active);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE) complete(message->easy_handle, message->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  const HttpClientOptions& options_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  const std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();

  // Owned by the loop thread alone.
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::vector<Transfer*> idle_;
};

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<std::uint64_t> last_id{0};
};

vl::Result<void, std::string> HttpClient::init_library() {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return vl::Err(fmt::format("libcurl could not start: {}", curl_easy_strerror(global)));
  return {};
}

vl::Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
  if (auto library = init_library(); !library) return vl::Err(std::move(library).error());
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // The host's connections are shared out, so that all loops together stay within the cap.
  const long cap = std::max<long>(1, options.max_host_connections);
  const long loops = std::clamp<long>(static_cast<long>(options.loops), 1, cap);
  const long per_loop = cap / loops;
  for (long i = 0; i < loops; ++i) {
    impl->loops.push_back(std::make_unique<Loop>(impl->options, per_loop));
    if (!impl->loops.back()->ok()) return vl::Err(std::string("libcurl could not create a multi handle"));
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() {
  // The last holder may let go inside a call's completion, on one of the
  // client's own threads, which cannot join itself: another thread ends them.
  const bool on_own_thread = std::any_of(impl_->loops.begin(), impl_->loops.end(),
                                         [](const std::unique_ptr<Loop>& loop) { return loop->runs_here(); });
  if (on_own_thread) std::thread([impl = std::move(impl_)] {}).detach();
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

void HttpClient::post(std::string url, std::string content_type, std::string body, HttpDone done,
                      std::shared_ptr<vl::http::Caller> caller, std::optional<std::chrono::milliseconds> timeout) {
  const std::uint64_t id = ++impl_->last_id;
  // In turn over the loops.
  const std::shared_ptr<Inbox>& inbox = impl_->loops[id % impl_->loops.size()]->inbox();
  {
    const std::lock_guard lock(inbox->mutex);
    inbox->push(CurlCall{id, std::move(url), std::move(content_type), std::move(body), std::move(done), timeout});
  }
  if (!caller) return;
  caller->add_on_gone([weak = std::weak_ptr<Inbox>(inbox), id] {
    const auto inbox = weak.lock();
    if (!inbox) return;
    const std::lock_guard lock(inbox->mutex);
    inbox->abandon(id);
  });
}

}  // namespace vl_api

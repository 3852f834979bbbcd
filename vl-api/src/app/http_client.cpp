#include "app/http_client.h"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include <fmt/format.h>

namespace vl_api {

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as libcurl asks of a shared handle.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Impl() {
    if (share) curl_share_cleanup(share);
  }
};

namespace {

void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  (*locks)[static_cast<std::size_t>(data)].lock();
}

void unlock_data(CURL*, curl_lock_data data, void* user) {
  auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  (*locks)[static_cast<std::size_t>(data)].unlock();
}

}  // namespace

vl::Result<void, std::string> HttpClient::init_library() {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return vl::Err(fmt::format("libcurl could not start: {}", curl_easy_strerror(global)));
  return {};
}

vl::Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create() {
  if (auto library = init_library(); !library) return vl::Err(std::move(library).error());
  auto impl = std::make_unique<Impl>();
  impl->share = curl_share_init();
  if (!impl->share) return vl::Err(std::string("libcurl could not create a shared handle"));
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, lock_data);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, unlock_data);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, &impl->locks);
  for (const curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (const CURLSHcode rc = curl_share_setopt(impl->share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK) {
      return vl::Err(fmt::format("libcurl could not share connections: {}", curl_share_strerror(rc)));
    }
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

void* HttpClient::share_handle() const { return impl_->share; }

}  // namespace vl_api

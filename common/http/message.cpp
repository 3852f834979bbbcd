/*
 * find_header scans in order and returns the value of the first header whose name matches without
 * regard to case, or null. make_response builds an answer with one Content-Type header.
 */
#include "common/http/message.h"

#include "common/text.h"

namespace vl::http {

const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (vl::equals_ignoring_case(h.name, name)) return &h.value;
  }
  return nullptr;
}

Response make_response(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}

// For example, 101 and 204 give true; 200 and 205 give false.
bool has_no_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace vl::http

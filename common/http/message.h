// Requests and answers as the HTTP server hands them to its users: plain
// values with no transport types in them, the same for HTTP/1.1 and HTTP/2.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::http {

struct Header {
  std::string name;
  std::string value;
};

// Finds the first header named `name`, compared without regard to letter case.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name);

enum class Version { http1_0, http1_1, http2 };

struct Request {
  std::string method;  // as sent, such as "POST"
  std::string target;  // the path with its query, such as "/blocks/7?x=1"
  // In the order received. HTTP/2 names arrive in lower case; over HTTP/2 the
  // ":authority" pseudo-header is also given as "host" when no host header came.
  std::vector<Header> headers;
  std::string body;
  Version version = Version::http1_1;
  // The body was longer than its limit and is not here (Options::deliver_over_limit).
  bool body_over_limit = false;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// The server writes Content-Length and, over HTTP/1.1, Connection itself:
// headers of those names (and Transfer-Encoding) given here are dropped.
struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Close the connection once this answer is written (HTTP/1.x only).
  bool close = false;
  // Write nothing and end the connection (over HTTP/2, reset the stream): a
  // request whose handler failed is left without an answer.
  bool abandon = false;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// Whether answers with this status carry no body by definition: 1xx, 204 and
// 304.
bool has_no_body(int status);

// An answer with one Content-Type header.
Response make_response(int status, std::string content_type, std::string body);
// The answer that is no answer: see Response::abandon.
inline Response no_answer() {
  Response r;
  r.abandon = true;
  return r;
}

}  // namespace vl::http

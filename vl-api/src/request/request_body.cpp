/*
 * Implements the refusals that read_json_body applies before any handler logic, and turns JSON
 * read failures and undecodable path parameters into plain-text answers. A body is refused first
 * for its Content-Type (415) and only then for its size (413), so a wrong-typed oversized body
 * gets 415. A parse failure whose category is not Data becomes 400, and a Data failure becomes
 * 422.
 */
#include "request/request_body.h"

#include <cctype>

#include "common/text.h"
#include "common/utf8.h"
#include "request/responses.h"

namespace vl_api {
namespace {

// A token is letters, digits and the listed punctuation, and it must not be empty. For example,
// "vnd.api+json" passes, while "json;" or "" fails.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch))) continue;
    if (std::string_view("!#$&-^_.+").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool is_json_content_type(const vl::http::Request& request) {
  const std::string* value = request.header("content-type");
  if (!value) return false;
  for (const char ch : *value) {
    const auto byte = static_cast<unsigned char>(ch);
    // Any control byte other than tab, or any byte above 0x7e, rejects the whole header,
    // parameters included.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  // The type is what comes before the first ';', with blanks trimmed: " application/json ;
  // charset=utf-8" gives "application/json".
  const std::string_view essence = vl::trim_blanks(std::string_view(*value).substr(0, value->find(';')));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !vl::equals_ignoring_case(type, "application")) return false;
  if (vl::equals_ignoring_case(subtype, "json")) return true;
  // The length check keeps substr in range; "vnd.api+json" matches through its last five bytes.
  return subtype.size() >= 5 && vl::equals_ignoring_case(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<vl::http::Response> refuse_unreadable_body(const vl::http::Request& request) {
  if (!is_json_content_type(request)) {
    return plain_text(415, "Expected request with `Content-Type: application/json`");
  }
  if (request.body_over_limit) return plain_text(413, "Failed to buffer the request body: length limit exceeded");
  return std::nullopt;
}

vl::http::Response body_error_response(const vl::JsonError& error) {
  if (error.category != vl::JsonErrorCategory::Data) {
    return plain_text(400, "Failed to parse the request body as JSON: " + error.to_string());
  }
  std::string text = "Failed to deserialize the JSON body into the target type: ";
  // The path prefix appears only when the reader tracked one, as read_json_body asks it to.
  if (!error.path.empty()) text += error.path + ": ";
  text += error.to_string();
  return plain_text(422, std::move(text));
}

vl::Result<std::string, vl::http::Response> decode_path_param(std::string_view name, std::string_view raw) {
  std::string decoded = vl::percent_decode(raw);
  // Validation runs on the decoded bytes, so "%FF" becomes byte 0xFF and is refused.
  if (!vl::utf8_valid(decoded)) {
    return vl::Err(plain_text(400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"));
  }
  return decoded;
}

}  // namespace vl_api

/*
 * Implements the sender checks the webhooks use: a comparison of texts through their SHA-256
 * digests, a shared-secret lookup in a header or the query string, and the check of Stripe's
 * signed header. parse_stripe_header serves two callers. stripe_header_may_be_valid uses it on the
 * request head before the body is read; stripe_signature_valid uses it in the handler once the raw
 * body is in. A head that passes the first can still fail the second on the timestamp's age or the
 * signature. webhook_head_refusal picks the check by route name.
 */
#include "handlers/webhook_auth.h"

#include <charconv>
#include <span>
#include <vector>

#include "common/hex.h"
#include "common/hmac_sha256.h"
#include "common/sha256.h"
#include "common/text.h"
#include "request/responses.h"

namespace vl_api {
namespace {

// A view over the same characters with no copy, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Only plain digits, at most 18 of them, are accepted. That keeps every value below 10^18, well
// within int64, so the conversion cannot overflow. A sign, a blank or an empty text gives nullopt;
// for example "+5" and "5 " are both refused.
std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  // The result of from_chars is not checked, because the digit and length tests above already
  // guarantee it succeeds.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Digests first, so neither the lengths nor the first difference show in the time taken.
  const auto da = vl::sha256(a);
  const auto db = vl::sha256(b);
  // volatile forces every byte's OR to be carried out, rather than letting the loop stop at the
  // first difference.
  volatile std::uint8_t difference = 0;
  // Both digests have the same fixed size, so the loop always runs the same number of steps.
  for (std::size_t i = 0; i < da.size(); ++i) difference = difference | static_cast<std::uint8_t>(da[i] ^ db[i]);
  return difference == 0;
}

// Cuts the target after '?' and before '#', then splits on '&' and compares each decoded name. For
// example, "/h?a=1&secret=x%2By" with name "secret" gives "x+y", and "/h?secret" gives an empty
// string.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // With no further '&', the last pair takes the rest of the query and the loop ends.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (vl::percent_decode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string{} : vl::percent_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

bool shared_secret_matches(const vl::http::Request& request, std::string_view configured) {
  // An empty configured secret refuses every request, whatever the sender presents.
  if (configured.empty()) return false;
  std::optional<std::string> presented;
  // A header that is present, even an empty one, is used alone; the query is then never read.
  if (const std::string* header = request.header("x-webhook-secret")) {
    presented = *header;
  } else {
    presented = query_parameter(request.target, "secret");
  }
  return presented && constant_time_equals(*presented, configured);
}

// The secret's own bytes are the HMAC key, with no decoding.
std::string stripe_signature(std::string_view secret, std::string_view timestamp, std::string_view body) {
  std::string signed_payload;
  signed_payload.reserve(timestamp.size() + 1 + body.size());
  signed_payload.append(timestamp).append(".").append(body);
  return vl::hex_encode(vl::hmac_sha256(bytes_of(secret), bytes_of(signed_payload)));
}

namespace {

// The timestamp is also kept as the text it was sent as, because the signature covers that text
// and not the number. For example, "t=0012" is signed as "0012." followed by the body, not "12.".
struct StripeHeader {
  std::string_view timestamp;
  std::int64_t when = 0;
  std::vector<std::string_view> signatures;
};

// The parts of a "Stripe-Signature" header, when it has the form that a valid
// one has; the signatures themselves are not checked here.
std::optional<StripeHeader> parse_stripe_header(const std::string* header, std::string_view secret) {
  // An empty secret refuses before the header is looked at.
  if (secret.empty() || !header) return std::nullopt;
  std::optional<std::string_view> timestamp;
  std::vector<std::string_view> signatures;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    // Blanks around each item are trimmed, so "t=1, v1=ab" reads the same as "t=1,v1=ab".
    const std::string_view item = vl::trim_blanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    // The first "t" wins and later ones are ignored. Every "v1" is collected, and other keys, such
    // as "v0", are skipped.
    if (key == "t" && !timestamp) timestamp = value;
    if (key == "v1") signatures.push_back(value);
  }
  if (!timestamp || signatures.empty()) return std::nullopt;
  const auto when = parse_timestamp(*timestamp);
  if (!when) return std::nullopt;
  return StripeHeader{*timestamp, *when, std::move(signatures)};
}

}  // namespace

bool stripe_header_may_be_valid(const std::string* header, std::string_view secret) {
  return parse_stripe_header(header, secret).has_value();
}

bool stripe_signature_valid(const std::string* header, std::string_view body, std::string_view secret,
                            std::int64_t now_secs, std::int64_t tolerance_secs) {
  const std::optional<StripeHeader> parsed = parse_stripe_header(header, secret);
  if (!parsed) return false;
  const std::int64_t age = now_secs - parsed->when;
  // The age is checked in both directions. For example, with a tolerance of 300 and now at 1000,
  // t=700 (age 300) passes but t=1301 (age -301) fails.
  if (age > tolerance_secs || -age > tolerance_secs) return false;
  const std::string expected = stripe_signature(secret, parsed->timestamp, body);
  bool matched = false;
  // Every candidate is compared, so the time does not tell which one matched.
  for (const std::string_view candidate : parsed->signatures) {
    // The comparison comes before "|| matched", so it runs even after an earlier candidate has
    // matched.
    matched = constant_time_equals(candidate, expected) || matched;
  }
  return matched;
}

vl::http::Response webhook_secret_refused() {
  return json_error(401, "invalid_webhook_secret", "Missing or invalid webhook secret");
}

vl::http::Response stripe_signature_refused() {
  return json_error(401, "invalid_signature", "Missing or invalid Stripe-Signature header");
}

// Routes other than the three named here get no refusal from the head.
std::optional<vl::http::Response> webhook_head_refusal(std::string_view route, const vl::http::Request& head,
                                                       const WebhooksConfig& settings, std::size_t body_limit) {
  if (route == "gumroad_webhook" && !shared_secret_matches(head, settings.gumroad_secret)) {
    return webhook_secret_refused();
  }
  if (route == "crypto_webhook" && !shared_secret_matches(head, settings.crypto_secret)) {
    return webhook_secret_refused();
  }
  if (route == "stripe_webhook") {
    // Only a length given up front says that the body is within the limit.
    const std::string* length = head.header("content-length");
    std::uint64_t value = 0;
    // A missing, unreadable or oversize length, such as "12abc" or a value above body_limit, gives
    // no refusal here. The handler decides once it has the body.
    if (!length) return std::nullopt;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec != std::errc() || end != length->data() + length->size() || value > body_limit) return std::nullopt;
    // The header's form is checked only when the declared length is within the limit.
    if (!stripe_header_may_be_valid(head.header("stripe-signature"), settings.stripe_secret)) {
      return stripe_signature_refused();
    }
  }
  return std::nullopt;
}

}  // namespace vl_api

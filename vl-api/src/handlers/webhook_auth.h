// How the webhooks know their senders. Stripe signs each request: an
// HMAC-SHA256 over the timestamp, "." and the raw body, keyed with the
// endpoint's secret. Gumroad and the crypto notifier present a shared secret,
// in the header "x-webhook-secret" or, for senders that cannot set headers, in
// the query parameter "secret" of the webhook address.
//
// Every comparison with a secret takes the same time wherever the texts
// differ, and an empty configured secret matches nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/message.h"
#include "config/api_config.h"

namespace vl_api {

// Equal texts, in time independent of where they differ and of their lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

// The value of the first query parameter `name` of the request target,
// percent-decoded; nullopt when there is none.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

// The header wins over the query parameter when both are present.
bool shared_secret_matches(const vl::http::Request& request, std::string_view configured);

// Lowercase hex HMAC-SHA256 of "<timestamp>.<body>" under `secret`.
std::string stripe_signature(std::string_view secret, std::string_view timestamp, std::string_view body);

// Whether a request with this "Stripe-Signature" header could pass
// stripe_signature_valid with some body and at some time: a secret is
// configured and the header has a readable timestamp and a v1 signature.
bool stripe_header_may_be_valid(const std::string* header, std::string_view secret);

// A "Stripe-Signature" header ("t=...,v1=...,v1=...") that carries a timestamp
// within `tolerance_secs` of `now_secs` (either way) and at least one v1 equal
// to the signature of `body`.
bool stripe_signature_valid(const std::string* header, std::string_view body, std::string_view secret,
                            std::int64_t now_secs, std::int64_t tolerance_secs);

// The refusals of a sender that fails its check.
vl::http::Response webhook_secret_refused();    // Gumroad and crypto
vl::http::Response stripe_signature_refused();  // Stripe

// The refusal a webhook gives a request for what its head already shows
// (no secret configured, a wrong shared secret, a Stripe-Signature header of
// the wrong form), so that its body need not be read; nothing when only the
// body can tell. `route` is the route table's handler name; a Stripe request
// whose body is over its limit is left to its handler, which refuses it
// with 413 first.
std::optional<vl::http::Response> webhook_head_refusal(std::string_view route, const vl::http::Request& head,
                                                       const WebhooksConfig& settings, std::size_t body_limit);

}  // namespace vl_api

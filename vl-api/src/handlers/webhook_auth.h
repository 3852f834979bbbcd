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

// A "Stripe-Signature" header ("t=...,v1=...,v1=...") that carries a timestamp
// within `tolerance_secs` of `now_secs` (either way) and at least one v1 equal
// to the signature of `body`.
bool stripe_signature_valid(const std::string* header, std::string_view body, std::string_view secret,
                            std::int64_t now_secs, std::int64_t tolerance_secs);

}  // namespace vl_api

#pragma once
// Client authentication by bearer key against the configured API key profiles.
// Pure functions of the request headers and the read-only configuration: safe
// to call from any number of request tasks at once. Keys are compared in
// constant time, and a key only ever reaches the log as its fingerprint.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "error/error.h"
#include "error/expected.h"
#include "http/message.h"

namespace quorvel {

// True when every byte of `value` is visible ASCII (0x20..0x7E) or a tab: the
// only header values the gateway reads or relays.
bool is_accepted_header_value(std::string_view value);

// The first value of header `name` if it is an accepted value, else nullopt.
// The view points into `headers`.
std::optional<std::string_view> accepted_header(const http::Headers& headers, std::string_view name);

// The text after a leading "Bearer " or "bearer " (exactly these 7 bytes),
// unchanged: not trimmed, possibly empty. nullopt for any other value.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// How a key may appear in the log: "<missing-or-malformed>" without a token,
// "…(short)" for 8 bytes or fewer, else its first 8 bytes followed by "…".
std::string key_fingerprint(std::optional<std::string_view> token);

// Byte-for-byte equality whose running time depends only on the length of
// `presented` (the client's token), never on where the texts differ.
bool keys_equal(std::string_view presented, std::string_view configured);

// The first profile (list order) whose key equals `token`, or nullptr. Every
// key is compared, whichever matches, so the time taken does not tell which.
const ApiKeyProfile* find_profile(const std::vector<ApiKeyProfile>& profiles, std::string_view token);

// Why a request was turned away; `reason` is one of the two fixed texts
// "missing-or-malformed-bearer" or "key-not-in-api_key_profiles".
struct AuthRejection {
  std::string_view reason;
  std::string fingerprint;
};

// The decision without logging. On success: the first profile whose key
// equals the bearer token (pointing into `profiles`), or nullptr when no
// profiles are configured (then the header is not looked at).
Expected<const ApiKeyProfile*, AuthRejection> authenticate(const http::Headers& headers,
                                                           const std::vector<ApiKeyProfile>& profiles);

// The check of the Ollama endpoints: on rejection logs WARN "Auth rejected
// (check_auth): ..." and returns Unauthorized "Invalid or missing API key".
Expected<Ok, Error> check_auth(const http::Headers& headers, const std::vector<ApiKeyProfile>& profiles);

// The chat handler's form: as check_auth but yields the matched profile and
// names the requested model in its WARN line (control characters escaped).
Expected<const ApiKeyProfile*, Error> authenticate_chat(const http::Headers& headers,
                                                        const std::vector<ApiKeyProfile>& profiles,
                                                        std::string_view requested_model);

}  // namespace quorvel

/*
 * Decides whether a request's bearer token matches a configured API key profile, and logs
 * rejections. authenticate reads the first accepted authorization header and strips the Bearer
 * prefix. It then compares the token with every profile key through keys_equal. check_auth and
 * authenticate_chat wrap it, turning a rejection into one WARN line that carries only the key's
 * fingerprint, and an Unauthorized error.
 */
#include "server/auth.h"

#include <cstddef>
#include <cstdint>

#include "error/quote.h"
#include "http/header_value.h"
#include "log/log.h"

namespace quorvel {
namespace {

constexpr std::string_view kTarget = "quorvel::server";
constexpr std::string_view kMissingOrMalformed = "missing-or-malformed-bearer";
constexpr std::string_view kKeyNotConfigured = "key-not-in-api_key_profiles";
constexpr std::string_view kInvalidKey = "Invalid or missing API key";
constexpr std::size_t kFingerprintBytes = 8;

}  // namespace

bool is_accepted_header_value(std::string_view value) {
  return http::is_visible_ascii_or_tab(value);
}

std::optional<std::string_view> accepted_header(const http::Headers& headers, std::string_view name) {
  const std::string* value = headers.first(name);
  // A value with any byte outside the accepted set is treated as absent, so the request ends as
  // missing-or-malformed.
  if (value == nullptr || !is_accepted_header_value(*value)) return std::nullopt;
  return std::string_view(*value);
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  if (authorization.starts_with("Bearer ") || authorization.starts_with("bearer ")) {
    // 7 is the length of "Bearer "; a header of exactly "Bearer " yields an empty token.
    return authorization.substr(7);
  }
  return std::nullopt;
}

std::string key_fingerprint(std::optional<std::string_view> token) {
  if (!token) return "<missing-or-malformed>";
  // A token of 8 bytes or fewer would be shown whole by the prefix rule, so it gets the fixed
  // short form instead.
  if (token->size() <= kFingerprintBytes) return "\u2026(short)";
  // For example, "abcdefghij" becomes "abcdefgh…".
  std::string out(token->substr(0, kFingerprintBytes));
  out += "\u2026";
  return out;
}

bool keys_equal(std::string_view presented, std::string_view configured) {
  // Every byte of `presented` is visited whatever the outcome. Bytes past the
  // end of `configured` are compared with a zero through a mask instead of a
  // branch, and the length difference is folded into the same accumulator.
  std::uint8_t diff = presented.size() == configured.size() ? 0 : 1;
  // Example: presented "abc", configured "ab". diff starts at 1 for the length. At i=2 the mask is
  // 0, so key[0] is read but masked to 0, and 'c' is OR-ed in; the result is false.
  const std::size_t limit = configured.size();
  const char* key = configured.data();
  for (std::size_t i = 0; i < presented.size(); ++i) {
    const std::size_t inside = static_cast<std::size_t>(i < limit);  // 0 or 1
    const std::size_t mask = std::size_t{0} - inside;                  // 0 or all ones
    // Past the end of the key, index 0 is read and masked to zero (an empty
    // key reads nothing; that test is the same for every byte).
    const std::uint8_t k = limit == 0 ? 0 : static_cast<std::uint8_t>(key[i & mask]);
    const std::uint8_t expected = static_cast<std::uint8_t>(k & static_cast<std::uint8_t>(mask));
    diff |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(presented[i]) ^ expected);
  }
  // A length mismatch alone leaves diff at 1, so a prefix of the key, or the key with extra bytes,
  // never matches.
  return diff == 0;
}

const ApiKeyProfile* find_profile(const std::vector<ApiKeyProfile>& profiles, std::string_view token) {
  const ApiKeyProfile* match = nullptr;
  for (const ApiKeyProfile& profile : profiles) {
    const bool equal = keys_equal(token, profile.key);
    // The loop does not stop at a match, and duplicate keys resolve to the earliest profile.
    if (equal && match == nullptr) match = &profile;
  }
  return match;
}

Expected<const ApiKeyProfile*, AuthRejection> authenticate(const http::Headers& headers,
                                                           const std::vector<ApiKeyProfile>& profiles) {
  // With no profiles, authentication is off: every request passes with no profile.
  if (profiles.empty()) return static_cast<const ApiKeyProfile*>(nullptr);

  const std::optional<std::string_view> value = accepted_header(headers, "authorization");
  const std::optional<std::string_view> token = value ? bearer_token(*value) : std::nullopt;
  // No header, a value that is not accepted, and a different scheme all give the same reason.
  if (!token) return unexpected(AuthRejection{kMissingOrMalformed, key_fingerprint(std::nullopt)});

  const ApiKeyProfile* match = find_profile(profiles, *token);
  if (match == nullptr) return unexpected(AuthRejection{kKeyNotConfigured, key_fingerprint(token)});
  return match;
}

Expected<Ok, Error> check_auth(const http::Headers& headers, const std::vector<ApiKeyProfile>& profiles) {
  auto outcome = authenticate(headers, profiles);
  if (outcome) return Ok{};
  const AuthRejection& rejection = outcome.error();
  log::warn(kTarget, "Auth rejected (check_auth): key={} reason={} configured_profiles={}",
            rejection.fingerprint, rejection.reason, profiles.size());
  // Both reasons give the client the same message, so a missing header cannot be told from a wrong
  // key.
  return unexpected(Error::unauthorized(std::string(kInvalidKey)));
}

Expected<const ApiKeyProfile*, Error> authenticate_chat(const http::Headers& headers,
                                                        const std::vector<ApiKeyProfile>& profiles,
                                                        std::string_view requested_model) {
  auto outcome = authenticate(headers, profiles);
  if (outcome) return *outcome;
  const AuthRejection& rejection = outcome.error();
  // requested_model comes from the client, so it is escaped before logging. The fingerprint holds
  // only accepted header bytes, and the reason is one of the fixed texts.
  log::warn(kTarget,
            "Auth rejected (chat_completions): key={} reason={} configured_profiles={} requested_model={}",
            rejection.fingerprint, rejection.reason, profiles.size(), escape_control(requested_model));
  return unexpected(Error::unauthorized(std::string(kInvalidKey)));
}

}  // namespace quorvel

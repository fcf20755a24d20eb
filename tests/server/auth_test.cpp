/*
 * Checks how `authenticate`, `check_auth`, `authenticate_chat` and their helpers decide on an
 * `authorization` header against a list of `ApiKeyProfile` entries, and what they log when they
 * reject one. A table-driven suite runs one header per case through `authenticate` and checks
 * either the matched profile or the rejection reason and key fingerprint. Further tests cover an
 * empty profile list, repeated headers, exact key comparison and the single warning line the
 * checks emit. They also cover how the model name is escaped in that line and the header-value and
 * bearer-prefix helpers.
 */
#include "server/auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "log/log.h"

namespace quorvel {
namespace {

using namespace std::string_literals;

// Two profiles share this key, so a match shows which entry wins; at 25 characters its fingerprint
// is its first eight, "sk-alpha…".
constexpr const char* kAlphaKey = "sk-alpha-0123456789abcdef";

// Order matters: "alpha" precedes "alpha-twin", and the profile with an empty key lets a bare
// "Bearer " prefix match. All four entries count towards "configured_profiles=4" in the log tests.
std::vector<ApiKeyProfile> profiles() {
  return {
      {"alpha", kAlphaKey, {}, false},
      {"beta", "beta-key-xyz", {}, true},
      {"alpha-twin", kAlphaKey, {}, false},  // same key: never the match
      {"empty", "", {}, false},
  };
}

// Always adds a content-type header first, so lookups must find `authorization` among several
// headers; with `std::nullopt` the request has no `authorization` header at all.
http::Headers with_authorization(std::optional<std::string> value) {
  http::Headers headers;
  headers.add("content-type", "application/json");
  if (value) headers.add("authorization", *value);
  return headers;
}

// One table row. When `profile` is set, `reason` and `fingerprint` go unread, which is why
// accepting rows pass nullptr for both.
struct AuthCase {
  const char* name;
  std::optional<std::string> authorization;
  const char* profile;      // expected match, or nullptr for a rejection
  const char* reason;       // expected rejection reason
  const char* fingerprint;  // expected fingerprint

  // Lets gtest print a failing case by its name rather than as raw bytes.
  friend void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }
};

class AuthTable : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AuthTable, DecidesAndFingerprints) {
  const AuthCase& c = GetParam();
  const auto configured = profiles();
  auto outcome = authenticate(with_authorization(c.authorization), configured);
  if (c.profile != nullptr) {
    ASSERT_TRUE(outcome.has_value()) << outcome.error().reason;
    ASSERT_NE(*outcome, nullptr);
    EXPECT_EQ((*outcome)->name, c.profile);
    // The matched profile must be a pointer into the caller's vector rather than a copy, so
    // `configured` has to outlive the outcome.
    EXPECT_TRUE(*outcome >= configured.data() && *outcome < configured.data() + configured.size());
  } else {
    ASSERT_FALSE(outcome.has_value()) << (*outcome)->name;
    EXPECT_EQ(outcome.error().reason, c.reason);
    EXPECT_EQ(outcome.error().fingerprint, c.fingerprint);
  }
}

// The name-returning lambda at the end turns each case's `name` into its test name, so names must
// be unique and valid identifiers. Fingerprints follow the rows: a token longer than eight
// characters shows its first eight plus "…" ("123456789" gives "12345678…"), and eight or fewer
// show "…(short)". The token is never trimmed: a second blank after "Bearer" yields " sk-alph…".
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthTable,
    ::testing::Values(
        AuthCase{"small_bearer", std::string("bearer beta-key-xyz"), "beta", nullptr, nullptr},
        AuthCase{"duplicate_key_first_wins", std::string("Bearer ") + kAlphaKey, "alpha", nullptr, nullptr},
        AuthCase{"empty_key_matches_bare_prefix", std::string("Bearer "), "empty", nullptr, nullptr},
        AuthCase{"absent", std::nullopt, nullptr, "missing-or-malformed-bearer", "<missing-or-malformed>"},
        AuthCase{"basic_scheme", std::string("Basic dXNlcjpwYXNz"), nullptr, "missing-or-malformed-bearer",
                 "<missing-or-malformed>"},
        AuthCase{"upper_case_prefix", std::string("BEARER ") + kAlphaKey, nullptr,
                 "missing-or-malformed-bearer", "<missing-or-malformed>"},
        AuthCase{"prefix_without_blank", std::string("Bearer"), nullptr, "missing-or-malformed-bearer",
                 "<missing-or-malformed>"},
        AuthCase{"control_character", std::string("Bearer sk-alpha\x01"), nullptr,
                 "missing-or-malformed-bearer", "<missing-or-malformed>"},
        AuthCase{"non_ascii", std::string("Bearer cl\xC3\xA9-0123456789"), nullptr,
                 "missing-or-malformed-bearer", "<missing-or-malformed>"},
        AuthCase{"trailing_blank_not_trimmed", std::string("Bearer ") + kAlphaKey + " ", nullptr,
                 "key-not-in-api_key_profiles", "sk-alpha\u2026"},
        AuthCase{"leading_blank_not_trimmed", std::string("Bearer  ") + kAlphaKey, nullptr,
                 "key-not-in-api_key_profiles", " sk-alph\u2026"},
        AuthCase{"key_prefix_only", std::string("Bearer sk-alpha-0123"), nullptr, "key-not-in-api_key_profiles",
                 "sk-alpha\u2026"},
        AuthCase{"case_differs", std::string("Bearer SK-ALPHA-0123456789ABCDEF"), nullptr,
                 "key-not-in-api_key_profiles", "SK-ALPHA\u2026"},
        AuthCase{"forty_chars", std::string("Bearer ") + std::string(40, 'z'), nullptr,
                 "key-not-in-api_key_profiles", "zzzzzzzz\u2026"},
        AuthCase{"nine_chars", std::string("Bearer 123456789"), nullptr, "key-not-in-api_key_profiles",
                 "12345678\u2026"},
        AuthCase{"eight_chars_short", std::string("Bearer 12345678"), nullptr, "key-not-in-api_key_profiles",
                 "\u2026(short)"},
        AuthCase{"six_chars_short", std::string("Bearer abcdef"), nullptr, "key-not-in-api_key_profiles",
                 "\u2026(short)"},
        AuthCase{"tab_is_accepted", std::string("Bearer a\tb"), nullptr, "key-not-in-api_key_profiles",
                 "\u2026(short)"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty profile list turns authentication off. Even a missing, Basic or control-character
// header succeeds, with a null profile pointer.
TEST(Auth, NoProfilesLetsEverythingThrough) {
  const std::vector<ApiKeyProfile> none;
  for (const auto& value : {std::optional<std::string>{}, std::optional<std::string>{"Basic x"},
                            std::optional<std::string>{"Bearer \x01"}}) {
    auto outcome = authenticate(with_authorization(value), none);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, nullptr);
    // `check_auth` must agree with `authenticate` on the same empty list.
    EXPECT_TRUE(check_auth(with_authorization(value), none).has_value());
  }
}

// Only the first `authorization` header is examined. A leading Basic header rejects the request
// even though a valid bearer key follows, and swapping the order accepts it.
TEST(Auth, FirstAuthorizationHeaderIsExamined) {
  http::Headers headers;
  headers.add("authorization", "Basic nope");
  headers.add("authorization", std::string("Bearer ") + kAlphaKey);
  EXPECT_FALSE(authenticate(headers, profiles()).has_value());

  http::Headers reversed;
  reversed.add("authorization", std::string("Bearer ") + kAlphaKey);
  reversed.add("authorization", "Basic nope");
  EXPECT_TRUE(authenticate(reversed, profiles()).has_value());
}

TEST(Auth, KeysEqualIsExactEquality) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Rows with `"abc\0"s` keep the NUL byte, so lengths differ and the keys must compare unequal;
  // the 300-character pair checks that long keys still compare equal.
  const std::vector<Case> cases = {
      {"", "", true},          {"abc", "abc", true},    {"abc", "abd", false}, {"xbc", "abc", false},
      {"ab", "abc", false},    {"abc", "ab", false},    {"", "a", false},      {"a", "", false},
      {"abc\0"s, "abc", false}, {"abc", "abc\0"s, false}, {std::string(300, 'k'), std::string(300, 'k'), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys_equal(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

// Beyond the 401 status and JSON body, exactly one Warn line must appear, and the presented key
// may show only as its fingerprint, "sk-unkno…".
TEST(Auth, CheckAuthLogsFingerprintNeverTheKey) {
  log::ScopedCapture capture;
  const std::string presented = "sk-unknown-secret-value";
  auto result = check_auth(with_authorization("Bearer " + presented), profiles());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status(), 401U);
  EXPECT_EQ(result.error().json_body(),
            R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"})"
            "}");

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "quorvel::server");
  // "configured_profiles=4" counts every entry in `profiles()`, including the duplicate key and
  // the empty one.
  EXPECT_EQ(lines[0].message,
            "Auth rejected (check_auth): key=sk-unkno\u2026 reason=key-not-in-api_key_profiles "
            "configured_profiles=4");
  // A second check that no part of the log line carries the full secret, independent of the exact
  // message format.
  EXPECT_EQ(lines[0].message.find(presented), std::string::npos);
}

// The requested model is logged, but its newline appears as the two characters backslash and n, so
// it cannot start a new log line of its own.
TEST(Auth, ChatFormNamesTheModelWithoutLettingItForgeLines) {
  log::ScopedCapture capture;
  auto result = authenticate_chat(with_authorization(std::nullopt), profiles(), "gpt\nWARN forged line");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Unauthorized: Invalid or missing API key");

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  // The message is one line: the embedded "\n" is escaped in the expected text.
  EXPECT_EQ(lines[0].message,
            "Auth rejected (chat_completions): key=<missing-or-malformed> reason=missing-or-malformed-bearer "
            "configured_profiles=4 requested_model=gpt\\nWARN forged line");
}

// On success the chat form returns a pointer to the matched profile, here the one with
// `skip_intent_classification` set, and logs nothing.
TEST(Auth, ChatFormYieldsTheProfileSilently) {
  log::ScopedCapture capture;
  const auto configured = profiles();
  auto result = authenticate_chat(with_authorization("bearer beta-key-xyz"), configured, "m");
  ASSERT_TRUE(result.has_value());
  ASSERT_NE(*result, nullptr);
  EXPECT_EQ((*result)->name, "beta");
  EXPECT_TRUE((*result)->skip_intent_classification);
  EXPECT_TRUE(capture.lines().empty());
}

// `is_accepted_header_value` accepts the empty string, blanks, tabs and visible ASCII. It rejects
// CR/LF, DEL and non-ASCII bytes.
TEST(Auth, HeaderHelpers) {
  EXPECT_TRUE(is_accepted_header_value(""));
  EXPECT_TRUE(is_accepted_header_value("a b\t~"));
  EXPECT_FALSE(is_accepted_header_value("a\r\nb"));
  EXPECT_FALSE(is_accepted_header_value("\x7F"));
  EXPECT_FALSE(is_accepted_header_value("\xC3\xA9"));
  // `bearer_token` returns everything after the prefix untrimmed, inner blanks included. Only
  // "Bearer " and "bearer " are accepted here; "BEARER" and a leading blank give nullopt.
  EXPECT_EQ(bearer_token("Bearer x y"), std::optional<std::string_view>("x y"));
  EXPECT_EQ(bearer_token("bearer "), std::optional<std::string_view>(""));
  EXPECT_EQ(bearer_token("BEARER x"), std::nullopt);
  EXPECT_EQ(bearer_token(" Bearer x"), std::nullopt);
}

}  // namespace
}  // namespace quorvel

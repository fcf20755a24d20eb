/*
 * Checks the error type's per-variant HTTP status, machine code and display text, its compact JSON
 * body with escaping, which variants report a cause, the debug rendering, the configuration error
 * templates and the arrow-joined chain of client failure causes. Each test builds errors through
 * the static factory functions and compares the rendered strings exactly, so any change to a
 * prefix or template shows up here.
 */
#include "error/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvel {
namespace {

// Builds a client::Failure from a message and its causes; the causes default to none so
// one-message failures stay short to write.
client::Failure failure(std::string message, std::vector<std::string> causes = {}) {
  client::Failure f;
  f.message = std::move(message);
  f.causes = std::move(causes);
  return f;
}

struct VariantCase {
  Error error;
  unsigned status;
  const char* code;
  const char* message;
};

// The display text is the variant's fixed prefix, a colon and a blank, then the payload; wrapped
// config and IO errors put their own display text after the prefix, and the HTTP variant shows
// only the failure message, never its causes.
TEST(ErrorTest, EveryVariantHasItsStatusCodeAndPrefix) {
  const VariantCase cases[] = {
      {Error::config(ConfigError::validation("server.bind must not be empty")), 500, "CONFIG_ERROR",
       "Configuration error: Invalid configuration: server.bind must not be empty"},
      {Error::http(failure("connect failed", {"refused"})),
       502, "HTTP_ERROR", "HTTP request error: connect failed"},
      {Error::json("expected value"), 400, "JSON_ERROR", "JSON error: expected value"},
      {Error::llm("t"), 502, "LLM_ERROR", "LLM inference error: t"},
      {Error::intent("t"), 500, "INTENT_ERROR", "Intent classification error: t"},
      {Error::image("t"), 422, "IMAGE_ERROR", "Image processing error: t"},
      {Error::io(IoError::other("Server error: boom")), 500, "IO_ERROR", "IO error: Server error: boom"},
      {Error::timeout("t"), 504, "TIMEOUT_ERROR", "Timeout error: t"},
      {Error::invalid_request("t"), 400, "INVALID_REQUEST", "Invalid request: t"},
      {Error::upstream("t"), 502, "UPSTREAM_ERROR", "Upstream error: t"},
      {Error::unauthorized("t"), 401, "UNAUTHORIZED", "Unauthorized: t"},
      {Error::routing("t"), 500, "ROUTING_ERROR", "Routing error: t"},
      {Error::tool_execution("t"), 500, "TOOL_EXECUTION_ERROR", "Tool execution error: t"},
  };
  for (const auto& c : cases) {
    // Traced by expected message, so a failing check names the variant that broke.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.message);
  }
}

TEST(ErrorTest, JsonBodyIsCompactWithCodeBeforeMessage) {
  EXPECT_EQ(Error::unauthorized("Invalid or missing API key").json_body(),
            R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})");
  // An empty text keeps the prefix with its trailing blank.
  EXPECT_EQ(Error::upstream("").json_body(), R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: "}})");
  // Texts from upstreams are escaped, never allowed to break the JSON.
  EXPECT_EQ(Error::upstream("a\"b\\c\nd\x01").json_body(),
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: a\"b\\c\nd\u0001"}})");
}

// Config, IO and HTTP errors hold an inner value whose text becomes the cause; the plain-text
// variants return an empty optional.
TEST(ErrorTest, OnlyWrappingVariantsHaveACause) {
  EXPECT_EQ(Error::config(ConfigError::validation("x")).cause(), "Invalid configuration: x");
  // Compared with the IoError's own display rather than a literal, because the OS message text is
  // not fixed by this code.
  EXPECT_EQ(Error::io(IoError::from_errno(EADDRINUSE)).cause(),
            IoError::from_errno(EADDRINUSE).display());
  EXPECT_EQ(Error::http(failure("m")).cause(), "m");
  EXPECT_FALSE(Error::upstream("x").cause().has_value());
  EXPECT_FALSE(Error::unauthorized("x").cause().has_value());
}

TEST(ErrorTest, DebugFormIsVariantNameAndPayload) {
  EXPECT_EQ(Error::upstream("say \"hi\"").debug(), R"(Upstream("say \"hi\""))");
  EXPECT_EQ(Error::config(ConfigError::validation("Invalid bind address: x")).debug(),
            R"(Config(Validation("Invalid bind address: x")))");
  EXPECT_EQ(ConfigError::not_found("\"q.yaml\". Create one").debug(), R"(NotFound("\"q.yaml\". Create one"))");
  const auto io = Error::io(IoError::from_errno(EADDRINUSE)).debug();
  // Only the start is compared: rfind at position 0 returns 0 exactly when the string begins with
  // that text; 98 is EADDRINUSE's value on Linux.
  EXPECT_EQ(io.rfind("Io(Os { code: 98, ", 0), 0U) << io;
}

TEST(ConfigErrorTest, DisplayTemplates) {
  EXPECT_EQ(ConfigError::file_read(IoError::from_errno(ENOENT)).display(),
            "Failed to read configuration file: No such file or directory (os error 2)");
  EXPECT_EQ(ConfigError::parse("bad").display(), "Failed to parse configuration: bad");
  EXPECT_EQ(ConfigError::not_found("x").display(), "Configuration file not found: x");
  EXPECT_EQ(ConfigError::validation("x").display(), "Invalid configuration: x");
  // For a ConfigError, parse returns its inner text as the cause while validation gives an empty
  // string, not an empty optional.
  EXPECT_EQ(ConfigError::parse("bad").cause(), "bad");
  EXPECT_EQ(ConfigError::validation("x").cause(), "");
}

TEST(ErrorChainTest, JoinsCausesWithArrows) {
  EXPECT_EQ(client::error_chain(failure("alone")), "alone");
  // Causes follow the message in order, each preceded by a blank, a right arrow and a blank; with
  // no causes the message stands alone.
  EXPECT_EQ(client::error_chain(failure("a", {"b", "c"})),
            "a \u2192 b \u2192 c");
}

}  // namespace
}  // namespace quorvel

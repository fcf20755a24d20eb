#pragma once
// The gateway's one error type for request handlers and start-up. Thirteen
// variants; each renders as a fixed prefix plus its payload, and maps to one
// HTTP status and one machine-readable code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/failure.h"
#include "config/config_error.h"
#include "error/io_error.h"

namespace quorvel {

class Error {
 public:
  enum class Kind : std::uint8_t {
    Config, Http, Json, Llm, Intent, Image, Io, Timeout, InvalidRequest,
    Upstream, Unauthorized, Routing, ToolExecution,
  };

  static Error config(ConfigError e);
  static Error http(client::Failure f);
  static Error json(std::string reader_message);
  static Error io(IoError e);
  static Error llm(std::string text);
  static Error intent(std::string text);
  static Error image(std::string text);
  static Error timeout(std::string text);
  static Error invalid_request(std::string text);
  static Error upstream(std::string text);
  static Error unauthorized(std::string text);
  static Error routing(std::string text);
  static Error tool_execution(std::string text);

  Kind kind() const { return kind_; }
  unsigned status() const;          // 500, 502, 400, ...
  std::string_view code() const;    // "CONFIG_ERROR", "UNAUTHORIZED", ...
  std::string_view variant_name() const;  // "Config", "Upstream", ...

  std::string display() const;      // "Upstream error: {}"
  std::string debug() const;        // Upstream("...") / Config(Validation("..."))
  // Display text of the wrapped error for Config, Http, Json and Io; nullopt otherwise.
  std::optional<std::string> cause() const;

  // Compact JSON body {"error":{"code":"...","message":"..."}}.
  std::string json_body() const;

 private:
  using Payload = std::variant<std::string, ConfigError, client::Failure, IoError>;
  Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace quorvel

/*
 * Describes each Error kind by a table row holding its name, display prefix, HTTP status and
 * machine-readable code. The factories pair a kind with its payload, and the renderers read that
 * row together with the payload. For example, Error::upstream("x") displays as "Upstream error: x"
 * and has status 502. Its json_body is {"error":{"code":"UPSTREAM_ERROR","message":"Upstream
 * error: x"}}.
 */
#include "error/error.h"

#include <fmt/format.h>

#include <array>

#include "error/quote.h"
#include "types/json_string.h"

namespace quorvel {
namespace {

// One row per kind: the debug name, the text display() puts before the payload, the HTTP status,
// and the code json_body() sends.
struct VariantInfo {
  std::string_view name;
  std::string_view prefix;
  unsigned status;
  std::string_view code;
};

// Indexed by Error::Kind, in declared order.
constexpr std::array<VariantInfo, 13> kVariants{{
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {"Json", "JSON error: ", 400, "JSON_ERROR"},
    {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {"Unauthorized", "Unauthorized: ", 401, "UNAUTHORIZED"},
    {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
}};

// The enumerator's value is the array position, so Config (0) reads the first row and
// ToolExecution (12) the last. Reordering either the enum or the table swaps statuses and codes
// between kinds.
const VariantInfo& info(Error::Kind kind) { return kVariants[static_cast<std::size_t>(kind)]; }

}  // namespace

// Config, Http, Json and Io each get their own payload type, and every other kind carries a plain
// string. cause() relies on this pairing when it calls std::get. The constructor is private, so
// these factories are the only way to build an Error.
Error Error::config(ConfigError e) { return Error(Kind::Config, std::move(e)); }
Error Error::http(client::Failure f) { return Error(Kind::Http, std::move(f)); }
Error Error::json(std::string reader_message) { return Error(Kind::Json, std::move(reader_message)); }
Error Error::io(IoError e) { return Error(Kind::Io, std::move(e)); }
Error Error::llm(std::string text) { return Error(Kind::Llm, std::move(text)); }
Error Error::intent(std::string text) { return Error(Kind::Intent, std::move(text)); }
Error Error::image(std::string text) { return Error(Kind::Image, std::move(text)); }
Error Error::timeout(std::string text) { return Error(Kind::Timeout, std::move(text)); }
Error Error::invalid_request(std::string text) { return Error(Kind::InvalidRequest, std::move(text)); }
Error Error::upstream(std::string text) { return Error(Kind::Upstream, std::move(text)); }
Error Error::unauthorized(std::string text) { return Error(Kind::Unauthorized, std::move(text)); }
Error Error::routing(std::string text) { return Error(Kind::Routing, std::move(text)); }
Error Error::tool_execution(std::string text) { return Error(Kind::ToolExecution, std::move(text)); }

unsigned Error::status() const { return info(kind_).status; }
std::string_view Error::code() const { return info(kind_).code; }
std::string_view Error::variant_name() const { return info(kind_).name; }

// The kind's fixed prefix, followed by the payload's human-readable text.
std::string Error::display() const {
  std::string out(info(kind_).prefix);
  std::visit(
      [&out](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // String payloads are appended as they are, with nothing escaped; json_body escapes the
        // whole result afterwards.
        if constexpr (std::is_same_v<P, std::string>) {
          out += p;
        } else if constexpr (std::is_same_v<P, ConfigError>) {
          out += p.display();
        } else if constexpr (std::is_same_v<P, client::Failure>) {
          out += p.message;
        } else {
          // The remaining alternative is IoError, whose display() returns its stored message.
          out += p.display();
        }
      },
      payload_);
  return out;
}

// Name(inner), where string payloads go through quote_text. Error::llm("a\nb") therefore gives
// Llm("a\nb") with the newline written as a backslash and n, so the result stays on one line.
std::string Error::debug() const {
  std::string inner = std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::string>) {
          return quote_text(p);
        } else {
          return p.debug();
        }
      },
      payload_);
  return fmt::format("{}({})", info(kind_).name, inner);
}

// Only kinds that wrap another error report a cause; the plain-text kinds return nullopt.
std::optional<std::string> Error::cause() const {
  switch (kind_) {
    case Kind::Config: return std::get<ConfigError>(payload_).display();
    case Kind::Http: return std::get<client::Failure>(payload_).message;
    case Kind::Io: return std::get<IoError>(payload_).display();
    // The reader message from Error::json, returned unquoted.
    case Kind::Json: return std::get<std::string>(payload_);
    default: return std::nullopt;
  }
}

// Builds the body by hand with no JSON library. Both the code and the display text pass through
// append_json_string.
std::string Error::json_body() const {
  // Opens the outer and inner objects that the "}}" appended at the end closes.
  std::string out = "{\"error\":{\"code\":";
  append_json_string(out, code());
  out += ",\"message\":";
  append_json_string(out, display());
  out += "}}";
  return out;
}

}  // namespace quorvel

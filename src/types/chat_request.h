#pragma once
// The OpenAI-compatible chat completion request, as read from a client and
// written to upstreams. Records own all their parts; copying is a deep copy.
// Reading and writing live in types/chat_json.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/raw_json.h"

namespace quorvel {

enum class MessageRole : std::uint8_t { System, User, Assistant, Tool };
std::string_view to_string(MessageRole role);  // "system", "user", ...

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  bool operator==(const ImageUrl&) const = default;
};

// Tagged by "type": "text" or "image_url".
struct ContentPart {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    ImageUrl image_url;
    bool operator==(const Image&) const = default;
  };
  std::variant<Text, Image> value;
  bool operator==(const ContentPart&) const = default;
};

// Untagged: a JSON string (Text) or an array of parts (Parts).
class MessageContent {
 public:
  using Parts = std::vector<ContentPart>;

  MessageContent() = default;
  explicit MessageContent(std::string text) : value_(std::move(text)) {}
  explicit MessageContent(Parts parts) : value_(std::move(parts)) {}

  bool is_text() const { return value_.index() == 0; }
  const std::string& text() const { return std::get<0>(value_); }
  const Parts& parts() const { return std::get<1>(value_); }
  std::string& text() { return std::get<0>(value_); }
  Parts& parts() { return std::get<1>(value_); }

  // The text itself, or the text parts joined by "\n" (images add nothing).
  std::string text_content() const;
  // Byte length of text_content() without building it.
  std::size_t text_length() const;
  // Byte-exact substring test on the text view; an empty needle matches.
  bool contains(std::string_view needle) const;

  bool operator==(const MessageContent&) const = default;

 private:
  std::variant<std::string, Parts> value_;
};

struct ToolFunction {
  std::string name;
  std::string description;
  RawJson parameters;
  bool operator==(const ToolFunction&) const = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  bool operator==(const Tool&) const = default;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;
  bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  bool operator==(const ToolCall&) const = default;
};

struct ToolChoiceFunction {
  std::string name;
  bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  bool operator==(const ToolChoiceObject&) const = default;
};

// Untagged: a JSON string (Mode) or an object.
struct ToolChoice {
  std::variant<std::string, ToolChoiceObject> value;
  bool operator==(const ToolChoice&) const = default;
};

struct StreamOptions {
  bool include_usage = false;
  bool operator==(const StreamOptions&) const = default;
};

// Unknown keys kept with their values; written after the known keys.
using ExtraFields = std::map<std::string, RawJson, std::less<>>;

struct ChatMessage {
  MessageRole role = MessageRole::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  ExtraFields extra;
  bool operator==(const ChatMessage&) const = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::vector<std::string>> stop;
  ExtraFields extra;

  bool is_stream() const { return stream.value_or(false); }
  bool operator==(const ChatCompletionRequest&) const = default;
};

}  // namespace quorvel

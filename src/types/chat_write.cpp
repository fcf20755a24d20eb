// Writing the chat request records as compact JSON, straight into one string.

#include <array>
#include <charconv>

#include "types/chat_json.h"
#include "types/json_number.h"
#include "types/json_string.h"

namespace quorvel {
namespace {

// Every key the writer can emit at the request level. write_extra skips any extra field with one
// of these names, even when the matching optional field is unset and so not written.
constexpr std::array<std::string_view, 10> kRequestKeys = {
    "model",  "messages",       "temperature", "top_p",       "max_tokens",
    "stream", "stream_options", "tools",       "tool_choice", "stop"};
constexpr std::array<std::string_view, 5> kMessageKeys = {"role", "content", "name", "tool_call_id",
                                                          "tool_calls"};

// `,"key":` for a member after the first.
void key(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

// The text is inserted verbatim. It must already be valid JSON, because nothing here checks it.
void raw(std::string& out, const RawJson& value) {
  // A default-constructed value (made by code, never by the reader) is null.
  out += value.text.empty() ? std::string_view("null") : std::string_view(value.text);
}

// Extra fields always come after the known members, so each one is prefixed with a comma. Each
// name is compared against all N known keys, and any match is dropped so the output holds no
// duplicate key.
template <std::size_t N>
void write_extra(std::string& out, const ExtraFields& extra, const std::array<std::string_view, N>& known) {
  for (const auto& [name, value] : extra) {
    bool collides = false;
    for (std::string_view k : known) collides = collides || k == name;
    if (collides) continue;  // would repeat a known key
    out += ',';
    append_json_string(out, name);
    out += ':';
    raw(out, value);
  }
}

// Any part that is not Text is read as the Image alternative.
void write_part(std::string& out, const ContentPart& part) {
  if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) {
    out += "{\"type\":\"text\",\"text\":";
    append_json_string(out, text->text);
    out += '}';
    return;
  }
  const auto& image = std::get<ContentPart::Image>(part.value).image_url;
  out += "{\"type\":\"image_url\",\"image_url\":{\"url\":";
  append_json_string(out, image.url);
  // "detail" is left out entirely when unset rather than written as null.
  if (image.detail) {
    out += ",\"detail\":";
    append_json_string(out, *image.detail);
  }
  out += "}}";
}

// Plain text becomes a single JSON string; otherwise the parts become an array, which is "[]" when
// there are none.
void write_content(std::string& out, const MessageContent& content) {
  if (content.is_text()) {
    append_json_string(out, content.text());
    return;
  }
  out += '[';
  bool first = true;
  for (const ContentPart& part : content.parts()) {
    if (!first) out += ',';
    first = false;
    write_part(out, part);
  }
  out += ']';
}

void write_tool_call(std::string& out, const ToolCall& call) {
  out += "{\"id\":";
  append_json_string(out, call.id);
  out += ",\"type\":";
  append_json_string(out, call.type);
  out += ",\"function\":{\"name\":";
  append_json_string(out, call.function.name);
  out += ",\"arguments\":";
  append_json_string(out, call.function.arguments);
  out += "}}";
}

// "role" and "content" are always written first, which lets every later optional member go through
// key().
void write_message(std::string& out, const ChatMessage& message) {
  out += "{\"role\":\"";
  // The role name goes between the quotes as is, without JSON escaping.
  out += to_string(message.role);
  out += "\",\"content\":";
  write_content(out, message.content);
  if (message.name) {
    key(out, "name");
    append_json_string(out, *message.name);
  }
  if (message.tool_call_id) {
    key(out, "tool_call_id");
    append_json_string(out, *message.tool_call_id);
  }
  // A present but empty list is written as "tool_calls":[]; an absent one omits the key.
  if (message.tool_calls) {
    key(out, "tool_calls");
    out += '[';
    bool first = true;
    for (const ToolCall& call : *message.tool_calls) {
      if (!first) out += ',';
      first = false;
      write_tool_call(out, call);
    }
    out += ']';
  }
  write_extra(out, message.extra, kMessageKeys);
  out += '}';
}

void write_tool(std::string& out, const Tool& tool) {
  out += "{\"type\":";
  append_json_string(out, tool.type);
  out += ",\"function\":{\"name\":";
  append_json_string(out, tool.function.name);
  out += ",\"description\":";
  append_json_string(out, tool.function.description);
  out += ",\"parameters\":";
  // Parameters are raw JSON; an empty text is written as null.
  raw(out, tool.function.parameters);
  out += "}}";
}

void write_tool_choice(std::string& out, const ToolChoice& choice) {
  // A string choice is written as a JSON string; any other choice is an object naming the
  // function.
  if (const auto* mode = std::get_if<std::string>(&choice.value)) {
    append_json_string(out, *mode);
    return;
  }
  const auto& object = std::get<ToolChoiceObject>(choice.value);
  out += "{\"type\":";
  append_json_string(out, object.type);
  out += ",\"function\":{\"name\":";
  append_json_string(out, object.function.name);
  out += "}}";
}

// Bytes the request will take, roughly, so that the output grows once.
std::size_t estimate_size(const ChatCompletionRequest& request) {
  // This is only a reserve hint, and an underestimate just costs extra growth later. Each message
  // adds 64, its text length and a sixteenth more for escapes, so 1600 bytes of text add 1764.
  // Tool-call arguments get a ninth more, because they are JSON inside a JSON string and their
  // quotes get escaped: 800 bytes add 96 + 900 = 996.
  std::size_t size = 256 + request.model.size();
  for (const ChatMessage& message : request.messages) {
    size += 64 + message.content.text_length() + message.content.text_length() / 16;
    if (!message.content.is_text()) size += 48 * message.content.parts().size();
    if (message.tool_calls) {
      for (const ToolCall& call : *message.tool_calls) size += 96 + call.function.arguments.size() * 9 / 8;
    }
  }
  if (request.tools) {
    for (const Tool& tool : *request.tools) {
      size += 96 + tool.function.description.size() + tool.function.parameters.text.size();
    }
  }
  return size;
}

}  // namespace

void write_chat_request(const ChatCompletionRequest& request, std::string& out) {
  // The reserve is added to the current size, because the request is appended after whatever `out`
  // already holds.
  out.reserve(out.size() + estimate_size(request));
  out += "{\"model\":";
  append_json_string(out, request.model);
  // "messages" is always written, as "[]" when the list is empty.
  out += ",\"messages\":[";
  bool first = true;
  for (const ChatMessage& message : request.messages) {
    if (!first) out += ',';
    first = false;
    write_message(out, message);
  }
  out += ']';
  if (request.temperature) {
    key(out, "temperature");
    json::append_float(out, *request.temperature);
  }
  if (request.top_p) {
    key(out, "top_p");
    json::append_float(out, *request.top_p);
  }
  if (request.max_tokens) {
    key(out, "max_tokens");
    char digits[16];
    // std::to_chars writes plain decimal digits regardless of locale; result.ptr marks where they
    // end.
    auto result = std::to_chars(digits, digits + sizeof digits, *request.max_tokens);
    out.append(digits, result.ptr);
  }
  // A set-but-false flag writes false; only an unset one omits the key.
  if (request.stream) {
    key(out, "stream");
    out += *request.stream ? "true" : "false";
  }
  if (request.stream_options) {
    key(out, "stream_options");
    out += request.stream_options->include_usage ? "{\"include_usage\":true}" : "{\"include_usage\":false}";
  }
  if (request.tools) {
    key(out, "tools");
    out += '[';
    bool first_tool = true;
    for (const Tool& tool : *request.tools) {
      if (!first_tool) out += ',';
      first_tool = false;
      write_tool(out, tool);
    }
    out += ']';
  }
  if (request.tool_choice) {
    key(out, "tool_choice");
    write_tool_choice(out, *request.tool_choice);
  }
  if (request.stop) {
    key(out, "stop");
    out += '[';
    bool first_stop = true;
    for (const std::string& stop : *request.stop) {
      if (!first_stop) out += ',';
      first_stop = false;
      append_json_string(out, stop);
    }
    out += ']';
  }
  // Extra request fields are written last, just before the closing brace.
  write_extra(out, request.extra, kRequestKeys);
  out += '}';
}

// Convenience overload that starts from an empty string.
std::string write_chat_request(const ChatCompletionRequest& request) {
  std::string out;
  write_chat_request(request, out);
  return out;
}

}  // namespace quorvel

// Reading a chat request body into the records, on the Walker (json_walker.h).
// Top level and messages keep unknown keys; every other record drops them.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/chat_json.h"
#include "types/json_syntax.h"
#include "types/json_walker.h"

namespace quorvel {
namespace {

using json::Walker;
namespace od = json::od;

// Known fields met so far in one object, one bit each.
class Seen {
 public:
  // Fails with "duplicate field" when the field came before.
  bool first(Walker& walker, unsigned bit, od::value& value, std::string_view name) {
    // A repeated known key fails at the location of its second value, before that value is read.
    // Unknown keys never reach here; extra() keeps their last value instead.
    if ((bits_ & bit) != 0) return walker.fail_duplicate(Walker::location(value), name);
    bits_ |= bit;
    return true;
  }
  bool has(unsigned bit) const { return (bits_ & bit) != 0; }

 private:
  // One bit per known field. Each reader numbers its own fields from bit 0 and uses a fresh Seen
  // for every object, so nested objects never share bits unless a reader passes its Seen down on
  // purpose.
  unsigned bits_ = 0;
};

// Whether the raw (still escaped) object key at `raw` is `name`. The key is
// decoded only when it contains an escape. Returns false when it is malformed.
bool raw_key_is(const char* raw, std::string_view input, std::string_view name, bool& equal) {
  const char* end = input.data() + input.size();
  // Fast path: scan for the closing quote. If no backslash comes first, the bytes in between are
  // the key and are compared without allocating.
  for (const char* p = raw; p < end; ++p) {
    if (*p == '"') {
      equal = std::string_view(raw, static_cast<std::size_t>(p - raw)) == name;
      return true;
    }
    // A backslash means the key has escapes, so the plain scan cannot find where it ends. Running
    // off the end without a quote also falls through to the decode below.
    if (*p == '\\') break;
  }
  std::string decoded;
  // decode_string is given the text from the opening quote, one byte before raw, to the end of the
  // input. A result of 0 is taken as a malformed string.
  const char* quote = raw - 1;
  if (json::decode_string(std::string_view(quote, static_cast<std::size_t>(end - quote)), decoded) == 0)
    return false;
  equal = decoded == name;
  return true;
}

// Reads the records by recursive descent over one Walker. Every method returns false once a read
// has failed, and every caller passes that false straight up, so reading stops at the first
// problem.
class ChatReader {
 public:
  explicit ChatReader(Walker& walker) : w_(walker) {}

  bool request(od::document& document, ChatCompletionRequest& out);

 private:
  bool message(od::value value, ChatMessage& out);
  bool role(od::value value, MessageRole& out);
  bool content(od::value value, MessageContent& out);
  bool part(od::value value, ContentPart& out);
  bool image_url(od::value value, ImageUrl& out);
  bool tool(od::value value, Tool& out);
  bool tool_function(od::value value, ToolFunction& out);
  bool tool_call(od::value value, ToolCall& out);
  bool tool_call_function(od::value value, ToolCallFunction& out);
  bool tool_choice(od::value value, ToolChoice& out);
  bool tool_choice_object(od::value value, ToolChoiceObject& out);
  bool stream_options(od::value value, StreamOptions& out);

  bool string(std::string_view name, od::value value, std::string& out) {
    // The key scope is held across the read, so a failure inside the value is reported under this
    // field's name in the path.
    auto scope = w_.key(name);
    return w_.string(value, out);
  }
  // A value that may be null (absent); `read(value, T&)` reads the rest.
  template <typename T, typename Read>
  bool optional(std::string_view name, od::value value, std::optional<T>& out, Read&& read) {
    auto scope = w_.key(name);
    bool is_null = false;
    // An explicit null counts as absent and resets the optional. Any other value is read by `read`
    // into a freshly emplaced T, which replaces whatever the optional held before.
    if (!w_.null(value, is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    return read(value, out.emplace());
  }
  bool optional_string(std::string_view name, od::value value, std::optional<std::string>& out) {
    return optional(name, value, out, [&](od::value v, std::string& text) { return w_.string(v, text); });
  }
  // Fails with "missing field" for the first of `fields` not seen.
  bool require(const Seen& seen, const char* at,
               std::initializer_list<std::pair<unsigned, std::string_view>> fields) {
    // Fields are checked in the order given. A body missing both model and messages therefore
    // reports model.
    for (const auto& [bit, name] : fields) {
      if (!seen.has(bit)) return w_.fail_missing(at, name);
    }
    return true;
  }
  template <typename T, typename Read>
  bool list(od::value value, std::vector<T>& out, Read&& read) {
    // Each element is appended first and then filled in place by `read`. A non-array fails as a
    // type error that names "a sequence".
    return w_.array(value, "a sequence", [&](od::value item) { return read(item, out.emplace_back()); });
  }
  bool extra(std::string_view key, od::value value, ExtraFields& out);
  // Walks the value fully, so malformed JSON inside an ignored field is still rejected, but keeps
  // none of its text.
  bool drop(od::value value) { return w_.any(value, nullptr); }
  // Rejects a value that fits no variant of an untagged union (after checking
  // that it is well-formed, which comes first).
  bool no_variant(od::value value, std::string_view name) {
    // The location is taken before drop(), because drop() consumes the value.
    const char* at = Walker::location(value);
    if (!drop(value)) return false;
    std::string description = "data did not match any variant of untagged enum ";
    description += name;
    return w_.fail_data(at, description);
  }

  Walker& w_;
};

bool ChatReader::request(od::document& document, ChatCompletionRequest& out) {
  od::json_type type;
  // The type and the raw token are read first, so a top level that is not an object (a bare array,
  // say) is reported as a type error against its whole token.
  if (document.type().get(type) != simdjson::SUCCESS) return w_.fail_syntax();
  std::string_view token;
  if (document.raw_json_token().get(token) != simdjson::SUCCESS) return w_.fail_syntax();
  if (type != od::json_type::object) {
    return w_.fail_type_of_token(token, token.data(), "struct ChatCompletionRequest");
  }
  od::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS) return w_.fail_syntax();

  // Bits for the duplicate check and for require() below. Optional fields have bits too, so that
  // repeating them fails.
  enum : unsigned {
    kModel = 1U << 0,
    kMessages = 1U << 1,
    kTemperature = 1U << 2,
    kTopP = 1U << 3,
    kMaxTokens = 1U << 4,
    kStream = 1U << 5,
    kStreamOptions = 1U << 6,
    kTools = 1U << 7,
    kToolChoice = 1U << 8,
    kStop = 1U << 9,
  };
  Seen seen;
  const auto on_field = [&](std::string_view key, od::value item) -> bool {
    const auto once = [&](unsigned bit) { return seen.first(w_, bit, item, key); };
    // once() runs before the value is read, so a duplicate key fails before its value is parsed.
    if (key == "model") return once(kModel) && string("model", item, out.model);
    if (key == "messages") {
      if (!once(kMessages)) return false;
      // list() takes no field name, so the messages scope is pushed here; an element error reads
      // like "messages[0].role".
      auto scope = w_.key("messages");
      return list(item, out.messages, [&](od::value v, ChatMessage& m) { return message(v, m); });
    }
    if (key == "temperature") {
      return once(kTemperature) && optional("temperature", item, out.temperature,
                                            [&](od::value v, float& f) { return w_.f32(v, f); });
    }
    if (key == "top_p") {
      return once(kTopP) &&
             optional("top_p", item, out.top_p, [&](od::value v, float& f) { return w_.f32(v, f); });
    }
    if (key == "max_tokens") {
      return once(kMaxTokens) && optional("max_tokens", item, out.max_tokens,
                                          [&](od::value v, std::uint32_t& n) { return w_.u32(v, n); });
    }
    if (key == "stream") {
      return once(kStream) &&
             optional("stream", item, out.stream, [&](od::value v, bool& b) { return w_.boolean(v, b); });
    }
    if (key == "stream_options") {
      return once(kStreamOptions) &&
             optional("stream_options", item, out.stream_options,
                      [&](od::value v, StreamOptions& o) { return stream_options(v, o); });
    }
    if (key == "tools") {
      return once(kTools) && optional("tools", item, out.tools, [&](od::value v, std::vector<Tool>& tools) {
               return list(v, tools, [&](od::value t, Tool& one) { return tool(t, one); });
             });
    }
    if (key == "tool_choice") {
      return once(kToolChoice) && optional("tool_choice", item, out.tool_choice,
                                           [&](od::value v, ToolChoice& c) { return tool_choice(v, c); });
    }
    if (key == "stop") {
      return once(kStop) &&
             optional("stop", item, out.stop, [&](od::value v, std::vector<std::string>& stop) {
               return list(v, stop, [&](od::value s, std::string& text) { return w_.string(s, text); });
             });
    }
    // Any key not matched above is kept as raw JSON in out.extra, to be written back after the
    // known keys.
    return extra(key, item, out.extra);
  };
  if (!w_.fields(object, on_field)) return false;
  // Missing fields are checked only after the whole object has been walked, and are reported at
  // the object's opening position. A malformed later field is therefore reported before a missing
  // one.
  if (!require(seen, token.data(), {{kModel, "model"}, {kMessages, "messages"}})) return false;
  // Only whitespace may follow the object.
  const char* rest = nullptr;
  // A successful location means input is still unread after the object (for example `{...} x`),
  // which is a syntax problem.
  if (document.current_location().get(rest) == simdjson::SUCCESS) return w_.fail_syntax();
  return true;
}

bool ChatReader::message(od::value value, ChatMessage& out) {
  enum : unsigned {
    kRole = 1U << 0,
    kContent = 1U << 1,
    kName = 1U << 2,
    kToolCallId = 1U << 3,
    kToolCalls = 1U << 4
  };
  // The start of the message is kept so that a missing role or content can point at it after the
  // walk.
  const char* at = Walker::location(value);
  Seen seen;
  const auto on_field = [&](std::string_view key, od::value item) -> bool {
    const auto once = [&](unsigned bit) { return seen.first(w_, bit, item, key); };
    if (key == "role") {
      if (!once(kRole)) return false;
      auto scope = w_.key("role");
      return role(item, out.role);
    }
    if (key == "content") {
      if (!once(kContent)) return false;
      auto scope = w_.key("content");
      return content(item, out.content);
    }
    if (key == "name") {
      return once(kName) && optional_string("name", item, out.name);
    }
    if (key == "tool_call_id") {
      return once(kToolCallId) && optional_string("tool_call_id", item, out.tool_call_id);
    }
    if (key == "tool_calls") {
      return once(kToolCalls) &&
             optional("tool_calls", item, out.tool_calls, [&](od::value v, std::vector<ToolCall>& calls) {
               return list(v, calls, [&](od::value c, ToolCall& call) { return tool_call(c, call); });
             });
    }
    return extra(key, item, out.extra);
  };
  // object() rejects a non-object with a type error naming "struct ChatMessage" and hands each key
  // to on_field.
  if (!w_.object(value, "struct ChatMessage", on_field)) return false;
  // Only role and content are required. name, tool_call_id and tool_calls may be absent or null.
  return require(seen, at, {{kRole, "role"}, {kContent, "content"}});
}

bool ChatReader::role(od::value value, MessageRole& out) {
  const char* at = Walker::location(value);
  std::string_view name;
  // A non-string is a type error naming the enum; any other failure of get_string is treated as
  // syntax.
  if (auto error = value.get_string().get(name)) {
    return error == simdjson::INCORRECT_TYPE ? w_.fail_type(value, "enum MessageRole") : w_.fail_syntax();
  }
  if (name == "system") {
    out = MessageRole::System;
  } else if (name == "user") {
    out = MessageRole::User;
  } else if (name == "assistant") {
    out = MessageRole::Assistant;
  } else if (name == "tool") {
    out = MessageRole::Tool;
  } else {
    std::string description = "unknown variant `";
    // The received name is escaped for display. "admin" yields "unknown variant `admin`, expected
    // one of …".
    json::append_debug_escaped(description, name);
    description += "`, expected one of `system`, `user`, `assistant`, `tool`";
    return w_.fail_data(at, description);
  }
  return true;
}

bool ChatReader::content(od::value value, MessageContent& out) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return w_.fail_syntax();
  if (type == od::json_type::string) {
    // The variant is switched first and then filled in place through the mutable accessor.
    out = MessageContent(std::string());
    return w_.string(value, out.text());
  }
  if (type == od::json_type::array) {
    out = MessageContent(MessageContent::Parts());
    return list(value, out.parts(), [&](od::value v, ContentPart& p) { return part(v, p); });
  }
  // Numbers, objects, booleans and null fit neither form; they are still walked for
  // well-formedness before the data error.
  return no_variant(value, "MessageContent");
}

bool ChatReader::part(od::value value, ContentPart& out) {
  const char* at = Walker::location(value);
  od::object object;
  if (auto error = value.get_object().get(object)) {
    // A non-object part is a type error, and any other failure is syntax.
    return error == simdjson::INCORRECT_TYPE ? w_.fail_type(value, "internally tagged enum ContentPart")
                                             : w_.fail_syntax();
  }
  // The tag may follow the variant's own field, so find it first. This pass
  // decodes nothing into the parser's string buffer, which has room for each
  // string of the document only once.
  std::string_view tag;  // raw token of the first "type" value
  bool has_tag = false;
  // First pass: look only for the "type" key and keep its raw token, so that variant fields which
  // come before the tag can still be read in the second pass.
  for (auto field : object) {
    od::raw_json_string raw;
    od::value item;
    bool is_type = false;
    if (field.key().get(raw) != simdjson::SUCCESS || field.value().get(item) != simdjson::SUCCESS ||
        !raw_key_is(raw.raw(), w_.input(), "type", is_type)) {
      return w_.fail_syntax();
    }
    if (is_type) {
      tag = json::trim_space(item.raw_json_token());
      has_tag = true;
      // The first "type" key supplies the tag. A second one is caught as a duplicate by Seen in
      // the second pass.
      break;
    }
  }
  bool not_empty = false;
  // Rewinds the object so that fields() can walk it again from its first key.
  if (object.reset().get(not_empty) != simdjson::SUCCESS) return w_.fail_syntax();

  enum class Variant : std::uint8_t { Unknown, Text, Image } variant = Variant::Unknown;
  std::string name;
  // A tag that is not a string leaves the variant Unknown; it is reported as a type error after
  // the walk.
  if (has_tag && !tag.empty() && tag[0] == '"') {
    // The decoded string must use up the whole token; otherwise the token is malformed.
    if (json::decode_string(tag, name) != tag.size()) return w_.fail_syntax();
    if (name == "text") variant = Variant::Text;
    if (name == "image_url") variant = Variant::Image;
  }

  enum : unsigned { kType = 1U << 0, kField = 1U << 1 };
  Seen seen;
  std::string text;
  ImageUrl image;
  const auto on_field = [&](std::string_view key, od::value item) -> bool {
    // The tag was already used in the first pass, so here it is only checked for duplicates and
    // skipped.
    if (key == "type") return seen.first(w_, kType, item, key) && drop(item);
    // A field is read only if it belongs to the tagged variant. {"type":"text","image_url":{}}
    // ignores image_url, and an Unknown tag drops every field.
    if (variant == Variant::Text && key == "text") {
      return seen.first(w_, kField, item, key) && string("text", item, text);
    }
    if (variant == Variant::Image && key == "image_url") {
      if (!seen.first(w_, kField, item, key)) return false;
      auto scope = w_.key("image_url");
      return image_url(item, image);
    }
    return drop(item);
  };
  if (!w_.fields(object, on_field)) return false;

  // Problems with the tag come after the part has been read whole.
  if (!has_tag) return w_.fail_missing(at, "type");
  if (variant == Variant::Unknown) {
    auto scope = w_.key("type");
    // A non-string tag such as 5 is a type error expecting a variant identifier, reported at the
    // tag's own location.
    if (tag.empty() || tag[0] != '"') return w_.fail_type_of_token(tag, tag.data(), "variant identifier");
    std::string description = "unknown variant `";
    json::append_debug_escaped(description, name);
    description += "`, expected `text` or `image_url`";
    return w_.fail_data(tag.data(), description);
  }
  // {"type":"text"} fails here with missing field text, reported at the start of the part.
  if (!seen.has(kField)) return w_.fail_missing(at, variant == Variant::Text ? "text" : "image_url");
  if (variant == Variant::Text) {
    out.value = ContentPart::Text{std::move(text)};
  } else {
    out.value = ContentPart::Image{std::move(image)};
  }
  return true;
}

bool ChatReader::image_url(od::value value, ImageUrl& out) {
  enum : unsigned { kUrl = 1U << 0, kDetail = 1U << 1 };
  const char* at = Walker::location(value);
  Seen seen;
  const auto on_field = [&](std::string_view key, od::value item) -> bool {
    // Unknown keys are dropped, not kept; only the top level and messages keep extras.
    if (key == "url") return seen.first(w_, kUrl, item, key) && string("url", item, out.url);
    if (key == "detail") {
      return seen.first(w_, kDetail, item, key) && optional_string("detail", item, out.detail);
    }
    return drop(item);
  };
  if (!w_.object(value, "struct ImageUrl", on_field)) return false;
  return require(seen, at, {{kUrl, "url"}});
}

bool ChatReader::tool(od::value value, Tool& out) {
  enum : unsigned { kType = 1U << 0, kFunction = 1U << 1 };
  const char* at = Walker::location(value);
  Seen seen;
  const auto on_field = [&](std::string_view key, od::value item) -> bool {
    if (key == "type") return seen.first(w_, kType, item, key) && string("type", item, out.type);
    if (key == "function") {
      if (!seen.first(w_, kFunction, item, key)) return false;
      auto scope = w_.key("function");
      return tool_function(item, out.function);
    }
    return drop(item);
  };
  if (!w_.object(value, "struct Tool", on_field)) return false;
  return require(seen, at, {{kType, "type"}, {kFunction, "function"}});
}

bool ChatReader::tool_function(od::value value, ToolFunction& out) {
  enum : unsigned { kName = 1U << 0, kDescription = 1U << 1, kParameters = 1U << 2 };
  const char* at = Walker::location(value);
  Seen seen;
  const auto on_field = [&](std::string_view key, od::value item) -> bool {
    if (key == "name") return seen.first(w_, kName, item, key) && string("name", item, out.name);
    if (key == "description")
      return seen.first(w_, kDescription, item, key) && string("description", item, out.description);
    if (key == "parameters") {
      if (!seen.first(w_, kParameters, item, key)) return false;
      auto scope = w_.key("parameters");
      // The parameters are captured as raw JSON text, not decoded into records. The text is
      // cleared first so the captured value is all it holds.
      out.parameters.text.clear();
      return w_.any(item, &out.parameters.text);
    }
    return drop(item);
  };
  if (!w_.object(value, "struct ToolFunction", on_field)) return false;
  // All three fields are required, description included, so a function without one is rejected.
  return require(seen, at, {{kName, "name"}, {kDescription, "description"}, {kParameters, "parameters"}});
}

bool ChatReader::tool_call(od::value value, ToolCall& out) {
  enum : unsigned { kId = 1U << 0, kType = 1U << 1, kFunction = 1U << 2 };
  const char* at = Walker::location(value);
  Seen seen;
  const auto on_field = [&](std::string_view key, od::value item) -> bool {
    if (key == "id") return seen.first(w_, kId, item, key) && string("id", item, out.id);
    if (key == "type") return seen.first(w_, kType, item, key) && string("type", item, out.type);
    if (key == "function") {
      if (!seen.first(w_, kFunction, item, key)) return false;
      auto scope = w_.key("function");
      return tool_call_function(item, out.function);
    }
    return drop(item);
  };
  if (!w_.object(value, "struct ToolCall", on_field)) return false;
  return require(seen, at, {{kId, "id"}, {kType, "type"}, {kFunction, "function"}});
}

bool ChatReader::tool_call_function(od::value value, ToolCallFunction& out) {
  enum : unsigned { kName = 1U << 0, kArguments = 1U << 1 };
  const char* at = Walker::location(value);
  Seen seen;
  const auto on_field = [&](std::string_view key, od::value item) -> bool {
    if (key == "name") return seen.first(w_, kName, item, key) && string("name", item, out.name);
    if (key == "arguments")
      return seen.first(w_, kArguments, item, key) && string("arguments", item, out.arguments);
    return drop(item);
  };
  if (!w_.object(value, "struct ToolCallFunction", on_field)) return false;
  return require(seen, at, {{kName, "name"}, {kArguments, "arguments"}});
}

bool ChatReader::tool_choice(od::value value, ToolChoice& out) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return w_.fail_syntax();
  if (type == od::json_type::string) {
    std::string mode;
    if (!w_.string(value, mode)) return false;
    out.value = std::move(mode);
    return true;
  }
  if (type == od::json_type::object) {
    ToolChoiceObject object;
    if (!tool_choice_object(value, object)) return false;
    out.value = std::move(object);
    return true;
  }
  return no_variant(value, "ToolChoice");
}

bool ChatReader::tool_choice_object(od::value value, ToolChoiceObject& out) {
  enum : unsigned { kType = 1U << 0, kFunction = 1U << 1, kName = 1U << 2 };
  const char* at = Walker::location(value);
  Seen seen;
  // The nested function object shares this reader's Seen through the kName bit, so the name check
  // below can see it.
  const auto on_function_field = [&](std::string_view key, od::value item) -> bool {
    if (key == "name") return seen.first(w_, kName, item, key) && string("name", item, out.function.name);
    return drop(item);
  };
  const auto on_field = [&](std::string_view key, od::value item) -> bool {
    if (key == "type") return seen.first(w_, kType, item, key) && string("type", item, out.type);
    if (key == "function") {
      if (!seen.first(w_, kFunction, item, key)) return false;
      auto scope = w_.key("function");
      const char* function_at = Walker::location(item);
      if (!w_.object(item, "struct ToolChoiceFunction", on_function_field)) return false;
      // Checked right after the nested object and reported at the object's own start, so a missing
      // name wins over a missing outer type.
      return seen.has(kName) || w_.fail_missing(function_at, "name");
    }
    return drop(item);
  };
  if (!w_.object(value, "struct ToolChoiceObject", on_field)) return false;
  return require(seen, at, {{kType, "type"}, {kFunction, "function"}});
}

bool ChatReader::stream_options(od::value value, StreamOptions& out) {
  const char* at = Walker::location(value);
  Seen seen;
  const auto on_field = [&](std::string_view key, od::value item) -> bool {
    if (key == "include_usage") {
      // include_usage is the only known field and takes bit 1.
      if (!seen.first(w_, 1U, item, key)) return false;
      auto scope = w_.key("include_usage");
      return w_.boolean(item, out.include_usage);
    }
    return drop(item);
  };
  if (!w_.object(value, "struct StreamOptions", on_field)) return false;
  // include_usage is required even though the record defaults it to false; {} is rejected.
  return require(seen, at, {{1U, "include_usage"}});
}

bool ChatReader::extra(std::string_view key, od::value value, ExtraFields& out) {
  std::string text;
  // Any JSON value is accepted and captured as text; it must still be well-formed.
  if (!w_.any(value, &text)) return false;
  auto it = out.find(key);  // a key given twice keeps its last value
  if (it != out.end()) {
    it->second.text = std::move(text);
  } else {
    out.emplace(std::string(key), RawJson{std::move(text)});
  }
  return true;
}

}  // namespace

Expected<ChatCompletionRequest, JsonReadError> read_chat_request(std::string_view body) {
  return json::with_parser(
      body,
      [](od::parser& parser,
         simdjson::padded_string_view padded) -> Expected<ChatCompletionRequest, JsonReadError> {
        // The Walker sees the padded input so that error locations can be turned into line and
        // column. Diagnose mode is passed for this reading.
        Walker walker(std::string_view(padded.data(), padded.length()), Walker::Mode::Diagnose);
        ChatCompletionRequest request;
        od::document document;
        // If the parser cannot even start on the body, that counts as a syntax failure.
        const bool ok = parser.iterate(padded).get(document) == simdjson::SUCCESS
                            ? ChatReader(walker).request(document, request)
                            : walker.fail_syntax();
        // Whatever the first failure recorded in the walker was becomes the error result; the
        // partly filled request is dropped.
        if (!ok) return unexpected(walker.take_error());
        return request;
      });
}

}  // namespace quorvel

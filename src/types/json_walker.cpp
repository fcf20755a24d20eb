#include "types/json_walker.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "types/json_string.h"
#include "types/json_syntax.h"

namespace quorvel::json {
simdjson::padded_string_view ParserBuffers::pad(std::string_view input) {
  const std::size_t needed = input.size() + simdjson::SIMDJSON_PADDING;
  if (needed > capacity_) {
    capacity_ = std::max(needed, capacity_ + capacity_ / 2);
    buffer_ = std::make_unique<char[]>(capacity_);
  }
  if (!input.empty()) std::memcpy(buffer_.get(), input.data(), input.size());
  // Zero padding: simdjson may look at these bytes, and stale bytes of an
  // earlier document must not look like a continuation of this one.
  std::memset(buffer_.get() + input.size(), 0, simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(buffer_.get(), input.size(), capacity_);
}

void Walker::fail(bool syntax, std::string message) {
  if (failed_) return;  // the first failure is the one reported
  failed_ = true;
  error_ = JsonReadError{syntax, std::move(message)};
}

bool Walker::fail_syntax() {
  if (failed_) return false;
  if (mode_ == Mode::Quiet) {
    failed_ = true;
    return false;
  }
  std::optional<SyntaxError> problem = find_syntax_error(input_, kMaxJsonDepth);
  if (problem) {
    fail(true, problem->description + position_text(input_, problem->offset, problem->at_end));
  } else {
    // simdjson refused a document the checker accepts: still a rejection.
    fail(true, "invalid JSON");
  }
  return false;
}

bool Walker::fail_data(const char* at, std::string_view description) {
  if (failed_) return false;
  if (mode_ == Mode::Quiet) {
    failed_ = true;
    return false;
  }
  std::string message = path_text();
  if (!message.empty()) message += ": ";
  message += description;
  std::size_t offset = input_.size();
  if (at >= input_.data() && at <= input_.data() + input_.size())
    offset = static_cast<std::size_t>(at - input_.data());
  message += position_text(input_, offset, offset >= input_.size());
  fail(false, std::move(message));
  return false;
}

bool Walker::fail_type(od::value& value, std::string_view expected) {
  const char* at = location(value);
  std::string what;
  if (!describe(value, what)) return false;
  std::string description = "invalid type: ";
  description += what;
  description += ", expected ";
  description += expected;
  return fail_data(at, description);
}

bool Walker::fail_type_of_token(std::string_view token, const char* at, std::string_view expected) {
  std::string what;
  token = trim_space(token);
  if (!token.empty() && token[0] == '[') {
    what = "sequence";
  } else if (!token.empty() && token[0] == '{') {
    what = "map";
  } else if (!describe_token(token, what)) {
    return false;
  }
  std::string description = "invalid type: ";
  description += what;
  description += ", expected ";
  description += expected;
  return fail_data(at, description);
}

bool Walker::fail_missing(const char* at, std::string_view field) {
  std::string description = "missing field `";
  description += field;
  description += '`';
  return fail_data(at, description);
}

bool Walker::fail_duplicate(const char* at, std::string_view field) {
  std::string description = "duplicate field `";
  description += field;
  description += '`';
  return fail_data(at, description);
}

std::string Walker::path_text() const {
  std::string text;
  for (const Segment& segment : path_) {
    if (segment.is_index) {
      text += '[';
      text += std::to_string(segment.index);
      text += ']';
    } else {
      if (!text.empty()) text += '.';
      text += segment.key;
    }
  }
  return text;
}

bool Walker::enter() {
  // Past the limit the plain checker reports "recursion limit exceeded" at the
  // same container (or an earlier syntax error, if there is one).
  if (depth_ >= kMaxJsonDepth) return fail_syntax();
  ++depth_;
  return true;
}

bool Walker::describe(od::value& value, std::string& out) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return fail_syntax();
  if (type == od::json_type::array) {
    out = "sequence";
    return true;
  }
  if (type == od::json_type::object) {
    out = "map";
    return true;
  }
  return describe_token(trim_space(value.raw_json_token()), out);
}

bool Walker::describe_token(std::string_view token, std::string& out) {
  if (token == "null") {
    out = "null";
  } else if (token == "true" || token == "false") {
    out = "boolean `";
    out += token;
    out += '`';
  } else if (!token.empty() && token[0] == '"') {
    std::string text;
    if (decode_string(token, text) != token.size()) return fail_syntax();
    out = "string \"";
    append_debug_escaped(out, text);
    out += '"';
  } else {
    Number number;
    if (parse_number(token, number) != NumberStatus::Ok) return fail_syntax();
    out = number.kind == Number::Kind::Float ? "floating point `" : "integer `";
    append_number(out, number);
    out += '`';
  }
  return true;
}

bool Walker::string(od::value value, std::string& out) {
  std::string_view text;
  if (auto error = value.get_string().get(text)) {
    return error == simdjson::INCORRECT_TYPE ? fail_type(value, "a string") : fail_syntax();
  }
  out.assign(text);
  return true;
}

bool Walker::boolean(od::value value, bool& out) {
  if (auto error = value.get_bool().get(out)) {
    return error == simdjson::INCORRECT_TYPE ? fail_type(value, "a boolean") : fail_syntax();
  }
  return true;
}

bool Walker::null(od::value& value, bool& is_null) {
  // simdjson answers an error for a malformed literal such as "nul".
  if (value.is_null().get(is_null) != simdjson::SUCCESS) return fail_syntax();
  return true;
}

bool Walker::f32(od::value value, float& out) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return fail_syntax();
  if (type != od::json_type::number) return fail_type(value, "f32");
  const std::string_view token = value.raw_json_token();
  Number number;
  if (parse_number(token, number) != NumberStatus::Ok) return fail_syntax();
  double wide = number.as_double();
  // Values up to half a step above the largest float still round to it (its
  // shortest text, 3.4028235e38, is such a value); beyond that lies infinity.
  constexpr double kFloatLimit = 3.4028235677973366e38;  // FLT_MAX + 2^103
  if (!(std::fabs(wide) < kFloatLimit)) {
    std::string description = "invalid value: floating point `";
    append_double(description, wide);
    description += "`, expected f32";
    return fail_data(token.data(), description);
  }
  if (std::fabs(wide) > static_cast<double>(FLT_MAX))
    wide = std::copysign(static_cast<double>(FLT_MAX), wide);
  out = static_cast<float>(wide);
  return true;
}

bool Walker::u32(od::value value, std::uint32_t& out) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return fail_syntax();
  if (type != od::json_type::number) return fail_type(value, "u32");
  const std::string_view token = value.raw_json_token();
  Number number;
  if (parse_number(token, number) != NumberStatus::Ok) return fail_syntax();
  if (number.kind == Number::Kind::Float) return fail_type(value, "u32");
  if (number.kind == Number::Kind::Unsigned && number.u <= std::numeric_limits<std::uint32_t>::max()) {
    out = static_cast<std::uint32_t>(number.u);
    return true;
  }
  std::string description = "invalid value: integer `";
  append_number(description, number);
  description += "`, expected u32";
  return fail_data(token.data(), description);
}

bool Walker::any(od::value value, std::string* out) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return fail_syntax();
  switch (type) {
    case od::json_type::object:
      return any_object(value, out);
    case od::json_type::array: {
      od::array array;
      if (value.get_array().get(array) != simdjson::SUCCESS) return fail_syntax();
      if (!enter()) return false;
      if (out != nullptr) *out += '[';
      bool first = true;
      for (auto element : array) {
        od::value item;
        if (element.get(item) != simdjson::SUCCESS) return fail_syntax();
        if (out != nullptr && !first) *out += ',';
        first = false;
        if (!any(item, out)) return false;
      }
      if (out != nullptr) *out += ']';
      --depth_;
      return true;
    }
    case od::json_type::string: {
      std::string_view text;
      if (value.get_string().get(text) != simdjson::SUCCESS) return fail_syntax();
      if (out != nullptr) append_json_string(*out, text);
      return true;
    }
    case od::json_type::number: {
      // Parsed from the token rather than by simdjson: integers that do not fit
      // 64 bits become doubles.
      Number number;
      if (parse_number(value.raw_json_token(), number) != NumberStatus::Ok) return fail_syntax();
      if (out != nullptr) append_number(*out, number);
      return true;
    }
    case od::json_type::boolean: {
      bool flag = false;
      if (value.get_bool().get(flag) != simdjson::SUCCESS) return fail_syntax();
      if (out != nullptr) *out += flag ? "true" : "false";
      return true;
    }
    case od::json_type::null: {
      bool is_null = false;
      if (value.is_null().get(is_null) != simdjson::SUCCESS || !is_null) return fail_syntax();
      if (out != nullptr) *out += "null";
      return true;
    }
  }
  return fail_syntax();
}

bool Walker::any_object(od::value& value, std::string* out) {
  od::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return fail_syntax();
  if (!enter()) return false;
  const std::size_t base = entries_.size();
  const std::size_t start = out != nullptr ? out->size() : 0;
  if (out != nullptr) *out += '{';
  // Members are written in arrival order; only when the keys do not arrive
  // strictly ascending is the text rearranged (the usual case needs no copy).
  bool ascending = true;
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return fail_syntax();
    od::value item;
    if (field.value().get(item) != simdjson::SUCCESS) return fail_syntax();
    if (out == nullptr) {
      if (!any(item, nullptr)) return false;
      continue;
    }
    if (entries_.size() > base) {
      if (!(entries_.back().key < key)) ascending = false;
      *out += ',';
    }
    const std::size_t begin = out->size();
    append_json_string(*out, key);
    *out += ':';
    if (!any(item, out)) return false;
    entries_.push_back({key, begin, out->size()});
  }
  if (out != nullptr) {
    if (!ascending) {
      const std::string members = out->substr(start);
      const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(base);
      std::stable_sort(first, entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
      out->resize(start + 1);
      bool wrote = false;
      for (auto it = first; it != entries_.end(); ++it) {
        if (it + 1 != entries_.end() && (it + 1)->key == it->key) continue;  // a later duplicate wins
        if (wrote) *out += ',';
        wrote = true;
        out->append(members, it->begin - start, it->end - it->begin);
      }
    }
    *out += '}';
  }
  entries_.resize(base);
  --depth_;
  return true;
}

}  // namespace quorvel::json

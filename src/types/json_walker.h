#pragma once
// Strict reading on simdjson On-Demand, shared by the chat request reader and
// the usage reader (internal to quorvel_types: the only header that includes
// simdjson).
//
// A Walker reads one document. Every value it is handed gets consumed and
// validated, including values that are dropped, so a document is accepted only
// when it is well-formed JSON as a whole. The first failure is kept: a syntax
// problem (described by the plain checker in json_syntax.h, which finds the
// first one in the document) or a data problem (prefixed with the path of the
// value being read). Readers return false as soon as a Walker call does.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/chat_json.h"
#include "types/json_number.h"

namespace quorvel::json {

namespace od = simdjson::ondemand;

// A parser and a padded copy of the input (simdjson reads past the end of its
// input), reused between documents. One per thread; not reentrant.
class ParserBuffers {
 public:
  // The padded copy of `input` to hand to `parser`.
  simdjson::padded_string_view pad(std::string_view input);

  od::parser parser;

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

// Runs `read(parser, padded)` with this thread's buffers, or with fresh ones
// for large inputs: the buffers take about seven times the input (a 2 MiB body
// would leave 14 MB behind in every thread that read one).
template <typename Read>
auto with_parser(std::string_view input, Read&& read) {
  static constexpr std::size_t kKeepBytes = 512 * 1024;
  if (input.size() > kKeepBytes) {
    auto buffers = std::make_unique<ParserBuffers>();
    return read(buffers->parser, buffers->pad(input));
  }
  thread_local ParserBuffers buffers;
  return read(buffers.parser, buffers.pad(input));
}

class Walker {
 public:
  enum class Mode : std::uint8_t {
    Diagnose,  // build the error message of the first failure
    Quiet,     // only remember that something failed
  };

  // `input` is the padded copy: positions simdjson reports point into it.
  Walker(std::string_view input, Mode mode) : input_(input), mode_(mode) { path_.reserve(16); }

  // ---- Failures; each returns false.
  bool fail_syntax();
  bool fail_data(const char* at, std::string_view description);
  // "invalid type: <what the value is>, expected <expected>"; a syntax failure
  // when the value itself is malformed.
  bool fail_type(od::value& value, std::string_view expected);
  bool fail_type_of_token(std::string_view token, const char* at, std::string_view expected);
  bool fail_missing(const char* at, std::string_view field);
  bool fail_duplicate(const char* at, std::string_view field);
  bool failed() const { return failed_; }
  JsonReadError take_error() { return std::move(error_); }

  // ---- Path of the value being read, for data failures.
  class [[nodiscard]] Scope {
   public:
    explicit Scope(Walker& walker) : walker_(walker) {}
    ~Scope() { walker_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Walker& walker_;
  };
  Scope key(std::string_view name) {  // `name` must outlive the scope
    path_.push_back({name, 0, false});
    return Scope(*this);
  }
  Scope index(std::size_t i) {
    path_.push_back({{}, i, true});
    return Scope(*this);
  }

  // ---- Containers. The callbacks return false to stop (after a failure).
  template <typename OnField>  // bool(std::string_view key, od::value value)
  bool fields(od::object& object, OnField&& on_field);
  template <typename OnField>
  bool object(od::value value, std::string_view expected, OnField&& on_field);
  template <typename OnElement>  // bool(od::value value), run inside the element's path scope
  bool array(od::value value, std::string_view expected, OnElement&& on_element);

  // ---- Scalars; `expected` names the wanted type in failures.
  bool string(od::value value, std::string& out);
  bool boolean(od::value value, bool& out);
  bool f32(od::value value, float& out);
  bool u32(od::value value, std::uint32_t& out);
  // true in `is_null` (and the null consumed) when the value is null.
  bool null(od::value& value, bool& is_null);
  // Any JSON value: appended to `out` in canonical form (object keys sorted by
  // byte, the last of repeated keys kept, numbers re-written), or only
  // validated when `out` is null.
  bool any(od::value value, std::string* out);

  static const char* location(od::value& value) { return value.raw_json_token().data(); }
  std::string_view input() const { return input_; }

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  struct Entry {  // one member of an object being canonicalised
    std::string_view key;
    std::size_t begin;  // its `"key":value` text in the output
    std::size_t end;
  };

  bool any_object(od::value& value, std::string* out);
  bool describe(od::value& value, std::string& out);
  bool describe_token(std::string_view token, std::string& out);
  bool enter();
  void fail(bool syntax, std::string message);
  std::string path_text() const;

  std::string_view input_;
  Mode mode_;
  bool failed_ = false;
  JsonReadError error_;
  std::vector<Segment> path_;
  std::vector<Entry> entries_;  // a stack: each object level owns a suffix
  std::size_t depth_ = 0;
};

// ---- Template definitions.

template <typename OnField>
bool Walker::fields(od::object& object, OnField&& on_field) {
  if (!enter()) return false;
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return fail_syntax();
    od::value item;
    if (field.value().get(item) != simdjson::SUCCESS) return fail_syntax();
    if (!on_field(key, item)) return false;
  }
  --depth_;
  return true;
}

template <typename OnField>
bool Walker::object(od::value value, std::string_view expected, OnField&& on_field) {
  od::object object;
  if (auto error = value.get_object().get(object)) {
    return error == simdjson::INCORRECT_TYPE ? fail_type(value, expected) : fail_syntax();
  }
  return fields(object, on_field);
}

template <typename OnElement>
bool Walker::array(od::value value, std::string_view expected, OnElement&& on_element) {
  od::array array;
  if (auto error = value.get_array().get(array)) {
    return error == simdjson::INCORRECT_TYPE ? fail_type(value, expected) : fail_syntax();
  }
  if (!enter()) return false;
  std::size_t i = 0;
  for (auto element : array) {
    od::value item;
    if (element.get(item) != simdjson::SUCCESS) return fail_syntax();
    Scope scope = index(i++);
    if (!on_element(item)) return false;
  }
  --depth_;
  return true;
}

}  // namespace quorvel::json

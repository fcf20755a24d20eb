#pragma once
// One node of a parsed configuration document, read as the value types of the
// configuration records. Internal to the configuration loader.
//
// Failures throw YamlReadError with a message that names the key path, the
// expected type and the node's position ("server.bind: invalid type: found a
// mapping, expected a string at line 2 column 9"). A message never contains
// the offending value: a value may be a credential.
//
// An empty value (YAML null) reads as an empty mapping, an empty list and an
// absent optional text; where a text, number or boolean is required it is a
// type error.

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Thrown while reading a document; the loader turns it into ConfigError::Parse.
class YamlReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// " at line L column C" for a 0-based mark (yaml-cpp counts from 0), or empty
// when the mark is unknown.
std::string yaml_position(const YAML::Mark& mark);

// Throws YamlReadError for the first key given twice in any mapping of the
// document. Aliased nodes are checked once, so cyclic or heavily aliased
// documents stay linear.
void check_duplicate_keys(const YAML::Node& root);

class YamlValue {
 public:
  struct Entry;

  // `expand_merges`: whether "<<" keys merge their mappings into the mapping
  // that holds them (true) or are ordinary unknown keys (false).
  YamlValue(YAML::Node node, std::string path, bool expand_merges)
      : node_(std::move(node)), path_(std::move(path)), expand_merges_(expand_merges) {}

  std::string text() const;
  std::optional<std::string> optional_text() const;
  bool boolean() const;
  float float32() const;

  template <typename T>
  T unsigned_integer() const {
    return static_cast<T>(unsigned_in_range(std::numeric_limits<T>::max(), unsigned_type_name<T>()));
  }

  // The entries of a mapping in document order. With merge expansion, "<<"
  // entries are replaced by the entries of the mappings they name that the
  // mapping does not define itself (earlier merged mappings win).
  std::vector<Entry> entries() const;
  // The items of a sequence.
  std::vector<YamlValue> items() const;

  [[noreturn]] void fail(std::string_view what) const;

 private:
  template <typename T>
  static constexpr std::string_view unsigned_type_name() {
    if constexpr (sizeof(T) == 1) return "an unsigned 8-bit integer";
    if constexpr (sizeof(T) == 4) return "an unsigned 32-bit integer";
    return "an unsigned 64-bit integer";
  }
  std::uint64_t unsigned_in_range(std::uint64_t max, std::string_view expected) const;
  [[noreturn]] void fail_type(std::string_view expected) const;
  YamlValue child(std::string child_path, YAML::Node node) const;
  void add_entry(const YAML::Node& key, const YAML::Node& value, std::vector<Entry>& out) const;
  void merge_into(std::vector<Entry>& out, const std::vector<YAML::Node>& merges) const;

  YAML::Node node_;
  std::string path_;
  bool expand_merges_;
};

struct YamlValue::Entry {
  std::string key;  // the key's text; empty for a key that is not a scalar
  YamlValue value;
};

}  // namespace quorvel

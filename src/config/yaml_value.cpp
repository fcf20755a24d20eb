/*
 * Turns yaml-cpp nodes into configuration values. Plain scalars are classified by their YAML 1.2
 * core-schema spelling, and numbers are parsed with range checks. Mappings and sequences are
 * walked into child values that carry dotted key paths and, on request, have "<<" merges expanded.
 * Each YamlValue holds its node, its path and the merge flag, and passes the flag on to every
 * child through child(). Every failure goes through fail(), which adds the path and position and
 * throws YamlReadError. NodeSet lets check_duplicate_keys and merge_into visit each aliased node
 * only once.
 */
#include "config/yaml_value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "error/quote.h"

namespace quorvel {
namespace {

constexpr std::string_view kMergeKey = "<<";

// How a plain scalar resolves under the YAML 1.2 core schema.
enum class ScalarKind { Boolean, Integer, Float, Text };

// An empty string is never digits, so a bare "0x", "0o" or "+" is not an integer.
bool is_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 8    ? (c >= '0' && c <= '7')
                    : base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                 : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string_view strip_sign(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return s;
}

// The "0x" and "0o" prefixes are lowercase only and take no sign: "0X1F" and "-0x10" fail both
// branches and resolve as text.
bool is_integer(std::string_view s) {
  if (s.starts_with("0x")) return is_digits(s.substr(2), 16);
  if (s.starts_with("0o")) return is_digits(s.substr(2), 8);
  return is_digits(strip_sign(s), 10);
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, or the
// infinities and NaN spelled the YAML way.
bool is_float(std::string_view s) {
  static constexpr std::string_view kSpecial[] = {".inf",  ".Inf",  ".INF",  "+.inf", "+.Inf", "+.INF",
                                                  "-.inf", "-.Inf", "-.INF", ".nan",  ".NaN",  ".NAN"};
  for (auto special : kSpecial) {
    if (s == special) return true;
  }
  // The sign is stripped before the exponent is split off, so "-1.5e+3" reduces to "1.5" with
  // exponent digits "3". "1." and ".5" pass, while "." and "1e" fail.
  s = strip_sign(s);
  const auto exponent = s.find_first_of("eE");
  if (exponent != std::string_view::npos) {
    if (!is_digits(strip_sign(s.substr(exponent + 1)), 10)) return false;
    s = s.substr(0, exponent);
  }
  const auto dot = s.find('.');
  if (dot == std::string_view::npos) return is_digits(s, 10);
  const auto whole = s.substr(0, dot);
  const auto fraction = s.substr(dot + 1);
  if (whole.empty()) return is_digits(fraction, 10);
  return is_digits(whole, 10) && (fraction.empty() || is_digits(fraction, 10));
}

bool is_boolean(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// Quoted and block scalars and "!!str" are always text; plain scalars (and the
// core schema's own tags) resolve by their spelling.
ScalarKind scalar_kind(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const bool plain = tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
                     tag == "tag:yaml.org,2002:bool";
  if (!plain) return ScalarKind::Text;
  const std::string& s = node.Scalar();
  // The order matters because every integer spelling is also a valid float spelling: "123" must
  // stop at Integer.
  if (is_boolean(s)) return ScalarKind::Boolean;
  if (is_integer(s)) return ScalarKind::Integer;
  if (is_float(s)) return ScalarKind::Float;
  return ScalarKind::Text;
}

std::string_view describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Scalar:
      break;
    default:
      // Null and undefined nodes both end up here.
      return "null";
  }
  switch (scalar_kind(node)) {
    case ScalarKind::Boolean:
      return "a boolean";
    case ScalarKind::Integer:
      return "an integer";
    case ScalarKind::Float:
      return "a floating point number";
    case ScalarKind::Text:
      break;
  }
  return "a string";
}

bool is_merge_key(const YAML::Node& key) {
  // Only an untagged plain "<<" counts, so a quoted "<<" stays an ordinary key even when merges
  // are expanded.
  return key.IsScalar() && key.Tag() == "?" && key.Scalar() == kMergeKey;
}

// Identity of a key for duplicate detection and merging. Scalars compare by
// their text; a complex key by its structure, up to a size budget past which
// it is treated as unique (it can match no key of the schema anyway).
void append_key_identity(const YAML::Node& node, std::string& out, std::size_t& budget, bool& unique) {
  if (unique || budget == 0) {
    unique = true;
    return;
  }
  --budget;
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      // The length prefix keeps nested scalars apart: ["a","bc"] gives "[s1:as2:bc]" and
      // ["ab","c"] gives "[s2:abs1:c]".
      out += fmt::format("s{}:{}", node.Scalar().size(), node.Scalar());
      return;
    case YAML::NodeType::Sequence:
      out += '[';
      for (const auto& item : node) append_key_identity(item, out, budget, unique);
      out += ']';
      return;
    case YAML::NodeType::Map:
      out += '{';
      for (const auto& pair : node) {
        append_key_identity(pair.first, out, budget, unique);
        append_key_identity(pair.second, out, budget, unique);
      }
      out += '}';
      return;
    default:
      out += '~';
      return;
  }
}

std::optional<std::string> key_identity(const YAML::Node& key) {
  // A scalar key skips the length prefix, but it cannot collide with a complex key, whose identity
  // starts with '[', '{' or '~'.
  if (key.IsScalar()) return "s" + key.Scalar();
  std::string out;
  // The budget counts nodes, not bytes. Once it runs out, the key gets no identity and is never
  // reported as a duplicate.
  std::size_t budget = 256;
  bool unique = false;
  append_key_identity(key, out, budget, unique);
  if (unique) return std::nullopt;
  return out;
}

std::string key_display(const YAML::Node& key) {
  switch (key.Type()) {
    case YAML::NodeType::Scalar:
      return escape_control(key.Scalar());
    case YAML::NodeType::Sequence:
      return "[...]";
    case YAML::NodeType::Map:
      return "{...}";
    default:
      return "~";
  }
}

// Nodes already visited, found by position first and then by identity (two
// nodes can share a position, for example a mapping and its first key).
class NodeSet {
 public:
  // Returns false when the node was already in the set.
  bool insert(const YAML::Node& node) {
    const auto mark = node.Mark();
    // Line in the high 32 bits and column in the low 32 bits. Within a bucket, is() tells nodes
    // apart by identity, so an alias and its anchor count as the same node.
    const auto slot = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(mark.line)) << 32) |
                      static_cast<std::uint32_t>(mark.column);
    auto& bucket = nodes_[slot];
    for (const auto& seen : bucket) {
      if (seen.is(node)) return false;
    }
    bucket.push_back(node);
    return true;
  }

 private:
  std::unordered_map<std::uint64_t, std::vector<YAML::Node>> nodes_;
};

}  // namespace

std::string yaml_position(const YAML::Mark& mark) {
  // A negative line or column is treated as unknown, just like a null mark.
  if (mark.is_null() || mark.line < 0 || mark.column < 0) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

void check_duplicate_keys(const YAML::Node& root) {
  NodeSet visited;
  // An explicit stack rather than recursion, so deep nesting cannot exhaust the call stack.
  std::vector<YAML::Node> pending{root};
  while (!pending.empty()) {
    YAML::Node node = pending.back();
    pending.pop_back();
    if (!(node.IsMap() || node.IsSequence()) || !visited.insert(node)) continue;
    if (node.IsSequence()) {
      for (const auto& item : node) pending.push_back(item);
      continue;
    }
    // Keys compare by text alone, whatever their tag, so "a" and a plain a are duplicates. Two
    // "<<" keys in one mapping are rejected too.
    std::unordered_map<std::string, YAML::Mark> first_seen;
    for (const auto& pair : node) {
      if (auto identity = key_identity(pair.first)) {
        auto [it, inserted] = first_seen.emplace(std::move(*identity), pair.first.Mark());
        if (!inserted) {
          throw YamlReadError(fmt::format(
              "duplicate entry with key `{}` (first defined at line {} column {}){}", key_display(pair.first),
              it->second.line + 1, it->second.column + 1, yaml_position(pair.first.Mark())));
        }
      }
      // Keys are walked as well as values, because a complex key can itself contain a mapping with
      // duplicates.
      pending.push_back(pair.first);
      pending.push_back(pair.second);
    }
  }
}

void YamlValue::fail(std::string_view what) const {
  const auto position = yaml_position(node_.Mark());
  // At the document root the path is empty and the message starts with the error itself.
  if (path_.empty()) throw YamlReadError(fmt::format("{}{}", what, position));
  throw YamlReadError(fmt::format("{}: {}{}", path_, what, position));
}

void YamlValue::fail_type(std::string_view expected) const {
  fail(fmt::format("invalid type: found {}, expected {}", describe(node_), expected));
}

YamlValue YamlValue::child(std::string child_path, YAML::Node node) const {
  return YamlValue(std::move(node), std::move(child_path), expand_merges_);
}

std::string YamlValue::text() const {
  if (!node_.IsScalar()) fail_type("a string");
  // Any scalar is accepted as written: a number or boolean read as text keeps its spelling, for
  // example "8080".
  return node_.Scalar();
}

std::optional<std::string> YamlValue::optional_text() const {
  if (node_.IsNull()) return std::nullopt;
  return text();
}

bool YamlValue::boolean() const {
  if (!node_.IsScalar() || scalar_kind(node_) != ScalarKind::Boolean) fail_type("a boolean");
  // The kind check has already limited the spelling to the six boolean forms, so the first letter
  // alone decides.
  return node_.Scalar().front() == 't' || node_.Scalar().front() == 'T';
}

std::uint64_t YamlValue::unsigned_in_range(std::uint64_t max, std::string_view expected) const {
  if (!node_.IsScalar() || scalar_kind(node_) != ScalarKind::Integer) fail_type(expected);
  std::string_view s = node_.Scalar();
  int base = 10;
  bool negative = false;
  if (s.starts_with("0x") || s.starts_with("0o")) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // "-0" passes as 0. Any other negative number, even one too large to parse, gets the
  // negative-number message rather than the range message.
  if (negative && (ec != std::errc() || value != 0)) {
    fail(fmt::format("invalid value: found a negative number, expected {}", expected));
  }
  // The max bound gives each target type its range: for an 8-bit target, "255" passes and "256"
  // fails.
  if (ec != std::errc() || end != s.data() + s.size() || value > max) {
    fail(fmt::format("invalid value: found a number out of range, expected {}", expected));
  }
  return value;
}

float YamlValue::float32() const {
  constexpr std::string_view kExpected = "a 32-bit float";
  if (!node_.IsScalar()) fail_type(kExpected);
  const auto kind = scalar_kind(node_);
  std::string_view s = node_.Scalar();
  if (kind == ScalarKind::Integer && (s.starts_with("0x") || s.starts_with("0o"))) {
    // Hex and octal cannot carry a sign, so they go through the unsigned parser and are then
    // rounded to float.
    return static_cast<float>(unsigned_in_range(std::numeric_limits<std::uint64_t>::max(), kExpected));
  }
  if (kind != ScalarKind::Integer && kind != ScalarKind::Float) fail_type(kExpected);
  const bool negative = s.starts_with('-');
  s = strip_sign(s);
  double value = 0;
  // The sign is already stripped, so ".inf" and "+.inf" land here and get their sign applied when
  // narrowed. "-.nan" never arrives, because it resolves as text.
  if (s.ends_with("inf") || s.ends_with("Inf") || s.ends_with("INF")) {
    value = std::numeric_limits<double>::infinity();
  } else if (s.ends_with("nan") || s.ends_with("NaN") || s.ends_with("NAN")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves the value alone either way; strtod tells an
      // underflow (rounds towards zero, accepted) from an overflow.
      value = std::strtod(std::string(s).c_str(), nullptr);
      if (std::isinf(value)) {
        fail(fmt::format("invalid value: found a number out of range, expected {}", kExpected));
      }
    } else if (ec != std::errc() || end != s.data() + s.size()) {
      fail_type(kExpected);
    }
  }
  const auto narrow = static_cast<float>(negative ? -value : value);
  // A double that is finite but too large for a float is rejected: "1e39" would otherwise become
  // infinity. An infinity that was written out passes.
  if (std::isfinite(value) && !std::isfinite(narrow)) {
    fail(fmt::format("invalid value: found a number out of range, expected {}", kExpected));
  }
  return narrow;
}

std::vector<YamlValue> YamlValue::items() const {
  std::vector<YamlValue> out;
  // A null reads as an empty list. Item paths take the form "path[0]", "path[1]", and so on.
  if (node_.IsNull()) return out;
  if (!node_.IsSequence()) fail_type("a sequence");
  out.reserve(node_.size());
  std::size_t index = 0;
  for (const auto& item : node_) {
    out.push_back(child(fmt::format("{}[{}]", path_, index++), item));
  }
  return out;
}

std::vector<YamlValue::Entry> YamlValue::entries() const {
  std::vector<Entry> out;
  if (node_.IsNull()) return out;
  if (!node_.IsMap()) fail_type("a mapping");
  // Merge sources are collected first and applied only after every explicit key is in place.
  // Merged entries therefore follow the explicit ones, wherever "<<" was written. Without
  // expansion, "<<" goes through add_entry as a key named "<<".
  std::vector<YAML::Node> merges;
  for (const auto& pair : node_) {
    if (expand_merges_ && is_merge_key(pair.first)) {
      merges.push_back(pair.second);
      continue;
    }
    add_entry(pair.first, pair.second, out);
  }
  if (!merges.empty()) merge_into(out, merges);
  return out;
}

void YamlValue::add_entry(const YAML::Node& key_node, const YAML::Node& value,
                          std::vector<Entry>& out) const {
  // A non-scalar key gets empty text, so its child path ends in a bare "parent.".
  std::string key = key_node.IsScalar() ? key_node.Scalar() : std::string();
  std::string child_path = path_.empty() ? key : fmt::format("{}.{}", path_, key);
  out.push_back(Entry{std::move(key), child(std::move(child_path), value)});
}

// Merged mappings are visited depth first in the order written: a source's
// explicit keys, then its own merges, then the next source. A key already
// present wins, so explicit keys beat merged ones and earlier sources beat
// later ones. A mapping merged a second time (or merging itself through an
// alias) adds nothing new and is skipped, which also ends cycles.
void YamlValue::merge_into(std::vector<Entry>& out, const std::vector<YAML::Node>& merges) const {
  // Seeded with the explicit keys so that none of them can be overridden. Merged non-scalar keys
  // bypass this set and are always added.
  std::unordered_set<std::string> present;
  for (const auto& entry : out) present.insert(entry.key);
  NodeSet merged;
  // The holding mapping is marked as merged up front, so an alias back to it through "<<" adds
  // nothing.
  merged.insert(node_);
  std::vector<YAML::Node> stack;
  const auto push_sources = [&](const std::vector<YAML::Node>& values) {
    // Sources are pushed in reverse so that they pop in written order. A mapping's nested merges
    // are pushed after its own keys, so they pop before the next source.
    for (auto value = values.rbegin(); value != values.rend(); ++value) {
      std::vector<YAML::Node> mappings;
      if (value->IsSequence()) {
        for (const auto& item : *value) mappings.push_back(item);
      } else {
        mappings.push_back(*value);
      }
      for (auto mapping = mappings.rbegin(); mapping != mappings.rend(); ++mapping) {
        if (!mapping->IsMap()) {
          // The failure path ends in "<<", for example "llm.<<", and the value's own position is
          // reported.
          child(path_.empty() ? std::string(kMergeKey) : fmt::format("{}.{}", path_, kMergeKey), *mapping)
              .fail_type("a mapping or a sequence of mappings to merge");
        }
        stack.push_back(*mapping);
      }
    }
  };
  push_sources(merges);
  while (!stack.empty()) {
    const YAML::Node mapping = stack.back();
    stack.pop_back();
    if (!merged.insert(mapping)) continue;
    std::vector<YAML::Node> nested;
    for (const auto& pair : mapping) {
      if (is_merge_key(pair.first)) {
        nested.push_back(pair.second);
      } else if (!pair.first.IsScalar() || present.insert(pair.first.Scalar()).second) {
        add_entry(pair.first, pair.second, out);
      }
    }
    push_sources(nested);
  }
}

}  // namespace quorvel

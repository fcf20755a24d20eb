/*
 * Parses directive text into an ordered list of target and threshold pairs, and answers enabled()
 * by scanning that list for the most specific match. A threshold is the position of its name in
 * kNames, compared with the event's Level as int, so "off" at position 5 lies above every level.
 */
#include "log/filter.h"

#include <array>
#include <cstddef>
#include <utility>

namespace quorvel::log {
namespace {

// The threshold of a bare target: Trace, the lowest, so every level passes.
constexpr int kAll = static_cast<int>(Level::Trace);

// Only `a` is lower-cased, so `b` must already be lower case, as every entry of kNames is.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The threshold a level name stands for, or nullopt when it is not one.
std::optional<int> threshold_of(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {"trace", "debug", "info",
                                                             "warn",  "error", "off"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (equals_ignoring_case(name, kNames[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // E.g. " info\t" gives "info"; all-blank text gives an empty view, which parse skips.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (const char c : target) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes, space and DEL are refused; bytes of 0x80 and above pass.
    if (u <= 0x20 || u == 0x7F) return false;
    switch (c) {
      case '=':
      case '[':
      case ']':
      case '{':
      case '}':
      case '"':
      case ',':
        return false;
      default:
        break;
    }
  }
  return true;
}

// `target` is `prefix` or one of its "::" descendants.
bool covers(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  // substr clamps at the end, so a target of the prefix plus a single ':' yields a one-character
  // view and does not match.
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    // Empty items, as in "info,,debug" or after a trailing comma, are skipped; an empty text
    // yields no directives, which enables nothing.
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        // A level name is tested first, so a target spelled like a level cannot be given bare.
        if (const auto threshold = threshold_of(item)) {
          filter.directives_.push_back({std::string(), *threshold});
        } else if (valid_target(item)) {
          filter.directives_.push_back({std::string(item), kAll});
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = item.substr(0, eq);
        // Only the first '=' splits: "a=b=info" gives the level text "b=info", which fails the
        // whole parse.
        const auto threshold = threshold_of(item.substr(eq + 1));
        if (!threshold || !valid_target(target)) return std::nullopt;
        filter.directives_.push_back({std::string(target), *threshold});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::parse_or_info(std::string_view text) {
  if (auto filter = parse(text)) return std::move(*filter);
  // "info" always parses, so the dereference always has a value.
  return *parse("info");
}

bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    const bool matches = d.target.empty() || covers(d.target, target);
    // Using '>=' lets a later directive of equal length replace an earlier one. E.g.
    // "warn,quorvel=debug" with target "quorvel::server" at Info: the named directive (length 7)
    // beats the level one (0), and Info >= Debug, so the event is enabled.
    if (matches && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  // With no matching directive the event is disabled.
  return best != nullptr && static_cast<int>(level) >= best->threshold;
}

}  // namespace quorvel::log

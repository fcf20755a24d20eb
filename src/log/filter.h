#pragma once
// The directive filter that decides which events are written.
//
// Text form: comma-separated directives, each one of
//   level            (trace, debug, info, warn, error, off; any letter case)
//                    applies to every target;
//   target           every level of that target;
//   target=level     that target at that level and above.
// For an event, the matching directive with the longest target decides (a
// target matches itself and its "::" children: "quorvel" covers
// "quorvel::server" but not "quorvelx"); a level directive matches every
// target but is the least specific. Among equally specific directives the
// last one given wins. An event that no directive enables is not written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace quorvel::log {

class Filter {
 public:
  // Nullopt when any directive does not parse (unknown level after "=",
  // empty target, stray characters).
  static std::optional<Filter> parse(std::string_view text);
  // parse(), falling back to "info" without a message when the text does not parse.
  static Filter parse_or_info(std::string_view text);

  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int threshold;       // least Level (as int) written; 5 means none ("off")
  };
  std::vector<Directive> directives_;
};

}  // namespace quorvel::log

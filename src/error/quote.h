#pragma once
// Quoting of texts for debug forms and log lines: the text between double
// quotes with '"', '\\' and every control character escaped, so that no value
// can break a log line or forge another one.

#include <string>
#include <string_view>

namespace quorvel {

// (Not named `quoted`: std::quoted would win overload resolution by ADL for std::string.)
// "\"a\\\"b\\n\"" for a"b<LF>. Non-ASCII UTF-8 passes through unchanged.
std::string quote_text(std::string_view text);

// The text unquoted but with control characters (below 0x20 and 0x7F) escaped
// as \n, \r, \t or \u{..}; printable text comes back unchanged.
std::string escape_control(std::string_view text);

}  // namespace quorvel

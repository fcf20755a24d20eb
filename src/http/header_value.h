#pragma once
// The rules for which header values and names the gateway reads, relays or
// sends.
// A value with a line break could start a new header line when written out,
// and one with other control or non-ASCII bytes is unsafe to echo or log.

#include <string_view>

namespace quorvel::http {

// True when every byte of `value` is visible ASCII (0x20 to 0x7E) or a tab;
// the empty value passes. Pure: safe to call from any thread.
bool is_visible_ascii_or_tab(std::string_view value);

// True when `text` is an HTTP token (RFC 9110): not empty, and only letters,
// digits and !#$%&'*+-.^_`|~. The alphabet of methods, field names and media
// type names. Pure: safe to call from any thread.
bool is_token(std::string_view text);

// ASCII letters in lower case; every other byte as it is.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal up to ASCII case, as header names and most tokens compare.
bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace quorvel::http

#pragma once
// The one rule for which header values the gateway reads, relays or sends.
// A value with a line break could start a new header line when written out,
// and one with other control or non-ASCII bytes is unsafe to echo or log.

#include <string_view>

namespace quorvel::http {

// True when every byte of `value` is visible ASCII (0x20 to 0x7E) or a tab;
// the empty value passes. Pure: safe to call from any thread.
bool is_visible_ascii_or_tab(std::string_view value);

}  // namespace quorvel::http

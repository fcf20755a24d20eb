#pragma once
// Standard HTTP reason phrases, for answers whose peer sent none (HTTP/2 has
// no reason phrase) and for log lines that show a status as "429 Too Many
// Requests".

#include <string_view>

namespace quorvel::client {

// "Too Many Requests" for 429; empty for a code without a registered phrase.
std::string_view standard_reason(unsigned status);

}  // namespace quorvel::client

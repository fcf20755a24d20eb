#include "client/head_parser.h"

#include <utility>

#include "client/header_check.h"
#include "client/status_text.h"

namespace quorvel::client {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void HeadParser::feed(std::string_view line) {
  if (complete_) return;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    start_head(line);
    return;
  }
  if (line.empty()) {
    // 1xx heads are followed by the real one; anything else ends the head.
    if (head_.status >= 200) complete_ = true;
    return;
  }
  if (head_.status == 0) return;  // nothing before a status line counts
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: the line continues the previous value.
    auto& fields = head_.headers.fields();
    if (!fields.empty()) {
      auto more = trim(line);
      if (!more.empty()) {
        if (!fields.back().value.empty()) fields.back().value += ' ';
        fields.back().value += more;
      }
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  head_.headers.add(lower_case(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
}

void HeadParser::start_head(std::string_view line) {
  head_ = ResponseHead{};
  // "HTTP/1.1 429 Too Many Requests" or "HTTP/2 200 " (no phrase on HTTP/2).
  auto space = line.find(' ');
  if (space == std::string_view::npos) return;
  auto rest = line.substr(space + 1);
  unsigned status = 0;
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
    status = status * 10 + static_cast<unsigned>(rest[digits] - '0');
    ++digits;
  }
  if (digits != 3) return;
  head_.status = status;
  auto reason = rest.substr(3);
  if (!reason.empty() && reason.front() == ' ') reason = trim(reason);
  else reason = {};
  // A phrase that could not be shown safely in a log line counts as absent.
  if (is_sendable_value(reason)) head_.reason = std::string(reason);
}

ResponseHead HeadParser::take() {
  ResponseHead out = std::move(head_);
  if (out.reason.empty()) out.reason = std::string(standard_reason(out.status));
  head_ = ResponseHead{};
  complete_ = false;
  return out;
}

}  // namespace quorvel::client

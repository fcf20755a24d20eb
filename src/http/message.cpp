#include "http/message.h"

namespace quorvel::http {

namespace {

// Content type plus the two CORS headers the router adds, with room for one
// more: one allocation for the header list of most answers.
constexpr std::size_t kTypicalResponseHeaders = 4;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

const std::string* Headers::first(std::string_view name) const {
  for (const Header& field : fields_) {
    if (equals_ignoring_case(field.name, name)) return &field.value;
  }
  return nullptr;
}

Response Response::json(unsigned status, std::string body) {
  Response response{status, {}, std::move(body), nullptr};
  response.headers.fields().reserve(kTypicalResponseHeaders);
  response.headers.add("content-type", "application/json");
  return response;
}

Response Response::plain_text(unsigned status, std::string body) {
  Response response{status, {}, std::move(body), nullptr};
  response.headers.fields().reserve(kTypicalResponseHeaders);
  response.headers.add("content-type", "text/plain; charset=utf-8");
  return response;
}

}  // namespace quorvel::http

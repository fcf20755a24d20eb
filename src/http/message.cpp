#include "http/message.h"

#include "http/header_value.h"

namespace quorvel::http {

namespace {

// Content type plus the two CORS headers the router adds, with room for one
// more: one allocation for the header list of most answers.
constexpr std::size_t kTypicalResponseHeaders = 4;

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

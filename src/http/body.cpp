/*
 * Checks a parsed Request before a handler uses its body, and builds the fixed plain-text
 * rejections. reject_json_body checks the content type first and then defers to reject_raw_body
 * for the body's buffering state. The JSON rejections tell a syntax failure (400) apart from a
 * shape mismatch (422).
 */
#include "http/body.h"

#include <string>

#include "http/header_value.h"

namespace quorvel::http {

namespace {

constexpr std::string_view kBufferFailure = "Failed to buffer the request body: ";

// Folds only ASCII A to Z, and `lower` must already be lowercase, so "JSON" matches "json" but
// "json" does not match "JSON".
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
  }
  return true;
}

// Strips only spaces and tabs.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

Response buffer_failure(unsigned status, std::string_view detail) {
  std::string text;
  text.reserve(kBufferFailure.size() + detail.size());
  text.append(kBufferFailure).append(detail);
  return Response::plain_text(status, std::move(text));
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  if (!is_visible_ascii_or_tab(content_type)) return false;
  // The media type is the part before the first ';'. When there is no ';', find returns npos and
  // substr keeps the whole value. For example, "Application/JSON; charset=utf-8" gives
  // "Application/JSON", which is accepted.
  const std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !equals_lower(type, "application")) return false;
  if (equals_lower(subtype, "json")) return true;
  constexpr std::string_view kSuffix = "+json";
  // A subtype must be longer than "+json" itself, so "vnd.api+json" is accepted and a bare "+json"
  // is refused.
  return subtype.size() > kSuffix.size() &&
         equals_lower(subtype.substr(subtype.size() - kSuffix.size()), kSuffix);
}

// The content type is checked before the body state, so an oversized body with a wrong type gets
// 415, not 413. Only the first content-type field is considered, looked up by its lowercase name.
std::optional<Response> reject_json_body(const Request& request) {
  const std::string* content_type = request.headers.first("content-type");
  if (content_type == nullptr || !is_json_content_type(*content_type)) {
    return Response::plain_text(415, "Expected request with `Content-Type: application/json`");
  }
  return reject_raw_body(request);
}

std::optional<Response> reject_raw_body(const Request& request) {
  // The HTTP/1 session sets both body_too_large and body_error when the body limit is hit; testing
  // the flag first makes that case 413.
  if (request.body_too_large) return buffer_failure(413, "length limit exceeded");
  if (request.body_error) return buffer_failure(400, *request.body_error);
  return std::nullopt;
}

Response json_syntax_rejection(std::string_view detail) {
  std::string text = "Failed to parse the request body as JSON: ";
  text.append(detail);
  return Response::plain_text(400, std::move(text));
}

Response json_data_rejection(std::string_view detail) {
  std::string text = "Failed to deserialize the JSON body into the target type: ";
  text.append(detail);
  return Response::plain_text(422, std::move(text));
}

}  // namespace quorvel::http

/*
 * Gives each MessageRole its wire name and builds a plain-text view of MessageContent.
 * text_content joins the text parts with "\n", text_length predicts the size of that join so
 * text_content can reserve once, and contains searches that view.
 */
#include "types/chat_request.h"

namespace quorvel {

std::string_view to_string(MessageRole role) {
  switch (role) {
    case MessageRole::System:
      return "system";
    case MessageRole::User:
      return "user";
    case MessageRole::Assistant:
      return "assistant";
    case MessageRole::Tool:
      return "tool";
  }
  // Reached only for a value outside the four enumerators; such a role is written as user.
  return "user";
}

std::size_t MessageContent::text_length() const {
  if (is_text()) return text().size();
  std::size_t length = 0;
  bool first = true;
  for (const ContentPart& part : parts()) {
    const auto* piece = std::get_if<ContentPart::Text>(&part.value);
    if (piece == nullptr) continue;
    // Every text part after the first adds one byte for its "\n". Parts "ab", an image and "c"
    // give 2 + 0 + (1 + 1) = 4, the size of "ab\nc".
    length += piece->text.size() + (first ? 0 : 1);
    first = false;
  }
  return length;
}

std::string MessageContent::text_content() const {
  if (is_text()) return text();
  std::string joined;
  joined.reserve(text_length());
  bool first = true;
  for (const ContentPart& part : parts()) {
    const auto* piece = std::get_if<ContentPart::Text>(&part.value);
    if (piece == nullptr) continue;
    if (!first) joined += '\n';
    joined += piece->text;
    first = false;
  }
  return joined;
}

bool MessageContent::contains(std::string_view needle) const {
  // Plain text is searched in place; only a list of parts needs the joined
  // view, since a needle may span the "\n" between two parts.
  if (is_text()) return std::string_view(text()).find(needle) != std::string_view::npos;
  return std::string_view(text_content()).find(needle) != std::string_view::npos;
}

}  // namespace quorvel

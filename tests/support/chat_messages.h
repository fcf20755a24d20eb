/*
 * Inline helpers that build single ChatMessage and ContentPart values, setting the role and
 * wrapping the given text or parts in MessageContent. The role-specific builders all go through
 * text_message.
 */
#pragma once
// Builders for chat messages in tests: short to write, one message each.

#include <string>
#include <utility>

#include "types/chat_request.h"

namespace quorvel::test {

// Only role and content are set; every other field keeps its default.
inline ChatMessage text_message(MessageRole role, std::string text) {
  ChatMessage message;
  message.role = role;
  message.content = MessageContent(std::move(text));
  return message;
}

inline ChatMessage system_message(std::string text) {
  return text_message(MessageRole::System, std::move(text));
}
inline ChatMessage user_message(std::string text) {
  return text_message(MessageRole::User, std::move(text));
}
inline ChatMessage assistant_message(std::string text) {
  return text_message(MessageRole::Assistant, std::move(text));
}
inline ChatMessage tool_message(std::string text) {
  return text_message(MessageRole::Tool, std::move(text));
}

inline ContentPart text_part(std::string text) {
  return ContentPart{ContentPart::Text{std::move(text)}};
}
// The default URL is a loopback address; the second ImageUrl field is left empty.
inline ContentPart image_part(std::string url = "https://127.0.0.1/image.png") {
  return ContentPart{ContentPart::Image{ImageUrl{std::move(url), std::nullopt}}};
}

// A user message whose content is a list of parts.
inline ChatMessage user_parts_message(MessageContent::Parts parts) {
  ChatMessage message;
  message.role = MessageRole::User;
  message.content = MessageContent(std::move(parts));
  return message;
}

}  // namespace quorvel::test

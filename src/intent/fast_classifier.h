#pragma once
// Keyword classification of a conversation, without any model call or I/O.

#include <vector>

#include "types/chat_request.h"
#include "types/intent.h"

namespace quorvel {

struct FastClassifier {
  // Classifies the last user message of `messages` (earlier messages and other
  // roles are never looked at) by eight fixed keyword groups tested in order;
  // the first group with a hit anywhere in the lower-cased text view decides.
  // A hit is a plain substring occurrence. UNKNOWN (0.3) when no group hits or
  // when there is no user message with content to look at. Never fails, never
  // modifies its input, pure: callable from any thread. Cost is one pass over
  // that message's text, without copying it.
  static IntentClassification classify_fast(const std::vector<ChatMessage>& messages);
};

}  // namespace quorvel

#include "types/chat_json.h"

namespace quorvel {

// First version: the strict reader lands in the next change.
Expected<ChatCompletionRequest, JsonReadError> read_chat_request(std::string_view) {
  return unexpected(JsonReadError{true, "reader not available yet"});
}

}  // namespace quorvel

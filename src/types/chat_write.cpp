#include "types/chat_json.h"

namespace quorvel {

std::string write_chat_request(const ChatCompletionRequest& request) {
  std::string out;
  write_chat_request(request, out);
  return out;
}

void write_chat_request(const ChatCompletionRequest&, std::string& out) { out += "{}"; }

}  // namespace quorvel

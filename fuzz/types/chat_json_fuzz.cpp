// Reads arbitrary bytes as a chat request and as an answer carrying usage.
//
// For every accepted request, writing it and reading the text again must give
// the same records, and writing those must give the same text. Independently,
// the plain syntax checker decides what is well-formed JSON: the request
// reader may call a body malformed only when the checker agrees, may accept
// only well-formed bodies, and the usage reader must find JSON exactly where
// the checker does.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/chat_json.h"
#include "types/json_syntax.h"
#include "types/usage.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto syntax = quorvel::json::find_syntax_error(input, quorvel::kMaxJsonDepth);

  auto request = quorvel::read_chat_request(input);
  if (request.has_value()) {
    if (syntax) fail("accepted a body the checker calls malformed", syntax->description);
    const std::string written = quorvel::write_chat_request(*request);
    auto again = quorvel::read_chat_request(written);
    if (!again.has_value()) fail("could not read what was written", again.error().message + " in " + written);
    if (!(*again == *request)) fail("records changed on the way through", written);
    if (quorvel::write_chat_request(*again) != written) fail("writing again changed the text", written);
  } else if (request.error().syntax && !syntax) {
    fail("called a well-formed body malformed", request.error().message);
  }

  const auto usage = quorvel::read_usage(input);
  if (usage.has_value() == syntax.has_value()) {
    fail(usage ? "found usage in malformed JSON" : "found no JSON in a well-formed body",
         syntax ? syntax->description : std::string_view());
  }
  return 0;
}

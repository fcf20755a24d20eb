#pragma once
// Undoes a gzip or deflate content coding, chunk by chunk. The client's own
// HTTP/1.1 road offers no coding, but a peer may apply one anyway; its body
// is still handed out as identity bytes. Internal to the client.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::client {

class BodyDecoder {
 public:
  // A decoder for the content-encoding value `coding`, or nothing when it is
  // not gzip, x-gzip or deflate.
  static std::unique_ptr<BodyDecoder> for_coding(std::string_view coding);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // The bytes `input` decodes to (possibly none yet), or nothing when it is
  // not valid data of the coding.
  std::optional<std::string> decode(std::string_view input);
  // True when the coded stream ended completely.
  bool complete() const { return complete_; }

 private:
  BodyDecoder();
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool complete_ = false;
  bool failed_ = false;
};

}  // namespace quorvel::client

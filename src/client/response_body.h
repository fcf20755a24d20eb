#pragma once
// The body side of an answer whose head has arrived: what a Response reads
// from. One implementation per way of sending (libcurl, or our own HTTP/1.1
// connections). Internal to the client.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>

#include "client/failure.h"
#include "error/expected.h"

namespace quorvel::client {

class ResponseBody {
 public:
  virtual ~ResponseBody() = default;

  // The next chunk as it arrives; an empty optional at the end of the body.
  // After the end or a failure, every later call gives the same again. One
  // call at a time.
  virtual boost::asio::awaitable<Expected<std::optional<std::string>, Failure>> next_chunk() = 0;
  // Stops the exchange and gives up its connection. Harmless after the end.
  virtual void abandon() = 0;
  // Body bytes received and not yet handed out.
  virtual std::size_t buffered_bytes() const = 0;
};

}  // namespace quorvel::client

/*
 * Awaits the source's next chunk and turns any escaping exception into a Failed chunk.
 */
#include "http/body_pull.h"

namespace quorvel::http {

boost::asio::awaitable<BodyChunk> pull_chunk(BodySource& source) {
  try {
    co_return co_await source.next();
  } catch (...) {
    co_return BodyChunk::failed();
  }
}

}  // namespace quorvel::http

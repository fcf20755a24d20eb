#include "trace/sink.h"

namespace quorvel {

boost::asio::awaitable<void> NullSink::emit(TraceRecord /*record*/) { co_return; }

}  // namespace quorvel

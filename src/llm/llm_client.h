#pragma once
// The client for the local LLM server that the pipeline holds: a copy of the
// "llm" settings and an HTTP client of its own whose only setting is the
// overall time limit of llm.timeout_secs. No request path uses this client
// (every outgoing request goes through the application state's shared
// client), so it never opens a connection; building it can still fail, which
// stops start-up.

#include <memory>

#include "config/config.h"
#include "error/error.h"
#include "error/expected.h"

namespace boost::asio {
class io_context;
}

namespace quorvel {

namespace client {
class HttpClient;
}

struct LlmClient {
  // Fails with Config(Validation(<the HTTP client's description>)) when the
  // HTTP client cannot be built. `io` must outlive the client.
  static Expected<LlmClient, Error> create(boost::asio::io_context& io, LlmConfig config);

  std::shared_ptr<client::HttpClient> client;
  LlmConfig config;
};

}  // namespace quorvel

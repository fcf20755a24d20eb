#pragma once
// The container of the local inference components, built from the
// configuration by Server::create and again each time the application state
// is cloned. Immutable after construction; read by no request path.

#include "config/config.h"
#include "error/error.h"
#include "error/expected.h"
#include "pipeline/intent_classifier.h"

namespace boost::asio {
class io_context;
}

namespace quorvel {

struct Pipeline {
  Config config;
  IntentClassifier intent_classifier;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  TextCompressionConfig text_compression;

  // Takes the configuration over. Fails with the LlmClient's error when its
  // HTTP client cannot be built. Validates nothing, logs nothing and sends
  // nothing. `io` must outlive the pipeline.
  static Expected<Pipeline, Error> create(boost::asio::io_context& io, Config config);
};

}  // namespace quorvel

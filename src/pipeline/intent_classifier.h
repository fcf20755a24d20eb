#pragma once
// The pipeline's intent classifier record: the local LLM client and a copy of
// the "routing" settings. Requests are classified by FastClassifier
// (intent/fast_classifier.h); nothing reads this record, it is held so that
// building it can fail at start-up and its settings stay available.

#include "config/config.h"
#include "llm/llm_client.h"

namespace quorvel {

struct IntentClassifier {
  LlmClient llm;
  RoutingConfig config;
};

}  // namespace quorvel

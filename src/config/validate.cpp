// The checks a freshly read Config must pass, in a fixed order: the first
// failing rule is the one reported.

#include <fmt/format.h>

#include <unordered_set>

#include "config/config.h"

namespace quorvel {

Expected<Ok, ConfigError> validate(const Config& config) {
  const auto fail = [](std::string message) {
    return unexpected(ConfigError::validation(std::move(message)));
  };

  if (config.server.bind.empty()) return fail("server.bind must not be empty");
  if (config.llm.endpoint.empty()) return fail("llm.endpoint must not be empty");
  // Written so that NaN (".nan" in YAML) fails too: it is not between the bounds.
  const float threshold = config.routing.confidence_threshold;
  if (!(threshold >= 0.0F && threshold <= 1.0F)) {
    return fail("routing.confidence_threshold must be between 0.0 and 1.0");
  }
  if (config.image_pipeline.max_dimension == 0) {
    return fail("image_pipeline.max_dimension must be greater than 0");
  }
  if (config.image_pipeline.jpeg_quality == 0 || config.image_pipeline.jpeg_quality > 100) {
    return fail("image_pipeline.jpeg_quality must be between 1 and 100");
  }

  // One set across all upstreams: a model name routes to exactly one of them.
  std::unordered_set<std::string> models_seen;
  for (const auto& upstream : config.upstreams) {
    if (upstream.url.empty()) return fail(fmt::format("upstreams[{}] url must not be empty", upstream.name));
    for (const auto& model : upstream.models) {
      if (!models_seen.insert(model).second) {
        return fail(fmt::format("upstreams: model '{}' is mapped to multiple upstreams", model));
      }
    }
  }
  return Ok{};
}

}  // namespace quorvel

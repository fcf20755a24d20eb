// The validation rules, their messages and their order.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "config/config.h"

namespace quorvel {
namespace {

// These upstreams have no key and no agent, so only name, url and models take part in validation.
UpstreamConfig upstream(std::string name, std::string url, std::vector<std::string> models) {
  return UpstreamConfig{std::move(name), std::move(url), std::nullopt, std::nullopt, std::move(models)};
}

struct Case {
  const char* name;
  std::function<void(Config&)> change;
  const char* message;  // nullptr: passes
};

TEST(ConfigValidate, EachRuleWithItsMessage) {
  // Each case changes a default Config, and the nullptr cases show that the defaults themselves
  // pass. The threshold bounds 0 and 1 are inclusive, and NaN fails. jpeg_quality 100 passes while
  // 0 and 101 fail. An empty url is reported by the upstream's name, not its index. A model
  // repeated within one upstream counts as a duplicate. Models compare exactly, so a case change
  // or a leading space makes them distinct.
  const std::vector<Case> cases = {
      {"empty bind", [](Config& c) { c.server.bind.clear(); }, "server.bind must not be empty"},
      {"empty endpoint", [](Config& c) { c.llm.endpoint.clear(); }, "llm.endpoint must not be empty"},
      {"threshold 0", [](Config& c) { c.routing.confidence_threshold = 0.0F; }, nullptr},
      {"threshold 1", [](Config& c) { c.routing.confidence_threshold = 1.0F; }, nullptr},
      {"threshold 1.01", [](Config& c) { c.routing.confidence_threshold = 1.01F; },
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold negative", [](Config& c) { c.routing.confidence_threshold = -0.01F; },
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold NaN", [](Config& c) { c.routing.confidence_threshold = std::nanf(""); },
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"max_dimension 0", [](Config& c) { c.image_pipeline.max_dimension = 0; },
       "image_pipeline.max_dimension must be greater than 0"},
      {"jpeg_quality 0", [](Config& c) { c.image_pipeline.jpeg_quality = 0; },
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"jpeg_quality 101", [](Config& c) { c.image_pipeline.jpeg_quality = 101; },
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"jpeg_quality 1 and 100", [](Config& c) { c.image_pipeline.jpeg_quality = 100; }, nullptr},
      {"upstream url empty names the upstream",
       [](Config& c) {
         c.upstreams = {upstream("a", "u", {}), upstream("eu", "", {"m1"})};
       },
       "upstreams[eu] url must not be empty"},
      {"model in two upstreams",
       [](Config& c) {
         c.upstreams = {upstream("a", "u", {"m1"}), upstream("b", "u", {"m2", "m1"})};
       },
       "upstreams: model 'm1' is mapped to multiple upstreams"},
      {"model twice in one upstream",
       [](Config& c) {
         c.upstreams = {upstream("a", "u", {"m1", "m1"})};
       },
       "upstreams: model 'm1' is mapped to multiple upstreams"},
      {"models differing in case or spaces are distinct",
       [](Config& c) {
         c.upstreams = {upstream("a", "u", {"m1", "M1", " m1"}), upstream("b", "u", {})};
       },
       nullptr},
      {"no checks beyond the rules",
       [](Config& c) {
         c.server.bind = "not an address";
         // None of these is checked: the form of the bind, the form of the url, a repeated
         // upstream name, a chain naming no upstream, or two profiles with the same name and key.
         c.upstreams = {upstream("a", "not a url", {}), upstream("a", "u", {})};
         c.api_key_profiles = {{"p", "k", {"missing"}, false}, {"p", "k", {}, false}};
       },
       nullptr},
  };
  for (const auto& c : cases) {
    Config config;
    c.change(config);
    const auto result = validate(config);
    if (c.message == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
      continue;
    }
    // ASSERT ends the test at the first case that passes unexpectedly, so error() is only read
    // when an error exists.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), ConfigError::Kind::Validation) << c.name;
    EXPECT_EQ(result.error().payload(), c.message) << c.name;
  }
}

TEST(ConfigValidate, FirstFailingRuleIsReported) {
  Config config;
  config.server.bind.clear();
  config.llm.endpoint.clear();
  config.routing.confidence_threshold = 2.0F;
  config.image_pipeline.max_dimension = 0;
  config.image_pipeline.jpeg_quality = 0;
  // Every rule is broken at once. The upstream list holds both a duplicate m1 and an empty url,
  // but the duplicate is met first, at b. It is the last message, and eu's empty url never comes
  // up.
  config.upstreams = {upstream("a", "u", {"m1"}), upstream("b", "u", {"m1"}), upstream("eu", "", {})};

  const std::vector<const char*> expected = {
      "server.bind must not be empty",
      "llm.endpoint must not be empty",
      "routing.confidence_threshold must be between 0.0 and 1.0",
      "image_pipeline.max_dimension must be greater than 0",
      "image_pipeline.jpeg_quality must be between 1 and 100",
      "upstreams: model 'm1' is mapped to multiple upstreams",
  };
  // Repair the reported rule each time: the next one in order comes up.
  const std::vector<std::function<void(Config&)>> repairs = {
      [](Config& c) { c.server.bind = "127.0.0.1:1"; },
      [](Config& c) { c.llm.endpoint = "e"; },
      [](Config& c) { c.routing.confidence_threshold = 0.5F; },
      [](Config& c) { c.image_pipeline.max_dimension = 1; },
      [](Config& c) { c.image_pipeline.jpeg_quality = 1; },
  };
  // There are six messages but only five repairs, so the last round only checks the duplicate
  // report.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto result = validate(config);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().payload(), expected[i]);
    if (i < repairs.size()) repairs[i](config);
  }
}

TEST(ConfigValidate, UpstreamsAreWalkedInListOrder) {
  // An empty url stops the walk before a later duplicate model is seen...
  Config config;
  // eu has an empty url and also repeats a's m1, and the url is the one reported. Within one
  // upstream, the url is therefore checked before its models.
  config.upstreams = {upstream("a", "u", {"m1"}), upstream("eu", "", {"m1"}), upstream("b", "u", {"m1"})};
  EXPECT_EQ(validate(config).error().payload(), "upstreams[eu] url must not be empty");
  // ...and a duplicate seen first stops it before a later empty url.
  config.upstreams = {upstream("a", "u", {"m1"}), upstream("b", "u", {"m1"}), upstream("eu", "", {})};
  EXPECT_EQ(validate(config).error().payload(), "upstreams: model 'm1' is mapped to multiple upstreams");
}

TEST(ConfigValidate, LoadingRunsValidationAfterParsing) {
  // Both bind and endpoint are empty, but only the first rule in order is reported. debug() gives
  // the kind with the quoted payload, and display() gives a readable sentence.
  auto config = Config::from_yaml("server:\n  bind: \"\"\nllm:\n  endpoint: \"\"\n");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().debug(), "Validation(\"server.bind must not be empty\")");
  EXPECT_EQ(config.error().display(), "Invalid configuration: server.bind must not be empty");
}

}  // namespace
}  // namespace quorvel

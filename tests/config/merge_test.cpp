// Merge keys ("<<") count only when the document cannot be read without them.

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace quorvel {
namespace {

Config parse(const std::string& yaml) {
  auto config = Config::from_yaml(yaml);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().display());
  return config ? *config : Config{};
}

TEST(ConfigMerge, DocumentReadableAsWrittenIgnoresMergeKeys) {
  const Config config = parse(R"(
base: &base
  bind: "0.0.0.0:1"
  upstream_timeout_secs: 5
server:
  <<: *base
  sanitize_tools: true
)");
  EXPECT_EQ(config.server.bind, default_bind());
  EXPECT_EQ(config.server.upstream_timeout_secs, 120U);
  EXPECT_TRUE(config.server.sanitize_tools);
}

TEST(ConfigMerge, MergeSupplyingARequiredKeyIsExpandedOnRetry) {
  const Config config = parse(R"(
common: &common
  url: "http://127.0.0.1:9/v1"
  api_key: shared
  models: [m0]
upstreams:
  - name: a
    <<: *common
    models: [m1]
  - <<: *common
    name: b
    api_key: own
server:
  <<: {bind: "0.0.0.0:2"}
)");
  ASSERT_EQ(config.upstreams.size(), 2U);
  // Explicit keys win over merged ones, wherever they stand.
  EXPECT_EQ(config.upstreams[0],
            (UpstreamConfig{"a", "http://127.0.0.1:9/v1", "shared", std::nullopt, {"m1"}}));
  EXPECT_EQ(config.upstreams[1], (UpstreamConfig{"b", "http://127.0.0.1:9/v1", "own", std::nullopt, {"m0"}}));
  // Once the retry runs, every merge in the document takes effect.
  EXPECT_EQ(config.server.bind, "0.0.0.0:2");
}

TEST(ConfigMerge, EarlierMappingInAMergeSequenceWins) {
  const Config config = parse(R"(
first: &first {name: a, url: first}
second: &second {url: second, user_agent: second}
nested: &nested {<<: *second, api_key: nested}
upstreams:
  - <<: [*first, *nested]
)");
  ASSERT_EQ(config.upstreams.size(), 1U);
  EXPECT_EQ(config.upstreams[0], (UpstreamConfig{"a", "first", "nested", "second", {}}));
}

TEST(ConfigMerge, RetryReportsItsOwnError) {
  // Without expansion the profile lacks "chain"; with it, the merged chain
  // has the wrong type, and that is the error reported.
  auto config = Config::from_yaml(R"(
defaults: &defaults {chain: b}
api_key_profiles:
  - name: p
    key: k
    <<: *defaults
)");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(
      config.error().payload(),
      "api_key_profiles[0].chain: invalid type: found a string, expected a sequence at line 2 column 29");

  auto scalar_merge = Config::from_yaml("upstreams:\n  - name: a\n    <<: 5\n");
  ASSERT_FALSE(scalar_merge.has_value());
  EXPECT_EQ(scalar_merge.error().payload(),
            "upstreams[0].<<: invalid type: found an integer, expected a mapping or a sequence of mappings "
            "to merge "
            "at line 3 column 9");
}

TEST(ConfigMerge, SelfReferencingMergesEnd) {
  const Config config = parse(R"(
loop: &loop
  <<: *loop
  url: u
upstreams:
  - <<: [*loop, *loop]
    name: a
)");
  ASSERT_EQ(config.upstreams.size(), 1U);
  EXPECT_EQ(config.upstreams[0].url, "u");
}

}  // namespace
}  // namespace quorvel

// Choosing the upstream for a request: profile chain, model route, default.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace quorvel {
namespace {

constexpr const char* kDefaultUrl = "https://default.example/v1";

// Gives each upstream a url, key and agent built from its name, so chosen(name) builds exactly the
// selection that upstream yields.
UpstreamConfig upstream(std::string name, std::vector<std::string> models) {
  return UpstreamConfig{name, "https://" + name + ".example/v1", "key-" + name, "agent-" + name,
                        std::move(models)};
}

UpstreamSelection chosen(const std::string& name) {
  return UpstreamSelection{"https://" + name + ".example/v1", "key-" + name, "agent-" + name};
}

// The fallback selection is server.upstream_url with no key and no agent.
const UpstreamSelection kDefault{kDefaultUrl, std::nullopt, std::nullopt};

struct Case {
  const char* name;
  std::string model;
  std::optional<std::string> client_key;
  UpstreamSelection expected;
};

void check(const Config& config, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The case name labels any failing comparison.
    EXPECT_EQ(config.resolve_upstream(c.model, c.client_key), c.expected) << c.name;
  }
}

// Starts from a default Config and sets only the fallback url, the upstreams and the profiles.
Config with(std::vector<UpstreamConfig> upstreams, std::vector<ApiKeyProfile> profiles) {
  Config config;
  config.server.upstream_url = kDefaultUrl;
  config.upstreams = std::move(upstreams);
  config.api_key_profiles = std::move(profiles);
  return config;
}

TEST(ResolveUpstream, NothingConfiguredGoesToTheDefault) {
  check(with({}, {}), {
                          {"no key", "m1", std::nullopt, kDefault},
                          {"any key", "m1", "k", kDefault},
                      });
}

TEST(ResolveUpstream, ModelRoute) {
  // Model lookup is exact, so "M1" does not match m1. A client key is ignored when no profile
  // exists.
  const Config config = with({upstream("a", {"m1"}), upstream("b", {"m2"})}, {});
  check(config, {
                    {"listed by b", "m2", std::nullopt, chosen("b")},
                    {"listed by a", "m1", std::nullopt, chosen("a")},
                    {"unlisted", "m3", std::nullopt, kDefault},
                    {"case differs", "M1", std::nullopt, kDefault},
                    {"key without profiles", "m2", "k", chosen("b")},
                });
}

TEST(ResolveUpstream, ProfileRoute) {
  // Profiles are matched by key in list order. "shadowed" shares k-ba with "p", yet m4 with k-ba
  // still yields b, so only the first profile with a given key counts. Within the matched chain, a
  // member that lists the model wins; otherwise the first known member is chosen. Names with no
  // upstream drop out. A chain with no known member sends the request to the default without
  // trying the model route.
  const Config config = with({upstream("a", {"m1"}), upstream("b", {"m2"}), upstream("c", {"m4"})},
                             {
                                 {"p", "k-ba", {"b", "a"}, false},
                                 {"ghost", "k-ghost", {"x", "y"}, false},
                                 {"empty", "k-empty", {}, false},
                                 {"skip", "k-skip", {"x", "c", "a"}, false},
                                 {"shadowed", "k-ba", {"c"}, false},
                             });
  check(config, {
                    {"chain member listing the model", "m1", "k-ba", chosen("a")},
                    {"first candidate when none lists it", "m3", "k-ba", chosen("b")},
                    {"outside the chain still the first candidate", "m4", "k-ba", chosen("b")},
                    {"chain of unknown names skips the model route", "m1", "k-ghost", kDefault},
                    {"empty chain skips the model route", "m2", "k-empty", kDefault},
                    {"unknown names drop out of the chain", "m9", "k-skip", chosen("c")},
                    {"unknown names drop out, listing still wins", "m1", "k-skip", chosen("a")},
                    {"unknown key falls to the model route", "m2", "nobody", chosen("b")},
                    {"unknown key and model", "m3", "nobody", kDefault},
                    {"keys compare exactly", "m3", "K-BA", kDefault},
                    {"keys are not trimmed", "m3", "k-ba ", kDefault},
                    {"no key uses the model route", "m4", std::nullopt, chosen("c")},
                });
}

TEST(ResolveUpstream, FirstUpstreamOfANameAndOfAModelWins) {
  UpstreamConfig second_a = upstream("a", {"m1"});
  second_a.url = "https://second-a.example/v1";
  UpstreamConfig bare{"bare", "https://bare.example/v1", std::nullopt, std::nullopt, {"m5"}};
  // The chain names bare, then a twice. The first upstream named a lists nothing and bare lists
  // only m5, so for m1 no member lists the model and the first member, bare, is chosen. The model
  // route instead scans every upstream and finds m1 on the second a.
  const Config config = with({upstream("a", {}), second_a, bare}, {{"p", "k", {"bare", "a", "a"}, false}});
  check(config,
        {
            // The chain's "a" is the first upstream named a, which lists no m1.
            {"chain takes the first of a name", "m1", "k", {"https://bare.example/v1", {}, {}}},
            {"model route finds the second a",
             "m1",
             std::nullopt,
             {"https://second-a.example/v1", "key-a", "agent-a"}},
            {"absent key and agent stay absent", "m5", std::nullopt, {"https://bare.example/v1", {}, {}}},
        });
}

}  // namespace
}  // namespace quorvel

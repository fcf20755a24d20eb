// Choosing the upstream of one chat request: the client's profile chain
// first, then the upstream that lists the model, then the default URL. All
// comparisons are exact (byte for byte, case-sensitive).

#include <algorithm>

#include "config/config.h"

namespace quorvel {
namespace {

bool serves(const UpstreamConfig& upstream, const std::string& model) {
  return std::find(upstream.models.begin(), upstream.models.end(), model) != upstream.models.end();
}

UpstreamSelection select(const UpstreamConfig& upstream) {
  return UpstreamSelection{upstream.url, upstream.api_key, upstream.user_agent};
}

}  // namespace

UpstreamSelection Config::resolve_upstream(const std::string& model,
                                           const std::optional<std::string>& client_key) const {
  if (client_key) {
    const auto profile = std::find_if(api_key_profiles.begin(), api_key_profiles.end(),
                                      [&](const ApiKeyProfile& p) { return p.key == *client_key; });
    if (profile != api_key_profiles.end()) {
      // Candidates are the chain's entries in order, each resolved to the
      // first upstream of that name; unknown names drop out.
      const UpstreamConfig* first_candidate = nullptr;
      for (const auto& name : profile->chain) {
        const auto upstream = std::find_if(upstreams.begin(), upstreams.end(),
                                           [&](const UpstreamConfig& u) { return u.name == name; });
        if (upstream == upstreams.end()) continue;
        if (serves(*upstream, model)) return select(*upstream);
        if (first_candidate == nullptr) first_candidate = &*upstream;
      }
      if (first_candidate != nullptr) return select(*first_candidate);
      // A chain that names no upstream keeps the profile off the general
      // model route: its requests go to the default URL.
      return UpstreamSelection{server.upstream_url, std::nullopt, std::nullopt};
    }
  }

  for (const auto& upstream : upstreams) {
    if (serves(upstream, model)) return select(upstream);
  }
  return UpstreamSelection{server.upstream_url, std::nullopt, std::nullopt};
}

}  // namespace quorvel

#pragma once
// What the fast classifier recognises in a conversation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

enum class Intent : std::uint8_t {
  Shell, SimpleCode, Debug, Architecture, Exploration, Review, Meta, Vision, Unknown,
};

// "SHELL", "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION", "REVIEW",
// "META", "VISION", "UNKNOWN".
std::string_view intent_name(Intent intent);

struct IntentClassification {
  Intent intent = Intent::Unknown;
  float confidence = 0.0F;
  std::string reason;
  std::optional<std::string> detail;  // declared, never set
  bool operator==(const IntentClassification&) const = default;
};

}  // namespace quorvel

#include "types/usage.h"

namespace quorvel {

std::optional<Usage> read_usage(std::string_view) { return std::nullopt; }

}  // namespace quorvel

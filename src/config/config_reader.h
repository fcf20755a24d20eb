#pragma once
// Reading configuration YAML text into a Config (schema and both levels of
// defaults, no validation). Internal to the configuration loader.

#include <string>

#include "config/config.h"
#include "error/expected.h"

namespace quorvel {

// The document is mapped onto the records as written, "<<" being an unknown
// key like any other. Only if that fails are merge keys expanded and the
// document mapped again; the error of that second attempt is returned. Errors
// are the YAML reader's message with its position, never a configured value.
Expected<Config, std::string> read_config_yaml(const std::string& text);

}  // namespace quorvel

/*
 * Builds ConfigError values through one factory per kind and renders them three ways: display()
 * puts the kind's fixed sentence before the text, debug() wraps the quoted text (or the I/O
 * error's debug form) in the kind's name, and cause() gives the text only for FileRead and Parse.
 */
#include "config/config_error.h"

#include <fmt/format.h>

#include "error/quote.h"

namespace quorvel {

// The I/O error's display text becomes text_, so payload(), display() and cause() all show it,
// while the IoError itself is kept only for debug().
ConfigError ConfigError::file_read(IoError io) {
  std::string text = io.display();
  return ConfigError(Kind::FileRead, std::move(text), std::move(io));
}
ConfigError ConfigError::parse(std::string reader_message) {
  return ConfigError(Kind::Parse, std::move(reader_message));
}
ConfigError ConfigError::not_found(std::string text) { return ConfigError(Kind::NotFound, std::move(text)); }
ConfigError ConfigError::validation(std::string text) {
  return ConfigError(Kind::Validation, std::move(text));
}

const std::string& ConfigError::payload() const { return text_; }

std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::FileRead: return "Failed to read configuration file: " + text_;
    case Kind::Parse: return "Failed to parse configuration: " + text_;
    case Kind::NotFound: return "Configuration file not found: " + text_;
    case Kind::Validation: return "Invalid configuration: " + text_;
  }
  // Reached only for a Kind value outside the four enumerators, where the bare text is returned.
  return text_;
}

std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::FileRead: return fmt::format("FileRead({})", io_.debug());
    case Kind::Parse: return fmt::format("Parse({})", quote_text(text_));
    case Kind::NotFound: return fmt::format("NotFound({})", quote_text(text_));
    case Kind::Validation: return fmt::format("Validation({})", quote_text(text_));
  }
  return quote_text(text_);
}

std::string ConfigError::cause() const {
  switch (kind_) {
    case Kind::FileRead:
    case Kind::Parse: return text_;
    default: return {};
  }
}

}  // namespace quorvel

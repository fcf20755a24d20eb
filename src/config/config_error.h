#pragma once
// The error of the configuration subsystem: FileRead, Parse, NotFound, Validation.

#include <string>
#include <variant>

#include "error/io_error.h"

namespace quorvel {

class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  static ConfigError file_read(IoError io);
  static ConfigError parse(std::string reader_message);
  static ConfigError not_found(std::string text);
  static ConfigError validation(std::string text);

  Kind kind() const { return kind_; }
  // The payload's own display text (the I/O error, the reader's message or the text).
  const std::string& payload() const;

  // "Failed to read configuration file: {}", "Failed to parse configuration: {}",
  // "Configuration file not found: {}", "Invalid configuration: {}".
  std::string display() const;
  // Variant name and the payload's debug form: Validation("server.bind must not be empty").
  std::string debug() const;
  // The cause's display text, or empty for NotFound and Validation.
  std::string cause() const;

 private:
  ConfigError(Kind kind, std::string text, IoError io = {})
      : kind_(kind), text_(std::move(text)), io_(std::move(io)) {}

  Kind kind_;
  std::string text_;
  IoError io_;
};

}  // namespace quorvel

#pragma once
// An operating-system I/O failure (errno) with an optional context text.

#include <string>
#include <system_error>

namespace quorvel {

struct IoError {
  int os_code = 0;      // errno value, 0 when the failure has no OS code
  std::string message;  // "Address already in use (os error 98)" or a custom text

  static IoError from_errno(int code);
  static IoError from_error_code(const std::error_code& ec);
  static IoError other(std::string text);  // kind "other", no OS code

  const std::string& display() const { return message; }
  // Os { code: 98, message: "Address already in use" } or Custom { message: "..." }
  std::string debug() const;
};

}  // namespace quorvel

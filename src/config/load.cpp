// Finding, reading and parsing the configuration file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "config/config.h"
#include "config/config_reader.h"
#include "error/quote.h"
#include "log/log.h"

namespace quorvel {
namespace {

constexpr std::string_view kLogTarget = "quorvel::config";
constexpr const char* kDefaultCandidate = "config/default.yaml";

// Whether the operating system returns metadata for `path` (links followed).
// Existence alone decides which candidate is loaded, readable or not.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned min_second = 0x80;
    unsigned max_second = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) min_second = 0xA0;  // overlong
      if (lead == 0xED) max_second = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) min_second = 0x90;  // overlong
      if (lead == 0xF4) max_second = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < min_second || second > max_second) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole file as UTF-8 text. A directory fails on read() with EISDIR.
Expected<std::string, IoError> read_text_file(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return unexpected(IoError::from_errno(errno));
  std::string text;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return unexpected(IoError::other("stream did not contain valid UTF-8"));
  return text;
}

// <XDG_CONFIG_HOME>/quorvel/config.yaml when that variable holds an absolute
// path, else <HOME>/.config/quorvel/config.yaml; nothing without a home.
std::optional<std::string> user_config_file() {
  std::filesystem::path directory;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    directory = std::filesystem::path(xdg);
  } else if (home != nullptr && home[0] != '\0') {
    directory = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return (directory / "quorvel" / "config.yaml").string();
}

}  // namespace

Expected<Config, ConfigError> Config::from_yaml(const std::string& text) {
  auto config = read_config_yaml(text);
  if (!config) return unexpected(ConfigError::parse(std::move(config).error()));
  if (auto valid = validate(*config); !valid) return unexpected(std::move(valid).error());
  return std::move(config).value();
}

Expected<Config, ConfigError> Config::load_from_file(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return unexpected(ConfigError::file_read(std::move(text).error()));
  return from_yaml(*text);
}

// Only the first candidate that exists is tried: a broken file does not fall
// through to the next one.
Expected<Config, ConfigError> Config::load(const std::string& path) {
  if (exists(path)) return load_from_file(path);

  if (exists(kDefaultCandidate)) {
    log::info(kLogTarget, "Using default configuration from: {}", quote_text(kDefaultCandidate));
    return load_from_file(kDefaultCandidate);
  }

  if (auto user_file = user_config_file(); user_file && exists(*user_file)) {
    log::info(kLogTarget, "Using user configuration from: {}", quote_text(*user_file));
    return load_from_file(*user_file);
  }

  // The payload carries the whole sentence: it is what the start-up error line
  // shows (the debug form prints the payload, not the display prefix).
  return unexpected(ConfigError::not_found("Configuration file not found: " + quote_text(path) +
                                           ". Create one from config/default.yaml"));
}

}  // namespace quorvel

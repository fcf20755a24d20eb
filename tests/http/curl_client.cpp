/*
 * Runs the curl command with fixed flags and splits its stdout into a CurlResult, and provides
 * temporary files for request bodies. curl is told to print a marker and the HTTP version after
 * the response, so the parser first cuts the version off the end, then skips interim header blocks
 * to reach the final one and keeps the rest as body.
 */
#include "curl_client.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/child_process.h"

namespace quorvel::test {

namespace {

// Printed by curl's -w after the whole response; rfind takes the last occurrence, so a body that
// contains the same text does not confuse the split.
constexpr std::string_view kMarker = "\n@@version=";

// ASCII-only lower-casing, so lookups by lower-case name match whatever case the server sent.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Linear search; the name must be given lower-case, and with repeated headers the first one wins.
const std::string* CurlResult::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

CurlResult curl(Protocol protocol, std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-sS", "-i", "--max-time", "20",
                                protocol == Protocol::Http1 ? "--http1.1" : "--http2-prior-knowledge", "-w",
                                std::string(kMarker) + "%{http_version}"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult run_result = run_command(argv);
  CurlResult result;
  result.exit_code = run_result.exit_code;
  result.err = run_result.err;
  std::string_view out = run_result.out;
  const std::size_t marker = out.rfind(kMarker);
  // Without the marker only exit code and stderr are filled, and status stays 0.
  if (marker == std::string_view::npos) return result;
  result.version = std::string(out.substr(marker + kMarker.size()));
  out = out.substr(0, marker);
  // Header blocks: skip interim (1xx) answers, keep the final one.
  for (;;) {
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) return result;
    const std::string_view block = out.substr(0, end);
    out.remove_prefix(end + 4);
    const std::size_t space = block.find(' ');
    // The status is the three characters after the first blank, e.g. "HTTP/1.1 100 Continue" gives
    // 100, so the loop moves on to the next block.
    result.status = static_cast<unsigned>(std::atoi(std::string(block.substr(space + 1, 3)).c_str()));
    if (result.status >= 200) {
      std::size_t pos = block.find("\r\n");
      // The first CRLF ends the status line, so each header line starts two bytes past a CRLF; the
      // last line runs to the end of the block. Lines without a colon are dropped.
      while (pos != std::string_view::npos && pos < block.size()) {
        pos += 2;
        std::size_t next = block.find("\r\n", pos);
        const std::string_view line = block.substr(pos, next == std::string_view::npos ? block.npos : next - pos);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          std::string_view value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          result.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
        }
        pos = next;
      }
      break;
    }
  }
  // Whatever follows the final header block, up to the marker, is the body.
  result.body = std::string(out);
  return result;
}

TempFile::TempFile(std::string_view content) {
  // mkstemp creates the file and overwrites the six X's in place, so the same buffer then holds
  // the real path.
  char name[] = "/tmp/quorvel-http-test-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp");
  path_ = name;
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    // A partial write is continued with the rest; an error or zero-byte write stops, and the size
    // check after close turns that into an exception.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(fd);
  if (written != content.size()) throw std::runtime_error("write " + path_);
}

TempFile::~TempFile() { unlink(path_.c_str()); }

}  // namespace quorvel::test

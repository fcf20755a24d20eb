#pragma once
// Runs curl against the test server and splits its answer (status, headers,
// body, HTTP version used).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::test {

enum class Protocol { Http1, Http2 };

inline const char* name_of(Protocol protocol) { return protocol == Protocol::Http1 ? "http1" : "http2"; }

struct CurlResult {
  std::optional<int> exit_code;
  unsigned status = 0;
  std::string version;  // "1.1" or "2"
  std::vector<std::pair<std::string, std::string>> headers;  // final answer, names lower-cased
  std::string body;
  std::string err;
  const std::string* header(std::string_view name) const;
};

// curl -sS over HTTP/1.1 or h2c with prior knowledge; `args` ends with the URL.
CurlResult curl(Protocol protocol, std::vector<std::string> args);

// A file under /tmp holding `content`, removed on destruction: request bodies
// for curl ("--data-binary @path"), which would not fit on a command line.
class TempFile {
 public:
  explicit TempFile(std::string_view content);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  std::string data_arg() const { return "@" + path_; }

 private:
  std::string path_;
};

}  // namespace quorvel::test

#pragma once
// A blocking loopback client for input no real client sends: malformed
// requests, pipelining, half-sent bodies, hand-made HTTP/2 frames. Every read
// is bounded by a timeout.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::test {

using namespace std::chrono_literals;

struct H1Response {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  const std::string* header(std::string_view name) const;
};

struct H2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

class RawClient {
 public:
  // Connects to 127.0.0.1:port; a non-zero receive_buffer shrinks SO_RCVBUF first.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(std::string_view data);  // false when the server closed the connection
  void shutdown_write();

  // Reads until `needle` has arrived; false on timeout or close without it.
  bool read_until(std::string_view needle, std::chrono::milliseconds timeout = 10s);
  // Reads until the server closes the connection; false on timeout.
  bool read_until_closed(std::chrono::milliseconds timeout = 10s);
  // The next whole HTTP/1.1 response (a 100 Continue counts as one). `head`:
  // the answer to a HEAD request (no body whatever the length says).
  std::optional<H1Response> next_response(std::chrono::milliseconds timeout = 10s, bool head = false);
  // The next whole HTTP/2 frame.
  std::optional<H2Frame> next_frame(std::chrono::milliseconds timeout = 10s);

  std::string& received() { return in_; }
  bool closed() const { return closed_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);  // reads once; false on timeout or close

  int fd_ = -1;
  std::string in_;
  bool closed_ = false;
};

namespace h2 {

inline constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                              kWindowUpdate = 8;
inline constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kAck = 0x1;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
// The client preface followed by an empty SETTINGS frame.
std::string preface();
// A HEADERS frame (literal fields, no Huffman coding) for a request.
std::string request(std::uint32_t stream, std::string_view method, std::string_view path, bool end_stream,
                    const std::vector<std::pair<std::string, std::string>>& extra = {});
std::string window_update(std::uint32_t stream, std::uint32_t increment);
std::string rst_stream(std::uint32_t stream, std::uint32_t error_code);

}  // namespace h2

}  // namespace quorvel::test

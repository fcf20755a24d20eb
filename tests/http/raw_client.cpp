/*
 * Speaks HTTP/1.1 and HTTP/2 by hand over a blocking loopback TCP socket, so tests can send exact
 * bytes and read exact answers. Every reader appends to the one buffer in_ through fill, which
 * waits with poll up to a deadline and does a single recv. The parsers then cut one whole message
 * off the front of in_ and leave any later bytes for the next call, so pipelined responses or
 * back-to-back frames come out in order. The h2 helpers only build byte strings, which the test
 * then passes to send.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace quorvel::test {

namespace {

using Clock = std::chrono::steady_clock;

// Lower-cases ASCII letters only; other bytes, UTF-8 included, pass through unchanged, so header
// names and the transfer-encoding value compare without regard to case.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Appends in big-endian order, most significant byte first, as HTTP/2 frame fields require.
void put_u32(std::string& out, std::uint32_t value) {
  out += static_cast<char>((value >> 24) & 0xFF);
  out += static_cast<char>((value >> 16) & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

// HPACK integer with an n-bit prefix (RFC 7541, 5.1).
void put_hpack_int(std::string& out, std::uint8_t first_bits, int prefix_bits, std::size_t value) {
  // Values below 2^prefix_bits - 1 fit in the prefix; otherwise the prefix is all ones and the
  // rest follows in 7-bit groups, low group first, with the high bit marking more to come. With a
  // 7-bit prefix, 10 is the single byte 10, while 300 gives 127, then 173 (45 plus the
  // continuation bit), then 1.
  const std::size_t limit = (1u << prefix_bits) - 1;
  if (value < limit) {
    out += static_cast<char>(first_bits | value);
    return;
  }
  out += static_cast<char>(first_bits | limit);
  value -= limit;
  while (value >= 128) {
    out += static_cast<char>((value % 128) + 128);
    value /= 128;
  }
  out += static_cast<char>(value);
}

// A literal without indexing adds nothing to the decoder's dynamic table, and because the top bit
// of each length is left zero, name and value go as raw octets without Huffman coding.
void put_literal(std::string& out, std::string_view name, std::string_view value) {
  out += '\0';  // literal without indexing, new name
  put_hpack_int(out, 0, 7, name.size());
  out += name;
  put_hpack_int(out, 0, 7, value.size());
  out += value;
}

}  // namespace

// Exact comparison, first match wins; next_response stores names lower-cased, so callers must pass
// lower-case names.
const std::string* H1Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

RawClient::RawClient(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  // Set before connect so the smaller buffer already applies while the connection is set up.
  if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect");
  }
  // Bound every send, so a test whose server stopped reading fails instead of hanging.
  timeval send_timeout{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE, and the
    // send timeout makes a stalled send fail; both end in false. A short send loops on the
    // remainder.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

// The time left is truncated to whole milliseconds, so under 1 ms counts as expired. A poll
// timeout returns false but leaves the connection open; only recv returning 0 or an error sets
// closed_.
bool RawClient::fill(Clock::time_point deadline) {
  if (closed_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  in_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool RawClient::read_until(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (in_.find(needle) == std::string::npos) {
    if (!fill(deadline)) return in_.find(needle) != std::string::npos;
  }
  return true;
}

bool RawClient::read_until_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!closed_) {
    if (!fill(deadline) && !closed_) return false;
  }
  return true;
}

std::optional<H1Response> RawClient::next_response(std::chrono::milliseconds timeout, bool head) {
  const auto deadline = Clock::now() + timeout;
  std::size_t head_end;
  // Waits for the blank line that ends the head; block views in_, so it is used only before a
  // later fill can grow and move the buffer.
  while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  H1Response response;
  std::string_view block(in_.data(), head_end);
  const std::size_t line_end = block.find("\r\n");
  const std::string_view status_line = block.substr(0, line_end);
  // The code is read from fixed offsets 9 to 11, as in "HTTP/1.1 200 OK"; a shorter line cannot
  // hold it.
  if (status_line.size() < 12) return std::nullopt;
  response.status = static_cast<unsigned>(std::atoi(std::string(status_line.substr(9, 3)).c_str()));
  std::size_t pos = line_end == std::string_view::npos ? block.size() : line_end + 2;
  while (pos < block.size()) {
    std::size_t next = block.find("\r\n", pos);
    if (next == std::string_view::npos) next = block.size();
    const std::string_view line = block.substr(pos, next - pos);
    const std::size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    response.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    pos = next + 2;
  }
  std::size_t consumed = head_end + 4;
  // HEAD answers, 1xx, 204 and 304 carry no body; otherwise Content-Length takes precedence over
  // Transfer-Encoding, then chunked, then the body runs until the server closes.
  const bool no_body = head || response.status < 200 || response.status == 204 || response.status == 304;
  const std::string* length = response.header("content-length");
  const std::string* encoding = response.header("transfer-encoding");
  if (no_body) {
  } else if (length != nullptr) {
    const std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
    while (in_.size() < consumed + size) {
      if (!fill(deadline)) return std::nullopt;
    }
    response.body = in_.substr(consumed, size);
    consumed += size;
  } else if (encoding != nullptr && lower(*encoding) == "chunked") {
    // Each chunk is a hex size line, its data and a CRLF; strtoull stops at a ';' extension. For
    // "5\r\nhello\r\n0\r\n\r\n" the first pass takes "hello" and moves consumed to 10, the second
    // reads size 0 and ends at 15. Trailer fields are not read.
    for (;;) {
      std::size_t size_end;
      while ((size_end = in_.find("\r\n", consumed)) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
      }
      const std::size_t size = std::strtoull(in_.substr(consumed, size_end - consumed).c_str(), nullptr, 16);
      const std::size_t data_start = size_end + 2;
      while (in_.size() < data_start + size + 2) {
        if (!fill(deadline)) return std::nullopt;
      }
      response.body += in_.substr(data_start, size);
      consumed = data_start + size + 2;
      if (size == 0) break;
    }
  } else {
    while (!closed_) fill(deadline);  // body until close
    if (!closed_) return std::nullopt;
    response.body = in_.substr(consumed);
    consumed = in_.size();
  }
  // Only this response's bytes are dropped, so a pipelined next response stays buffered.
  in_.erase(0, consumed);
  return response;
}

std::optional<H2Frame> RawClient::next_frame(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The 9-byte header gives a 24-bit payload length, type, flags and a stream id whose reserved
  // top bit is masked off; nothing is consumed until the whole payload is buffered.
  while (in_.size() < 9) {
    if (!fill(deadline)) return std::nullopt;
  }
  const auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(in_[i]); };
  const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
  while (in_.size() < 9 + length) {
    if (!fill(deadline)) return std::nullopt;
  }
  H2Frame frame;
  frame.type = byte(3);
  frame.flags = byte(4);
  frame.stream = ((std::uint32_t{byte(5)} << 24) | (std::uint32_t{byte(6)} << 16) | (std::uint32_t{byte(7)} << 8) |
                  byte(8)) & 0x7FFFFFFFu;
  frame.payload = in_.substr(9, length);
  in_.erase(0, 9 + length);
  return frame;
}

namespace h2 {

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  out += static_cast<char>((payload.size() >> 16) & 0xFF);
  out += static_cast<char>((payload.size() >> 8) & 0xFF);
  out += static_cast<char>(payload.size() & 0xFF);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  put_u32(out, stream & 0x7FFFFFFFu);
  out += payload;
  return out;
}

// The client connection preface must open an h2c connection and be followed by SETTINGS on stream
// 0; an empty one keeps every setting at its default.
std::string preface() { return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, {}); }

std::string request(std::uint32_t stream, std::string_view method, std::string_view path, bool end_stream,
                    const std::vector<std::pair<std::string, std::string>>& extra) {
  // Pseudo-header fields come before the extra fields, as HTTP/2 requires; the block is sent in
  // one frame, so END_HEADERS is always set, and END_STREAM only when no body follows.
  std::string block;
  put_literal(block, ":method", method);
  put_literal(block, ":scheme", "http");
  put_literal(block, ":path", path);
  put_literal(block, ":authority", "127.0.0.1");
  for (const auto& [name, value] : extra) put_literal(block, name, value);
  return frame(kHeaders, static_cast<std::uint8_t>(kEndHeaders | (end_stream ? kEndStream : 0)), stream, block);
}

std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  std::string payload;
  put_u32(payload, increment);
  return frame(kWindowUpdate, 0, stream, payload);
}

std::string rst_stream(std::uint32_t stream, std::uint32_t error_code) {
  std::string payload;
  put_u32(payload, error_code);
  return frame(kRstStream, 0, stream, payload);
}

}  // namespace h2

}  // namespace quorvel::test

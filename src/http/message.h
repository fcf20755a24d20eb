#pragma once
// What handlers see of an HTTP exchange, independent of HTTP/1.1 or HTTP/2.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::http {

struct Header {
  std::string name;  // lower case on requests; as given on responses
  std::string value;
};

// Header fields in arrival order; repeated names are kept.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> init) : fields_(init) {}

  void add(std::string name, std::string value) {
    fields_.push_back({std::move(name), std::move(value)});
  }
  // First value of `name` (compared ignoring ASCII case), or nullptr.
  const std::string* first(std::string_view name) const;

  const std::vector<Header>& fields() const { return fields_; }
  std::vector<Header>& fields() { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Header> fields_;
};

struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // as sent, with any query
  std::string path;    // target up to '?'
  Headers headers;
  std::string body;  // at most kMaxBodyBytes
  // Set when the body could not be received whole: "length limit exceeded"
  // (the body passed kMaxBodyBytes; `body_too_large` is then true) or the
  // transport's description. Handlers that read bodies answer it (body.h).
  std::optional<std::string> body_error;
  bool body_too_large = false;
};

inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;

// One step of a streamed response body.
struct BodyChunk {
  enum class State : unsigned char { Data, End, Failed };
  State state = State::End;
  std::string data;  // for Data; never empty

  static BodyChunk of(std::string bytes) { return {State::Data, std::move(bytes)}; }
  static BodyChunk end() { return {State::End, {}}; }
  static BodyChunk failed() { return {State::Failed, {}}; }
};

// The producer of a streamed response body. The session pulls one chunk at a
// time, only when it is ready to send more (that is the backpressure), and
// writes each chunk as soon as it has it. `next` runs on a strand (HTTP/2:
// the connection's; HTTP/1.1: one for this answer), one call at a time.
// When the client goes away while `next` waits, the session requests
// terminal cancellation of that call (an awaited Asio operation then fails
// with operation_aborted, or the next co_await throws it) and destroys the
// source as soon as the call returns, so destructors can do the end-of-stream
// work; a `next` that waits on something it cannot cancel delays that until
// it returns. Failed (or an escaping exception) ends the response abnormally
// (HTTP/1.1: connection closed without the last chunk; HTTP/2: RST_STREAM
// with INTERNAL_ERROR).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyChunk> next() = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;                    // ignored when `stream` is set
  std::unique_ptr<BodySource> stream;  // streamed body, sent chunk by chunk

  static Response empty(unsigned status) { return Response{status, {}, {}, nullptr}; }
  static Response json(unsigned status, std::string body);          // content-type application/json
  static Response plain_text(unsigned status, std::string body);    // text/plain; charset=utf-8
};

}  // namespace quorvel::http

#pragma once
// A small HTTP/1.1 server on loopback for tests and load scripts: it records
// every request it receives and answers each one from a script. It runs its
// own io_context on its own threads, so a test can drive the gateway from the
// test thread and inspect the fake afterwards. Connections are kept alive
// between requests (as the gateway's pooled client expects); request bodies
// may use content-length or chunked encoding, and "expect: 100-continue" is
// honoured.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::test {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Splits an HTTP/1.1 head (without its final empty line) into the start line
// and the fields: names lower-cased, values without surrounding blanks.
// False when a field has no colon.
bool parse_message_head(std::string_view head, std::string& start_line, HeaderFields& fields);

struct ReceivedRequest {
  std::string method;
  std::string target;
  HeaderFields headers;  // names lower-cased, arrival order
  std::string body;

  // First value of `name` (lower case), or nullptr.
  const std::string* header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct FakeResponse {
  unsigned status = 200;
  std::string reason;  // empty: the standard phrase of `status`
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
  std::string body;    // sent with content-length unless a mode below says otherwise

  // Send the head (with the full content-length) and this many body bytes,
  // then close the connection: the peer sees the body end early.
  std::optional<std::size_t> close_after_body_bytes;
  // Never answer; the connection stays open until the fake is destroyed.
  bool hang = false;
  // Close the connection without answering.
  bool close_without_answer = false;

  static FakeResponse json(unsigned status, std::string body);
};

using ResponseScript = std::function<FakeResponse(const ReceivedRequest&)>;

class FakeUpstream {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    unsigned threads = 1;
    bool record = true;  // false: keep no requests (load tests)
  };

  FakeUpstream();  // 127.0.0.1, one thread, recording; answers 200 with a small chat completion
  explicit FakeUpstream(Options options);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:<port>" ("http://[::1]:<port>" on IPv6 loopback).
  std::string base_url() const;

  // Every later request is answered with `response` / by `script` (called on
  // one of the fake's threads, one request at a time per connection).
  void respond_with(FakeResponse response);
  void respond_with(ResponseScript script);

  std::vector<ReceivedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have been recorded or `timeout`
  // passes; returns whether they arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // A base URL on loopback where nothing listens (a port bound and released
  // again): connecting to it is refused.
  static std::string refused_url();

  // A small OpenAI-style completion with usage 12 prompt / 5 completion tokens.
  static std::string chat_completion_body(std::string_view content = "hello");

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::string host_;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel::test

#pragma once
// A scripted HTTP server on 127.0.0.1 (port 0) for the client tests, on its
// own thread and io_context. Each accepted connection runs the handler as a
// coroutine; counters let tests see what the server saw.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  const std::string* header(std::string_view lower_name) const;
};

// One accepted connection, plain or TLS.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  // The next request (Content-Length bodies only); nothing once the peer
  // closed or the connection failed.
  virtual boost::asio::awaitable<std::optional<ReceivedRequest>> read_request() = 0;
  // False when the peer is gone.
  virtual boost::asio::awaitable<bool> write(std::string_view bytes) = 0;
  // Waits until the peer closes the connection (or it fails).
  virtual boost::asio::awaitable<void> wait_for_close() = 0;
  virtual boost::asio::awaitable<void> pause(std::chrono::milliseconds delay) = 0;
  virtual void close() = 0;
};

struct TlsFiles {
  std::string certificate_chain;  // PEM
  std::string private_key;        // PEM
};

class LoopbackServer {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(ServerConnection&)>;

  explicit LoopbackServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt, int backlog = 64);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:<port><path>" ("https://" with TLS).
  std::string url(std::string_view path = "/") const;

  int accepted() const { return accepted_.load(); }
  // Connections whose handler returned (the peer closed, or the script ended).
  int finished() const { return finished_.load(); }
  // Bytes that handlers reported as written (see count_written).
  std::size_t written() const { return written_.load(); }
  void count_written(std::size_t bytes) { written_ += bytes; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
  bool tls_ = false;
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::atomic<std::size_t> written_{0};
};

// A complete response with a Content-Length body.
std::string http_response(unsigned status, std::string_view reason, std::string_view body,
                          std::string_view extra_headers = "");

// Serves `response` to every request on a connection until the peer closes.
LoopbackServer::Handler answer_every_request(std::string response);

}  // namespace quorvel::test

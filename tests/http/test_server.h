#pragma once
// The real listener on 127.0.0.1 port 0, served by two threads, with routes
// that let tests see and steer what handlers and body producers do.
//
// Routes: /health (any method), /echo (POST, raw body back), /json (any
// method, JSON body checks), /get-only (GET), /delay (answers after 30 ms),
// /headers (request line and headers back as text), /stream (chunks handed
// in by the test), /flood-stream (endless 16 KiB chunks), /fail-stream (one
// chunk, then failure), /wait and /release (the first answers once the
// second was called), /throw (the handler throws).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace quorvel::http {
class Listener;
}

namespace quorvel::test {

inline constexpr std::string_view kHealthBody = R"({"service":"quorvel","status":"healthy","version":"0.1.0"})";

// What the body producers did; outlives the io_context (producers destroyed
// at shutdown still report here).
struct ProducerLog {
  std::atomic<int> stream_pulls{0};
  std::atomic<std::size_t> flood_bytes{0};
  std::atomic<int> health_calls{0};

  void mark_destroyed();
  // Waits until `count` producers have been destroyed.
  bool wait_destroyed(int count, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int destroyed_ = 0;
};

class TestServer {
 public:
  TestServer();
  ~TestServer();

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  ProducerLog& log() { return log_; }

  // Hands one chunk to the producer of /stream ("" ends the body).
  void send_chunk(std::string chunk);

  struct Channels;  // Asio objects bound to the io_context

 private:
  ProducerLog log_;
  boost::asio::io_context io_;
  std::unique_ptr<Channels> channels_;
  std::unique_ptr<http::Listener> listener_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvel::test

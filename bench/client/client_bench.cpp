// Requests per second and latency percentiles of small requests through the
// outgoing client, next to raw HTTP/1.1 over reused blocking sockets (the
// floor: no pool, no event loop, no parsing beyond Content-Length).
//
// Cells: 1 request at a time, and 64 at a time. Everything runs on loopback
// against an in-process server with one thread per connection that answers a
// ~600-byte JSON body. Each cell is bounded by a request count and a time
// limit.
//
//   bench_client [requests_per_cell] [seconds_per_cell] [cell_name_filter]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/http_client.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const std::string kRequestBody =
    R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"Say hello in one short sentence."}],"stream":false})";

// Builds the complete HTTP response once: the JSON body is a fixed prefix, 400 'h' characters and
// a fixed suffix, and Content-Length is taken from the body's actual size, so the header always
// matches however the literals change.
std::string make_answer() {
  std::string body =
      R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-4o-mini",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":")";
  body += std::string(400, 'h');
  body += R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":100,"total_tokens":112}})";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// One thread per connection, blocking reads: simple and fast enough that the
// client side dominates.
class FastServer {
 public:
  // The address is zeroed, so sin_port is 0 and bind picks a free loopback port. That port is read
  // back below, and the accept thread starts only after port_ is set. Any bind or listen failure
  // ends the process.
  FastServer() : answer_(make_answer()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 256) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // Teardown order matters. Shutting the listener makes accept4 fail, which ends accept_loop.
  // Joining the acceptor first means no worker is added while the lists are walked. Shutting each
  // connection makes a blocked read return, so serve exits. Descriptors are closed only after
  // their workers are joined, so a number is not reused while a worker still reads it.
  ~FastServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (auto& worker : workers_) worker.join();
    for (int fd : connections_) ::close(fd);
  }

  unsigned short port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  // Any accept4 failure ends the loop, including the one caused by the destructor. Each accepted
  // socket gets TCP_NODELAY so small answers are not held back by Nagle's algorithm, and it gets
  // its own thread, recorded under mutex_.
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Keep-alive loop over one growing buffer. It reads until the header ends, finds Content-Length,
  // reads until the body is complete, drops exactly that request and keeps any bytes beyond it for
  // the next pass. Example: head_end 100 and length 113 need 217 buffered bytes. A read of 0 or an
  // error, or a short write, ends the connection's thread.
  void serve(int fd) {
    std::string buffer;
    char scratch[16384];
    for (;;) {
      auto head_end = buffer.find("\r\n\r\n");
      while (head_end == std::string::npos) {
        ssize_t n = ::read(fd, scratch, sizeof scratch);
        if (n <= 0) return;
        buffer.append(scratch, static_cast<std::size_t>(n));
        head_end = buffer.find("\r\n\r\n");
      }
      std::size_t length = 0;
      // The search skips the first letter, so it matches both "Content-Length:" and
      // "content-Length:"; the second search covers all lower case. A match is used only inside
      // the header, and the offset 14 is the length of "ontent-Length:". With no header the body
      // length stays 0.
      auto at = buffer.find("ontent-Length:");
      if (at == std::string::npos) at = buffer.find("ontent-length:");
      if (at != std::string::npos && at < head_end) length = std::strtoul(buffer.c_str() + at + 14, nullptr, 10);
      while (buffer.size() < head_end + 4 + length) {
        ssize_t n = ::read(fd, scratch, sizeof scratch);
        if (n <= 0) return;
        buffer.append(scratch, static_cast<std::size_t>(n));
      }
      buffer.erase(0, head_end + 4 + length);
      if (::write(fd, answer_.data(), answer_.size()) != static_cast<ssize_t>(answer_.size())) return;
    }
  }

  std::string answer_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

// User and system time of the whole process, every thread.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Converts a timeval to seconds, e.g. tv_sec 2 and tv_usec 500000 give 2.5.
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// requests counts only completed requests, which is the number of latencies recorded. seconds is
// wall time for the whole cell.
struct CellResult {
  std::size_t requests = 0;
  std::size_t failures = 0;
  double seconds = 0;
  std::vector<double> latencies_us;
};

// Takes the result by value, so sorting does not touch the caller's copy.
void print(const char* name, CellResult result) {
  std::sort(result.latencies_us.begin(), result.latencies_us.end());
  auto percentile = [&](double p) {
    if (result.latencies_us.empty()) return 0.0;
    // Index is p times (n - 1), truncated. With 1000 samples, p 0.99 gives 989.01, so index 989.
    // An empty list reports 0.
    auto index = static_cast<std::size_t>(p * static_cast<double>(result.latencies_us.size() - 1));
    return result.latencies_us[index];
  };
  std::printf("%-34s %8zu req %6.2f s %10.0f req/s   p50 %7.1f us   p99 %7.1f us   failures %zu\n", name,
              result.requests, result.seconds, static_cast<double>(result.requests) / result.seconds,
              percentile(0.50), percentile(0.99), result.failures);
}

// Raw HTTP/1.1 on one blocking keep-alive socket per worker thread.
CellResult run_raw(unsigned short port, int workers, std::size_t requests, std::chrono::seconds limit) {
  const std::string request = "POST /chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(kRequestBody.size()) + "\r\n\r\n" + kRequestBody;
  std::mutex mutex;
  CellResult total;
  const auto started = Clock::now();
  const auto deadline = started + limit;
  // Shared by every worker. fetch_add runs before the deadline check, so no more than `requests`
  // requests start across all threads.
  std::atomic<std::size_t> issued{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A failed connect ends the whole program rather than the cell.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
      std::vector<double> latencies;
      std::size_t failures = 0;
      std::string buffer;
      char scratch[16384];
      while (issued.fetch_add(1) < requests && Clock::now() < deadline) {
        const auto begin = Clock::now();
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
          ++failures;
          break;
        }
        bool ok = false;
        for (;;) {
          auto head_end = buffer.find("\r\n\r\n");
          if (head_end != std::string::npos) {
            // Matches the exact case FastServer sends; 15 is the length of "Content-Length:".
            // Leftover bytes stay in the buffer for the next response.
            auto at = buffer.find("Content-Length:");
            std::size_t length = std::strtoul(buffer.c_str() + at + 15, nullptr, 10);
            if (buffer.size() >= head_end + 4 + length) {
              buffer.erase(0, head_end + 4 + length);
              ok = true;
              break;
            }
          }
          ssize_t n = ::read(fd, scratch, sizeof scratch);
          if (n <= 0) break;
          buffer.append(scratch, static_cast<std::size_t>(n));
        }
        // After a failed write or read the socket's state is unknown, so the worker counts one
        // failure and stops instead of retrying.
        if (!ok) {
          ++failures;
          break;
        }
        // The latency spans from writing the request to having the whole response buffered.
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      }
      ::close(fd);
      // Each thread merges its results into the total once, at its end, so the lock is not taken
      // per request.
      std::lock_guard lock(mutex);
      total.requests += latencies.size();
      total.failures += failures;
      total.latencies_us.insert(total.latencies_us.end(), latencies.begin(), latencies.end());
    });
  }
  for (auto& thread : threads) thread.join();
  total.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return total;
}

// The same requests through one HttpClient, `concurrency` coroutines at a
// time, the io_context on `threads` threads.
CellResult run_client(unsigned short port, int concurrency, int threads, std::size_t requests,
                      std::chrono::seconds limit) {
  // Each cell gets a fresh io_context and client, so no pooled connection carries over between
  // cells.
  asio::io_context io;
  auto made = quorvel::client::HttpClient::create(io, {});
  if (!made) {
    std::fprintf(stderr, "client: %s\n", made.error().c_str());
    std::exit(1);
  }
  auto client = made.value();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/chat/completions";
  std::mutex mutex;
  CellResult total;
  std::atomic<std::size_t> issued{0};
  Clock::time_point started;
  Clock::time_point deadline;
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Each channel has room for one message per worker, so try_send never has to wait. The channels
  // act as three barriers: all warmed, all go, all finished.
  Signal warmed(io, concurrency), go(io, concurrency), finished(io, concurrency);

  // Succeeds only if the send works and a non-empty body is read in full.
  auto one_request = [&]() -> asio::awaitable<bool> {
    quorvel::client::OutgoingRequest request;
    request.url = url;
    request.headers.add("content-type", "application/json");
    request.body = kRequestBody;
    auto response = co_await client->send(std::move(request));
    if (!response) co_return false;
    auto body = co_await response->read_all();
    co_return body.has_value() && !body->empty();
  };

  for (int c = 0; c < concurrency; ++c) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Untimed: opens this worker's pooled connection, as the raw cell
          // connects before its clock starts.
          co_await one_request();
          warmed.try_send(boost::system::error_code{});
          co_await go.async_receive(asio::as_tuple(asio::use_awaitable));
          std::vector<double> latencies;
          std::size_t failures = 0;
          // deadline is read only after the go message, which the coordinator sends after setting
          // it.
          while (issued.fetch_add(1) < requests && Clock::now() < deadline) {
            const auto begin = Clock::now();
            // A failed request is counted and the worker keeps going, unlike run_raw, whose
            // workers stop at their first failure.
            if (!co_await one_request()) {
              ++failures;
              continue;
            }
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
          }
          {
            std::lock_guard lock(mutex);
            total.requests += latencies.size();
            total.failures += failures;
            total.latencies_us.insert(total.latencies_us.end(), latencies.begin(), latencies.end());
          }
          finished.try_send(boost::system::error_code{});
        },
        asio::detached);
  }
  // The coordinator starts the clock only once every worker has warmed up, so connection setup is
  // not timed. After all workers finish it records the elapsed time and stops io, which returns
  // every run() call.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int c = 0; c < concurrency; ++c) co_await warmed.async_receive(asio::as_tuple(asio::use_awaitable));
        started = Clock::now();
        deadline = started + limit;
        for (int c = 0; c < concurrency; ++c) go.try_send(boost::system::error_code{});
        for (int c = 0; c < concurrency; ++c) co_await finished.async_receive(asio::as_tuple(asio::use_awaitable));
        total.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        io.stop();
      },
      asio::detached);
  std::vector<std::thread> helpers;
  // The calling thread is the last of the `threads` runners, so `threads` 1 starts no helper.
  for (int t = 1; t < threads; ++t) helpers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& helper : helpers) helper.join();
  // After the client is dropped, io is restarted and given up to one second for any work still
  // queued on it before io is destroyed.
  client.reset();
  io.restart();
  io.run_for(std::chrono::seconds(1));
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults: 20000 requests or 10 seconds per cell, whichever comes first.
  const std::size_t requests = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const std::chrono::seconds limit(argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10);
  FastServer server;
  std::printf("%zu requests or %lld s per cell, ~%zu-byte answers, loopback\n", requests,
              static_cast<long long>(limit.count()), make_answer().size());

  // Warm-up: connections, allocator, page cache.
  run_raw(server.port(), 1, 2000, std::chrono::seconds(2));
  // Warm-up results are discarded.
  run_client(server.port(), 1, 1, 2000, std::chrono::seconds(2));

  // An empty filter matches every cell, since find of an empty string returns 0.
  const std::string filter = argc > 3 ? argv[3] : "";
  auto wanted = [&](const char* name) { return std::string(name).find(filter) != std::string::npos; };
  struct Cell {
    const char* name;
    std::function<CellResult()> run;
  };
  const unsigned short port = server.port();
  const Cell cells[] = {
      {"raw socket, 1 at a time", [&] { return run_raw(port, 1, requests, limit); }},
      {"client, 1 at a time (1 thread)", [&] { return run_client(port, 1, 1, requests, limit); }},
      {"client, 1 at a time (2 threads)", [&] { return run_client(port, 1, 2, requests, limit); }},
      {"raw sockets, 64 threads", [&] { return run_raw(port, 64, requests, limit); }},
      {"client, 64 at a time (1 thread)", [&] { return run_client(port, 64, 1, requests, limit); }},
      {"client, 64 at a time (2 threads)", [&] { return run_client(port, 64, 2, requests, limit); }},
  };
  for (const auto& cell : cells) {
    if (!wanted(cell.name)) continue;
    // The difference in accepted() counts before and after shows how many connections this cell
    // opened.
    const int connections_before = server.accepted();
    const double cpu_before = process_cpu_seconds();
    auto result = cell.run();
    // The server runs in the same process, so its CPU time is included. For example, 0.5 s of CPU
    // over 20000 requests prints 25 us per request.
    const double cpu = process_cpu_seconds() - cpu_before;
    print(cell.name, result);
    std::printf("%-34s %d connections opened, %.1f us CPU per request (server included)\n", "",
                server.accepted() - connections_before, cpu * 1e6 / static_cast<double>(result.requests));
  }
  return 0;
}

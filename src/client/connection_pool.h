#pragma once
// The connections of the client's own HTTP/1.1 road on one event loop: the
// idle keep-alive ones, and the exchanges in flight (so that the client's end
// can cut them off). A connection idle for longer than the limit is closed by
// a timer; one that the peer closed meanwhile is noticed when it is taken.
// Thread-safe. Internal to the client.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace quorvel::client {

// An exchange in flight on a pool's connections.
class ActiveExchange {
 public:
  // Ends the exchange because the client is gone: thread-safe, returns at
  // once, the exchange's own reader sees the failure.
  virtual void cut_off() = 0;

 protected:
  ~ActiveExchange() = default;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // At most this many idle connections per pool; the oldest go first.
  static constexpr std::size_t kMaxIdle = 1024;

  ConnectionPool(boost::asio::io_context& io, std::chrono::milliseconds idle_close);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  boost::asio::io_context& io() { return io_; }

  // The most recently used idle connection for `key` that is still open.
  std::optional<boost::asio::ip::tcp::socket> take(const std::string& key);
  // Keeps a connection whose last answer ended cleanly. After close_all()
  // the connection is closed instead.
  void put(const std::string& key, boost::asio::ip::tcp::socket socket);
  // Closes every idle connection, cuts off every exchange in flight and
  // keeps no more.
  void close_all();

  // An exchange starts (false: the pool is closed) and ends. An exchange
  // leaves before it is destroyed.
  bool enter(ActiveExchange* exchange);
  void leave(ActiveExchange* exchange);

 private:
  struct Idle {
    std::string key;
    boost::asio::ip::tcp::socket socket;
    std::chrono::steady_clock::time_point since;
  };

  void arm_sweep();  // mutex held
  void sweep();

  boost::asio::io_context& io_;
  const std::chrono::milliseconds idle_close_;
  std::mutex mutex_;
  std::vector<Idle> idle_;  // oldest first; guarded by mutex_
  std::unordered_set<ActiveExchange*> active_;  // guarded by mutex_
  boost::asio::steady_timer sweep_timer_;
  bool sweep_armed_ = false;  // guarded by mutex_
  bool closed_ = false;       // guarded by mutex_
};

}  // namespace quorvel::client

#include "client/connection_pool.h"

#include <sys/socket.h>

#include <cerrno>

namespace quorvel::client {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A connection used within this time is taken without asking the kernel
// whether the peer closed it; the caller retries once on a fresh connection
// when a reused one turns out dead before any answer byte.
constexpr auto kTrustedIdle = std::chrono::seconds(1);

// Open, with nothing to read: a closed connection reads as the end, and bytes
// nobody asked for mean the peer is out of step.
bool still_open(tcp::socket& socket) {
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

ConnectionPool::ConnectionPool(asio::io_context& io, std::chrono::milliseconds idle_close)
    : io_(io), idle_close_(idle_close), sweep_timer_(io) {}

std::optional<tcp::socket> ConnectionPool::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i].key != key) continue;
    Idle found = std::move(idle_[i]);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    if (now - found.since < kTrustedIdle || still_open(found.socket)) return std::move(found.socket);
    boost::system::error_code ignored;
    found.socket.close(ignored);
  }
  return std::nullopt;
}

void ConnectionPool::put(const std::string& key, tcp::socket socket) {
  std::lock_guard lock(mutex_);
  if (closed_ || idle_close_.count() <= 0) return;  // the socket closes as it goes
  if (idle_.size() >= kMaxIdle) idle_.erase(idle_.begin());
  idle_.push_back(Idle{key, std::move(socket), std::chrono::steady_clock::now()});
  arm_sweep();
}

void ConnectionPool::close_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  idle_.clear();
  sweep_timer_.cancel();
  for (ActiveExchange* exchange : active_) exchange->cut_off();
}

bool ConnectionPool::enter(ActiveExchange* exchange) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  active_.insert(exchange);
  return true;
}

void ConnectionPool::leave(ActiveExchange* exchange) {
  std::lock_guard lock(mutex_);
  active_.erase(exchange);
}

void ConnectionPool::arm_sweep() {
  if (sweep_armed_ || idle_.empty()) return;
  sweep_armed_ = true;
  sweep_timer_.expires_at(idle_.front().since + idle_close_);
  sweep_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto pool = weak.lock()) pool->sweep();
  });
}

void ConnectionPool::sweep() {
  std::lock_guard lock(mutex_);
  sweep_armed_ = false;
  if (closed_) return;
  const auto now = std::chrono::steady_clock::now();
  std::size_t expired = 0;
  while (expired < idle_.size() && now - idle_[expired].since >= idle_close_) ++expired;
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(expired));
  arm_sweep();
}

}  // namespace quorvel::client

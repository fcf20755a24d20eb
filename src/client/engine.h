#pragma once
// The libcurl multi handle driven by Asio: every transfer of one HttpClient
// runs here and shares its connection pool. Internal to the client.
//
// The multi handle is not thread-safe, so everything that touches it runs on
// one strand; the public functions below only post work there. libcurl tells
// us which sockets to watch (each wrapped in a stream_descriptor that is
// released, never closed: the socket stays libcurl's) and when to call it back
// (one steady_timer; "now" runs right after the current call into libcurl). A second timer closes pooled connections that stayed
// idle for ClientSettings::idle_close: libcurl merely stops reusing them.

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "client/http_client.h"

namespace quorvel::client {

class ExtraTrust;
class Transfer;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  static Expected<std::shared_ptr<Engine>, std::string> create(boost::asio::io_context& io,
                                                               ClientSettings settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const ClientSettings& settings() const { return settings_; }
  // Options every transfer of this engine shares: the socket hooks that feed
  // the idle sweep and the extra trust anchors. Names a refused option in
  // `failed_option`.
  CURLcode set_connection_options(CURL* easy, const char*& failed_option) const;
  boost::asio::io_context::executor_type io_executor() const { return strand_.get_inner_executor(); }

  // Thread-safe: each posts to the strand and returns at once.
  void start(std::shared_ptr<Transfer> transfer);
  void abandon(std::shared_ptr<Transfer> transfer);
  void resume(std::shared_ptr<Transfer> transfer);
  // Ends every transfer with a failure and closes every connection.
  void shut_down();

  // libcurl callbacks (strand). Public for the C trampolines only.
  int on_socket(CURL* easy, curl_socket_t fd, int what);
  int on_timer(long timeout_ms);
  curl_socket_t open_socket(curlsocktype purpose, curl_sockaddr* address);
  int close_socket(curl_socket_t fd);

 private:
  struct Watch;
  // A socket libcurl opened through us and has not closed yet.
  struct SocketRecord {
    std::uint64_t id = 0;
    bool polled = false;    // libcurl wants events on it
    bool shut = false;      // we shut it down for idling
    std::chrono::steady_clock::time_point last_used;
  };

  Engine(boost::asio::io_context& io, ClientSettings settings);

  void start_now(const std::shared_ptr<Transfer>& transfer);
  void abandon_now(const std::shared_ptr<Transfer>& transfer);
  void resume_now(const std::shared_ptr<Transfer>& transfer);
  void shut_down_now();
  void arm(const std::shared_ptr<Watch>& watch);
  void on_ready(const std::shared_ptr<Watch>& watch, int direction, boost::system::error_code ec);
  void on_timeout();
  // After every call into libcurl: runs what it asked to run "now" and hands
  // finished transfers their outcome.
  void drive();
  // Cancels a timer libcurl no longer wants once nothing else keeps the
  // io_context busy (no transfer, no open pooled connection).
  void drop_stale_timer();
  void collect_finished();
  void forget(const std::shared_ptr<Transfer>& transfer);
  void schedule_idle_sweep();
  void sweep_idle();
  void release_all_watches();

  ClientSettings settings_;
  std::unique_ptr<ExtraTrust> trust_;
  Strand strand_;
  CURLM* multi_ = nullptr;
  boost::asio::steady_timer curl_timer_;
  boost::asio::steady_timer idle_timer_;
  bool curl_timer_armed_ = false;
  bool curl_timer_wanted_ = false;  // libcurl's last word was a timeout, not "none"
  std::uint64_t curl_timer_generation_ = 0;
  bool run_now_ = false;         // libcurl asked for a timeout of 0
  bool run_now_posted_ = false;
  bool idle_timer_armed_ = false;
  bool closed_ = false;
  std::uint64_t next_socket_id_ = 1;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<curl_socket_t, SocketRecord> sockets_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
};

}  // namespace quorvel::client

#pragma once
// One request/response exchange on a libcurl easy handle. Internal to the
// client.
//
// Two sides share a Transfer:
// - the engine's strand owns the easy handle: it sets up nothing after start,
//   runs the header and body callbacks and learns how the transfer ended;
// - one consumer (send(), then the Response) takes events from a channel on
//   its own executor: the head, body chunks, then the end or a failure.
// Flow control sits between them: the body callback pauses the transfer while
// the consumer's queue is full, and the consumer asks the strand to resume it
// once there is room again.

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "client/head_parser.h"
#include "client/http_client.h"
#include "client/response_body.h"

namespace quorvel::client {

class Engine;

struct BodyEnd {};
using TransferEvent = std::variant<ResponseHead, std::string, BodyEnd, Failure>;
using EventChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, TransferEvent)>;

// A socket that the transfer used, tagged so that a reused descriptor number
// is not mistaken for the same socket.
struct SocketTag {
  curl_socket_t fd;
  std::uint64_t id;
  bool operator==(const SocketTag&) const = default;
};

class Transfer final : public ResponseBody, public std::enable_shared_from_this<Transfer> {
 public:
  // Queue limits of the consumer side: the transfer pauses at either.
  static constexpr std::size_t kMaxQueuedBytes = 64 * 1024;
  static constexpr std::size_t kMaxQueuedChunks = 64;

  Transfer(std::shared_ptr<Engine> engine, OutgoingRequest request);
  ~Transfer() override;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Caller's thread, before start: sets every option of the easy handle.
  // Returns libcurl's complaint when it refuses one.
  std::optional<std::string> prepare();

  // ----- consumer side (one consumer at a time, any thread)
  // The next event: at once when one is queued (no trip through the
  // io_context), otherwise when it arrives. An error means cancellation.
  boost::asio::awaitable<std::tuple<boost::system::error_code, TransferEvent>> next_event();
  // Returns the room of a consumed chunk; wakes a paused transfer.
  void consumed(std::size_t bytes);
  // The body, event by event (ResponseBody).
  boost::asio::awaitable<Expected<std::optional<std::string>, Failure>> next_chunk() override;
  // Stops the exchange and drops its connection slot (thread-safe, returns at
  // once; the strand does the work). Harmless after the end.
  void abandon() override;
  // Body bytes received and not yet taken by the consumer.
  std::size_t buffered_bytes() const override { return buffered_bytes_.load(std::memory_order_relaxed); }
  const std::string& url_for_display() const { return display_url_; }
  // The consumer has seen the end or a failure; `final_failure` is what every
  // later read returns (nothing: the end).
  bool consumer_done() const { return consumer_done_; }
  const std::optional<Failure>& final_failure() const { return final_failure_; }
  void set_consumer_done(std::optional<Failure> failure) {
    consumer_done_ = true;
    final_failure_ = std::move(failure);
  }

  // ----- strand side (Engine)
  CURL* easy() const { return easy_; }
  // The easy handle ended with `code`; hand the consumer the outcome.
  void complete(CURLcode code);
  // Frees the easy handle once it left the multi handle.
  void release_handle();
  // Ends the exchange from the client's side (shut down, failed start).
  void fail(Failure failure);
  bool is_paused() const;
  std::vector<SocketTag>& sockets() { return sockets_; }

 private:
  static std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* self);
  std::size_t accept_body(const char* data, std::size_t size);
  void send_head_once();
  void send_event(TransferEvent event);

  std::weak_ptr<Engine> engine_;
  OutgoingRequest request_;
  std::string display_url_;
  std::chrono::milliseconds connect_limit_{0};
  std::chrono::milliseconds total_limit_{0};
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  // Strand only.
  HeadParser head_parser_;
  bool head_sent_ = false;
  bool final_sent_ = false;  // the end or a failure went to the consumer
  std::vector<SocketTag> sockets_;

  EventChannel events_;

  // Consumer side only.
  bool consumer_done_ = false;
  std::optional<Failure> final_failure_;

  // Shared by both sides.
  mutable std::mutex flow_mutex_;
  std::size_t queued_bytes_ = 0;   // guarded by flow_mutex_
  std::size_t queued_chunks_ = 0;  // guarded by flow_mutex_
  bool paused_ = false;            // guarded by flow_mutex_
  std::atomic<std::size_t> buffered_bytes_{0};
};

}  // namespace quorvel::client

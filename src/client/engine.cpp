#include "client/engine.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <mutex>
#include <optional>

#include "client/curl_failure.h"
#include "client/extra_trust.h"
#include "client/transfer.h"

namespace quorvel::client {

namespace asio = boost::asio;

struct Engine::Watch {
  Watch(Strand& strand, curl_socket_t socket) : descriptor(strand), fd(socket) {}
  // The socket belongs to libcurl: hand it back, never close it.
  ~Watch() {
    if (descriptor.is_open()) descriptor.release();
  }

  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int interest = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

namespace {

constexpr long kMaxPooledConnections = 1024;

int socket_callback(CURL* easy, curl_socket_t fd, int what, void* engine, void*) {
  return static_cast<Engine*>(engine)->on_socket(easy, fd, what);
}

int timer_callback(CURLM*, long timeout_ms, void* engine) {
  return static_cast<Engine*>(engine)->on_timer(timeout_ms);
}

curl_socket_t open_socket_callback(void* engine, curlsocktype purpose, curl_sockaddr* address) {
  return static_cast<Engine*>(engine)->open_socket(purpose, address);
}

int close_socket_callback(void* engine, curl_socket_t fd) {
  return static_cast<Engine*>(engine)->close_socket(fd);
}

CURLcode ssl_context_callback(CURL*, void* ssl_ctx, void* trust) {
  static_cast<const ExtraTrust*>(trust)->add_to(ssl_ctx);
  return CURLE_OK;
}

std::optional<std::string> initialise_libcurl() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return fmt::format("libcurl could not be initialised: {}", curl_easy_strerror(result));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if ((info->features & CURL_VERSION_SSL) == 0) return std::string("libcurl was built without TLS support");
  return std::nullopt;
}

}  // namespace

Expected<std::shared_ptr<Engine>, std::string> Engine::create(asio::io_context& io, ClientSettings settings) {
  if (auto problem = initialise_libcurl()) return unexpected(std::move(*problem));
  std::unique_ptr<ExtraTrust> trust;
  if (settings.ca_file) {
    auto loaded = ExtraTrust::load(*settings.ca_file);
    if (!loaded) return unexpected(std::move(loaded).error());
    trust = std::move(loaded).value();
  }
  std::shared_ptr<Engine> engine(new Engine(io, std::move(settings)));
  engine->trust_ = std::move(trust);
  engine->multi_ = curl_multi_init();
  if (engine->multi_ == nullptr) return unexpected(std::string("libcurl could not create a multi handle"));
  CURLM* multi = engine->multi_;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &socket_callback);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(engine.get()));
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &timer_callback);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(engine.get()));
  // libcurl's default pool holds about one idle connection per transfer in
  // flight, so under steady concurrency it keeps closing a connection and
  // opening another. Keep them all; the idle sweep retires unused ones.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
  return engine;
}

Engine::Engine(asio::io_context& io, ClientSettings settings)
    : settings_(std::move(settings)),
      strand_(asio::make_strand(io)),
      curl_timer_(strand_),
      idle_timer_(strand_) {}

Engine::~Engine() {
  // Normally shut_down_now() ran already; this covers an io_context that was
  // destroyed with work still queued.
  shut_down_now();
}

CURLcode Engine::set_connection_options(CURL* easy, const char*& failed_option) const {
  void* self = const_cast<Engine*>(this);
  auto set = [&](CURLoption option, const char* name, auto value) {
    CURLcode result = curl_easy_setopt(easy, option, value);
    if (result != CURLE_OK) failed_option = name;
    return result;
  };
  CURLcode result = CURLE_OK;
  if ((result = set(CURLOPT_OPENSOCKETFUNCTION, "opensocketfunction", &open_socket_callback))) return result;
  if ((result = set(CURLOPT_OPENSOCKETDATA, "opensocketdata", self))) return result;
  if ((result = set(CURLOPT_CLOSESOCKETFUNCTION, "closesocketfunction", &close_socket_callback))) return result;
  if ((result = set(CURLOPT_CLOSESOCKETDATA, "closesocketdata", self))) return result;
  if (trust_) {
    if ((result = set(CURLOPT_SSL_CTX_FUNCTION, "ssl_ctx_function", &ssl_context_callback))) return result;
    if ((result = set(CURLOPT_SSL_CTX_DATA, "ssl_ctx_data", static_cast<void*>(trust_.get())))) return result;
  }
  return CURLE_OK;
}

void Engine::start(std::shared_ptr<Transfer> transfer) {
  asio::defer(strand_, [self = shared_from_this(), transfer = std::move(transfer)] { self->start_now(transfer); });
}

void Engine::abandon(std::shared_ptr<Transfer> transfer) {
  asio::defer(strand_, [self = shared_from_this(), transfer = std::move(transfer)] { self->abandon_now(transfer); });
}

void Engine::resume(std::shared_ptr<Transfer> transfer) {
  asio::defer(strand_, [self = shared_from_this(), transfer = std::move(transfer)] { self->resume_now(transfer); });
}

void Engine::shut_down() {
  asio::post(strand_, [self = shared_from_this()] { self->shut_down_now(); });
}

void Engine::start_now(const std::shared_ptr<Transfer>& transfer) {
  if (closed_) {
    transfer->fail(shut_down_failure(transfer->url_for_display()));
    return;
  }
  active_.emplace(transfer.get(), transfer);
  CURLMcode result = curl_multi_add_handle(multi_, transfer->easy());
  if (result != CURLM_OK) {
    active_.erase(transfer.get());
    Failure failure;
    failure.message = fmt::format("request to {} failed", transfer->url_for_display());
    failure.causes.push_back(curl_multi_strerror(result));
    transfer->fail(std::move(failure));
    return;
  }
  drive();
}

void Engine::abandon_now(const std::shared_ptr<Transfer>& transfer) {
  if (!active_.contains(transfer.get())) return;
  // An HTTP/1.1 connection with an unread body left is closed here; an
  // HTTP/2 stream is reset and its connection stays in the pool.
  curl_multi_remove_handle(multi_, transfer->easy());
  transfer->release_handle();
  forget(transfer);
  drive();
}

void Engine::resume_now(const std::shared_ptr<Transfer>& transfer) {
  if (!active_.contains(transfer.get())) return;
  // May hand the held-back bytes to the body callback right here.
  curl_easy_pause(transfer->easy(), CURLPAUSE_CONT);
  drive();
}

void Engine::shut_down_now() {
  if (closed_) return;
  closed_ = true;
  auto active = std::move(active_);
  active_.clear();
  for (auto& [raw, transfer] : active) {
    curl_multi_remove_handle(multi_, transfer->easy());
    transfer->release_handle();
    transfer->fail(shut_down_failure(transfer->url_for_display()));
  }
  curl_timer_armed_ = false;
  curl_timer_.cancel();
  idle_timer_.cancel();
  // Closes every pooled connection through close_socket().
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  release_all_watches();
}

void Engine::release_all_watches() {
  for (auto& [fd, watch] : watches_) {
    watch->removed = true;
    if (watch->descriptor.is_open()) watch->descriptor.release();
  }
  watches_.clear();
}

int Engine::on_socket(CURL* easy, curl_socket_t fd, int what) {
  const auto now = std::chrono::steady_clock::now();
  if (auto record = sockets_.find(fd); record != sockets_.end()) {
    record->second.polled = what != CURL_POLL_REMOVE;
    record->second.last_used = now;
    // Remember which transfer used the socket: a paused transfer is not
    // polled, yet its connection is not idle.
    char* owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    if (auto transfer = active_.find(reinterpret_cast<Transfer*>(owner)); transfer != active_.end()) {
      auto& used = transfer->second->sockets();
      SocketTag tag{fd, record->second.id};
      if (std::find(used.begin(), used.end(), tag) == used.end()) used.push_back(tag);
    }
  }

  if (what == CURL_POLL_REMOVE) {
    if (auto found = watches_.find(fd); found != watches_.end()) {
      if (sockets_.contains(fd)) {
        // Ours until close_socket(): stay registered with the reactor for the
        // next transfer on this connection, just stop listening.
        found->second->interest = 0;
      } else {
        found->second->removed = true;
        found->second->descriptor.release();
        watches_.erase(found);
      }
    }
    schedule_idle_sweep();
    return 0;
  }
  if (closed_) return 0;

  auto& watch = watches_[fd];
  if (!watch) {
    auto created = std::make_shared<Watch>(strand_, fd);
    boost::system::error_code ec;
    created->descriptor.assign(fd, ec);
    if (ec) {
      watches_.erase(fd);
      return -1;  // libcurl fails the transfers on this socket
    }
    watch = std::move(created);
  }
  watch->interest = what & (CURL_POLL_IN | CURL_POLL_OUT);
  arm(watch);
  return 0;
}

void Engine::arm(const std::shared_ptr<Watch>& watch) {
  if ((watch->interest & CURL_POLL_IN) && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                 [self = shared_from_this(), watch](boost::system::error_code ec) {
                                   self->on_ready(watch, CURL_POLL_IN, ec);
                                 });
  }
  if ((watch->interest & CURL_POLL_OUT) && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                 [self = shared_from_this(), watch](boost::system::error_code ec) {
                                   self->on_ready(watch, CURL_POLL_OUT, ec);
                                 });
  }
}

void Engine::on_ready(const std::shared_ptr<Watch>& watch, int direction, boost::system::error_code ec) {
  (direction == CURL_POLL_IN ? watch->reading : watch->writing) = false;
  if (ec == asio::error::operation_aborted || watch->removed || closed_) return;
  // Interest may have moved on while this wait was pending.
  if ((watch->interest & direction) == 0) return;
  if (auto record = sockets_.find(watch->fd); record != sockets_.end()) {
    record->second.last_used = std::chrono::steady_clock::now();
  }
  int flags = ec ? CURL_CSELECT_ERR : direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
  int running = 0;
  curl_multi_socket_action(multi_, watch->fd, flags, &running);
  drive();
  if (!watch->removed && !closed_) arm(watch);
}

int Engine::on_timer(long timeout_ms) {
  if (closed_) return 0;
  // Reprogramming the reactor's timer is a system call that costs more than
  // the rest of a small request here, and libcurl changes its timeout a few
  // times per request: touch the steady_timer only when it must fire sooner.
  if (timeout_ms < 0) {
    // libcurl asks for this between most requests, and asks for a timeout
    // again with the next one. A stale expiry only costs a spurious wake-up,
    // so keep the timer while the pool keeps the io_context busy anyway.
    curl_timer_wanted_ = false;
    drop_stale_timer();
    return 0;
  }
  curl_timer_wanted_ = true;
  if (timeout_ms == 0) {
    // Never call libcurl from inside its own callback: drive() runs it as
    // soon as the call that asked returns.
    run_now_ = true;
    return 0;
  }
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // An earlier expiry is harmless: libcurl then just asks again.
  if (curl_timer_armed_ && curl_timer_.expiry() <= due) return 0;
  curl_timer_armed_ = true;
  const auto generation = ++curl_timer_generation_;
  curl_timer_.expires_at(due);
  curl_timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
    if (ec) return;
    if (generation == self->curl_timer_generation_) self->curl_timer_armed_ = false;
    self->on_timeout();
  });
  return 0;
}

void Engine::drop_stale_timer() {
  if (!curl_timer_armed_ || curl_timer_wanted_ || !active_.empty()) return;
  for (const auto& [fd, record] : sockets_) {
    if (!record.shut) return;
  }
  curl_timer_armed_ = false;
  curl_timer_.cancel();
}

void Engine::on_timeout() {
  if (closed_) return;
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  drive();
}

void Engine::drive() {
  // A few rounds inline save a trip through the io_context per request; a
  // transfer that keeps asking goes back to the queue so others get a turn.
  for (int round = 0; round < 4 && run_now_ && !closed_; ++round) {
    run_now_ = false;
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  collect_finished();
  if (run_now_ && !closed_ && !run_now_posted_) {
    run_now_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->run_now_posted_ = false;
      if (self->run_now_) self->on_timeout();
    });
  }
}

void Engine::collect_finished() {
  if (closed_) return;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message dies with the handle: copy what we need first.
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    char* owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    auto found = active_.find(reinterpret_cast<Transfer*>(owner));
    if (found == active_.end()) {
      curl_multi_remove_handle(multi_, easy);
      continue;
    }
    auto transfer = found->second;
    transfer->complete(code);
    curl_multi_remove_handle(multi_, easy);
    transfer->release_handle();
    forget(transfer);
  }
}

void Engine::forget(const std::shared_ptr<Transfer>& transfer) {
  active_.erase(transfer.get());
  const auto now = std::chrono::steady_clock::now();
  for (const auto& tag : transfer->sockets()) {
    if (auto record = sockets_.find(tag.fd); record != sockets_.end() && record->second.id == tag.id) {
      record->second.last_used = now;
    }
  }
  transfer->sockets().clear();
  schedule_idle_sweep();
  drop_stale_timer();
}

curl_socket_t Engine::open_socket(curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  sockets_[fd] = SocketRecord{next_socket_id_++, false, false, std::chrono::steady_clock::now()};
  return fd;
}

int Engine::close_socket(curl_socket_t fd) {
  if (auto found = watches_.find(fd); found != watches_.end()) {
    found->second->removed = true;
    found->second->descriptor.release();
    watches_.erase(found);
  }
  sockets_.erase(fd);
  if (!closed_) drop_stale_timer();
  return ::close(fd);
}

void Engine::schedule_idle_sweep() {
  if (closed_ || idle_timer_armed_) return;
  std::optional<std::chrono::steady_clock::time_point> earliest;
  for (const auto& [fd, record] : sockets_) {
    if (record.polled || record.shut) continue;
    if (!earliest || record.last_used < *earliest) earliest = record.last_used;
  }
  if (!earliest) return;
  idle_timer_armed_ = true;
  idle_timer_.expires_at(*earliest + settings_.idle_close);
  idle_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->idle_timer_armed_ = false;
    if (!ec && !self->closed_) self->sweep_idle();
  });
}

void Engine::sweep_idle() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<SocketTag> busy;
  // A paused HTTP/2 stream leaves its shared connection unpolled without the
  // socket being attributed to it: keep every connection while one exists.
  bool paused_multiplexed = false;
  for (const auto& [raw, transfer] : active_) {
    busy.insert(busy.end(), transfer->sockets().begin(), transfer->sockets().end());
    if (transfer->is_paused()) {
      long version = 0;
      curl_easy_getinfo(transfer->easy(), CURLINFO_HTTP_VERSION, &version);
      paused_multiplexed = paused_multiplexed || version >= CURL_HTTP_VERSION_2_0;
    }
  }
  for (auto& [fd, record] : sockets_) {
    if (record.polled || record.shut) continue;
    bool in_use = paused_multiplexed ||
                  std::find(busy.begin(), busy.end(), SocketTag{fd, record.id}) != busy.end();
    if (in_use) {
      record.last_used = now;
      continue;
    }
    if (now - record.last_used < settings_.idle_close) continue;
    // The peer sees the connection end now; libcurl finds it dead when it
    // next looks at it and closes the descriptor then.
    ::shutdown(fd, SHUT_RDWR);
    record.shut = true;
  }
  schedule_idle_sweep();
  drop_stale_timer();
}

}  // namespace quorvel::client

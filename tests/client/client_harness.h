#pragma once
// Runs client coroutines for the tests: one io_context, optionally on several
// threads, every run bounded in time.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/http_client.h"

namespace quorvel::test {

// Which road the client's requests to plain http:// URLs take: its own
// HTTP/1.1 connections, or libcurl (the road of https and proxies). Every
// client test runs on both.
enum class Road { Direct, Curl };
std::string road_name(const ::testing::TestParamInfo<Road>& info);

class ClientHarness : public ::testing::TestWithParam<Road> {
 protected:
  ~ClientHarness() override;

  // A client on io() for the test's road; fails the test if it cannot be
  // built. Keep it in a local of the test body: it must die before io().
  std::shared_ptr<client::HttpClient> make_client(client::ClientSettings settings = {});

  // Runs `task` on io() (with `threads` threads) until it returns. Fails the
  // test if it takes longer than `limit`.
  void run(std::function<boost::asio::awaitable<void>()> task, int threads = 1,
           std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Keeps io() running (the client's own work, such as abandoning a
  // transfer, runs there) until `condition` holds or `limit` passes.
  bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
};

// Short settings for tests that reach the limits on purpose.
client::ClientSettings quick_settings(std::chrono::milliseconds total = std::chrono::seconds(10),
                                      std::chrono::milliseconds connect = std::chrono::seconds(5),
                                      std::chrono::milliseconds idle = std::chrono::seconds(30));

client::OutgoingRequest get(std::string url);

// Sends `request`; a failure to get a head is a test failure and gives nothing.
boost::asio::awaitable<std::optional<client::Response>> send_or_fail(client::HttpClient& client,
                                                                     client::OutgoingRequest request);
client::OutgoingRequest post(std::string url, std::string body);

}  // namespace quorvel::test

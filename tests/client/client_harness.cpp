#include "client/client_harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <thread>

namespace quorvel::test {

namespace asio = boost::asio;

ClientHarness::~ClientHarness() {
  // The test's clients are gone by now; let their shutdown work finish so
  // that nothing is left for the io_context's destructor.
  io_.restart();
  io_.run_for(std::chrono::seconds(5));
}

std::string road_name(const ::testing::TestParamInfo<Road>& info) {
  return info.param == Road::Direct ? "Direct" : "Curl";
}

std::shared_ptr<client::HttpClient> ClientHarness::make_client(client::ClientSettings settings) {
  settings.direct_http = GetParam() == Road::Direct;
  auto made = client::HttpClient::create(io_, std::move(settings));
  if (!made) {
    ADD_FAILURE() << "client not built: " << made.error();
    return nullptr;
  }
  return made.value();
}

void ClientHarness::run(std::function<asio::awaitable<void>()> task, int threads,
                        std::chrono::milliseconds limit) {
  io_.restart();
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io_, task(), [&](std::exception_ptr error) {
    done = true;
    failure = error;
    io_.stop();
  });
  asio::steady_timer guard(io_, limit);
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) io_.stop();
  });
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& helper : helpers) helper.join();
  guard.cancel();
  ASSERT_TRUE(done) << "the test coroutine did not finish within " << limit.count() << " ms";
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      FAIL() << "the test coroutine threw: " << e.what();
    }
  }
}

bool ClientHarness::run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io_.restart();
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io_.run_for(std::chrono::milliseconds(5)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (io_.stopped()) io_.restart();
  }
  return true;
}

client::ClientSettings quick_settings(std::chrono::milliseconds total, std::chrono::milliseconds connect,
                                      std::chrono::milliseconds idle) {
  client::ClientSettings settings;
  settings.total_timeout = total;
  settings.connect_timeout = connect;
  settings.idle_close = idle;
  return settings;
}

asio::awaitable<std::optional<client::Response>> send_or_fail(client::HttpClient& client,
                                                              client::OutgoingRequest request) {
  auto response = co_await client.send(std::move(request));
  if (!response) {
    ADD_FAILURE() << "no response: " << response.error().debug();
    co_return std::nullopt;
  }
  co_return std::move(response).value();
}

client::OutgoingRequest get(std::string url) {
  client::OutgoingRequest request;
  request.method = "GET";
  request.url = std::move(url);
  return request;
}

client::OutgoingRequest post(std::string url, std::string body) {
  client::OutgoingRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.add("content-type", "application/json");
  request.body = std::move(body);
  return request;
}

}  // namespace quorvel::test

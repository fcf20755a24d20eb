// Serves GET /health with the gateway's health body through our HTTP layer
// (listener, both protocols, router with CORS), and nothing else, so load
// tests measure the layer alone.
//
// Usage: http_bench_server [threads] [port]   (defaults: hardware threads, 0)
// Prints "port=N" once listening; stops on SIGINT or SIGTERM.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "http/router.h"

namespace asio = boost::asio;
using quorvel::http::Request;
using quorvel::http::Response;

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(std::thread::hardware_concurrency());
  const auto port = static_cast<unsigned short>(argc > 2 ? std::atoi(argv[2]) : 0);
  asio::io_context io(threads);

  auto router = std::make_shared<quorvel::http::Router>();
  router->add("/health", quorvel::http::MethodFilter::Any, [](Request) -> asio::awaitable<Response> {
    co_return Response::json(200, R"({"service":"quorvel","status":"healthy","version":"0.1.0"})");
  });

  auto listener = quorvel::http::Listener::bind(io, {asio::ip::make_address("127.0.0.1"), port});
  if (!listener) {
    std::fprintf(stderr, "bind: %s\n", listener.error().message.c_str());
    return 1;
  }
  std::printf("port=%u\n", static_cast<unsigned>((*listener)->local_endpoint().port()));
  std::fflush(stdout);

  asio::co_spawn(io, (*listener)->serve(router), [](const std::exception_ptr&, const quorvel::IoError& error) {
    std::fprintf(stderr, "serving failed: %s\n", error.message.c_str());
    std::exit(1);
  });
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& thread : pool) thread.join();
  return 0;
}

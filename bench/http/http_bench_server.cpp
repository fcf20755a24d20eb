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
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "http/listener.h"
#include "http/router.h"
#include "platform/event_loops.h"

namespace asio = boost::asio;
using quorvel::http::Request;
using quorvel::http::Response;

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(quorvel::usable_cores());
  const auto port = static_cast<unsigned short>(argc > 2 ? std::atoi(argv[2]) : 0);
  // As in the gateway: one event loop per thread, connections spread over them.
  quorvel::EventLoops loops(static_cast<unsigned>(threads < 1 ? 1 : threads));

  auto router = std::make_shared<quorvel::http::Router>();
  router->add("/health", quorvel::http::MethodFilter::Any, [](Request) -> asio::awaitable<Response> {
    co_return Response::json(200, R"({"service":"quorvel","status":"healthy","version":"0.1.0"})");
  });

  auto listener = quorvel::http::Listener::bind(loops.contexts(), {asio::ip::make_address("127.0.0.1"), port});
  if (!listener) {
    std::fprintf(stderr, "bind: %s\n", listener.error().message.c_str());
    return 1;
  }
  std::printf("port=%u\n", static_cast<unsigned>((*listener)->local_endpoint().port()));
  std::fflush(stdout);

  asio::co_spawn(loops.first(), (*listener)->serve(router),
                 [](const std::exception_ptr&, const quorvel::IoError& error) {
                   std::fprintf(stderr, "serving failed: %s\n", error.message.c_str());
                   std::exit(1);
                 });
  std::promise<void> stopped;
  asio::signal_set signals(loops.first(), SIGINT, SIGTERM);
  signals.async_wait([&stopped](const boost::system::error_code&, int) { stopped.set_value(); });
  loops.start();
  stopped.get_future().wait();
  loops.stop();
  return 0;
}

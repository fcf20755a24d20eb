// The quorvel executable: command line, configuration, log set-up, server.
//
// Start-up order: the event loops first (one io_context per hardware thread,
// each run by its own worker thread; the first runs everything else as one
// start-up task while the main thread waits), then the command line, the
// configuration, the log output, the start lines, the server, the listener,
// and serving until it fails.
//
// Exit statuses: 0 after help or version, 2 for a command-line error, 1 for
// a failed start or a failed serving loop (one "Error: <debug form>" line on
// standard error, written after everything built was released), 101 for an
// abnormal stop. A serving gateway never exits by itself.

#include <CLI/CLI.hpp>
#include <malloc.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include "config/config.h"
#include "error/error.h"
#include "error/quote.h"
#include "log/log.h"
#include "log/output.h"
#include "platform/event_loops.h"
#include "server/server.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "quorvel";
constexpr const char* kVersion = "0.1.0";
constexpr const char* kDescription =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";

struct Args {
  std::string config = "quorvel.yaml";
  std::optional<std::string> log_level;
};

// How the start-up task ended: the exit status and, for a failed start, the
// line for standard error (printed once everything is released).
struct Outcome {
  int status = 0;
  std::string error_line;
};

Outcome failed_start(const std::string& debug_form) {
  return Outcome{1, "Error: " + debug_form};
}

// An unrecoverable condition: a diagnostic naming `text`, status 101. Worker
// threads may still run, so no destructors: _Exit after flushing stderr.
[[noreturn]] void abnormal_stop(std::string_view text) {
  log::shutdown();  // the log lines before it, if logging had started
  std::fprintf(stderr, "quorvel: fatal error: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::_Exit(101);
}

std::string usage_error(const CLI::App*, const CLI::Error& e) {
  return std::string("error: ") + e.what() +
         "\n\nUsage: quorvel [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// The parsed arguments, or the exit status when the process ends here
// (help and version: 0 after the text on stdout; errors: 2 after the message
// and usage on stderr).
std::variant<Args, int> parse_command_line(int argc, char** argv) {
  CLI::App app(kDescription, "quorvel");
  app.set_version_flag("-V,--version", std::string("quorvel ") + kVersion, "Print version");
  app.failure_message(usage_error);
  Args args;
  std::string log_level;
  app.add_option("-c,--config", args.config, "Configuration file path")
      ->type_name("CONFIG")
      ->capture_default_str();
  CLI::Option* level_option =
      app.add_option("-l,--log-level", log_level, "Log level (trace, debug, info, warn, error)")
          ->type_name("LOG_LEVEL");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (level_option->count() > 0) args.log_level = std::move(log_level);
  return args;
}

// Request bodies up to 2 MiB are allocated, filled and freed on every
// request. By default glibc serves blocks of that size with mmap and gives
// freed memory back to the kernel at once, so every request faults its pages
// in again (a 200 KB body costs more in page faults than in parsing). Keep
// such blocks in the heap and trim only far above what a busy gateway holds.
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

asio::awaitable<Outcome> start(std::span<asio::io_context* const> contexts, int argc, char** argv) {
  auto parsed = parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) co_return Outcome{*status, {}};
  const Args args = std::get<Args>(std::move(parsed));

  // No log output exists yet: whatever loading logs is not shown.
  auto config = Config::load(args.config);
  if (!config) co_return failed_start(config.error().debug());

  const std::string filter_text = args.log_level.value_or(config->logging.level);
  auto output = log::build_output(filter_text, config->logging.file);
  if (!output) co_return failed_start(Error::io(std::move(output).error()).debug());
  if (!log::install(std::move(output).value())) {
    abnormal_stop("failed to set global default subscriber");
  }

  log::info(kTarget, "Starting QUORVEL v{}", kVersion);
  log::info(kTarget, "Configuration loaded from: {}", quote_text(args.config));

  auto server = Server::create(contexts, std::move(config).value());
  if (!server) co_return failed_start(server.error().debug());
  if (auto bound = server->bind(); !bound) co_return failed_start(bound.error().debug());
  const Error error = co_await server->serve();
  co_return failed_start(error.debug());
}

// SIGINT and SIGTERM still end the process as those signals do (there is no
// graceful shutdown), but first the log lines the writers still gather go
// out: without this, the last few milliseconds of lines would be lost.
void flush_logs_on_stop_signals(asio::io_context& io) {
  auto signals = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
  signals->async_wait([signals](const boost::system::error_code& ec, int number) {
    if (ec) return;
    log::shutdown();
    std::signal(number, SIG_DFL);
    std::raise(number);
  });
}

int run(int argc, char** argv) {
  // A closed stdout pipe or peer must not kill the gateway; writes report
  // EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  keep_freed_memory();

  std::optional<EventLoops> loops;
  try {
    loops.emplace(usable_cores());
    flush_logs_on_stop_signals(loops->first());
  } catch (const std::exception&) {
    abnormal_stop("Failed building the Runtime");
  }

  std::promise<Outcome> done;
  auto finished = done.get_future();
  asio::co_spawn(loops->first(), start(loops->contexts(), argc, argv),
                 [&done](const std::exception_ptr& e, Outcome outcome) {
                   if (e) {
                     // Start-up code reports failures as values; an exception here is a bug.
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       abnormal_stop(std::string("start-up task failed: ") + ex.what());
                     } catch (...) {
                       abnormal_stop("start-up task failed");
                     }
                   }
                   done.set_value(std::move(outcome));
                 });

  try {
    loops->start();
  } catch (const std::system_error&) {
    abnormal_stop("Failed building the Runtime");
  }

  Outcome outcome = finished.get();

  // Release everything built so far, the run time last, then report.
  loops.reset();
  log::shutdown();
  std::cout.flush();
  if (!outcome.error_line.empty()) {
    std::fprintf(stderr, "%s\n", outcome.error_line.c_str());
    std::fflush(stderr);
  }
  return outcome.status;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  try {
    return quorvel::run(argc, argv);
  } catch (const std::exception& e) {
    quorvel::abnormal_stop(e.what());
  }
}

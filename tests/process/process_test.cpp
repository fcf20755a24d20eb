// The gateway process seen from outside: command line, exit statuses, the
// "Error: " line, the start lines and the log output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "log/line_format.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kExitLimit = 30s;  // ASan start-up on a busy 2-core machine

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the newline, so a last line without a trailing newline still counts, and a
  // trailing newline adds no empty line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One plain (uncoloured) log line split into its fields; nullopt when it
// does not have the shape "<timestamp> <LEVEL> [<thread id> ]<target>: <message>".
struct LogLine {
  std::string level;
  std::string target;
  std::string message;
};

bool all_digits(std::string_view s) {
  // An empty string is not all digits, so a missing field fails the check.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_timestamp(std::string_view t) {
  // 2026-12-15T02:45:06.123456Z
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (t.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Each 'd' in the shape needs exactly one digit, and every other character must match exactly,
    // so both the length and the punctuation are fixed.
    if (kShape[i] == 'd' ? !all_digits(t.substr(i, 1)) : t[i] != kShape[i]) return false;
  }
  return true;
}

std::optional<LogLine> parse_line(std::string_view line, bool thread_id) {
  // Each call takes the text up to the next blank and removes that text plus the blank from line.
  // When no blank is left, it returns the rest and leaves line empty.
  auto next_word = [&line]() {
    const auto blank = line.find(' ');
    const std::string_view word = line.substr(0, blank);
    line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
    return word;
  };
  if (!is_timestamp(next_word())) return std::nullopt;
  LogLine parsed;
  // The level word is kept as it is, escape codes included, so callers set NO_COLOR when they
  // compare plain level names.
  parsed.level = next_word();
  // The thread id field is consumed only when the caller says the line has one. If a file line
  // carried an id anyway, the id would end up in the target and fail the caller's target check.
  if (thread_id && !all_digits(next_word())) return std::nullopt;
  // The first colon followed by a blank ends the target, so a message that itself contains ": "
  // stays whole.
  const auto colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  parsed.target = line.substr(0, colon);
  parsed.message = line.substr(colon + 2);
  return parsed;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A listening IPv4 socket on loopback that holds a port for the test.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname reads the
    // chosen port back into addr.
    socklen_t len = sizeof addr;
    // listen keeps the port held for the holder's lifetime, so a child that tries to bind it fails
    // with address in use.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot hold a loopback port";
    }
    // After a failed step, addr may still hold port 0, so port() then returns 0.
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  unsigned port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("QUORVEL_BINARY");
    // The gateway binary comes from the environment; without it every test in this fixture is
    // skipped.
    if (binary == nullptr || *binary == '\0') GTEST_SKIP() << "QUORVEL_BINARY is not set";
    binary_ = binary;
    std::filesystem::create_directories(home());
    // A clean environment: no XDG_CONFIG_HOME, HOME inside the temp dir.
    env_ = {{"HOME", home().string()}, {"PATH", "/usr/bin:/bin"}};
    // Sanitizer options are passed through, so an instrumented binary runs with the same settings
    // as the test process.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env_[name] = value;
    }
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  // The child runs in the temp dir itself, so relative paths such as the default config file name
  // resolve there.
  std::filesystem::path work() const { return dir_.path(); }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) {
    // The child gets the binary, the arguments, the working directory and exactly the environment
    // in env_, nothing inherited.
    return std::make_unique<ChildProcess>(binary_, args, work().string(), env_);
  }

  struct Result {
    std::optional<int> status;
    std::string out;
    std::string err;
  };
  Result run(const std::vector<std::string>& args) {
    auto child = start(args);
    // The status is empty when the child did not exit normally within the limit. Its output is
    // read only after the wait.
    auto status = child->wait_for_exit(kExitLimit);
    return {status, child->out(), child->err()};
  }

  // Standard error holds exactly one line, which starts with `prefix` and
  // contains `part`.
  static void expect_error_line(const Result& r, std::string_view prefix, std::string_view part) {
    ASSERT_FALSE(r.err.empty());
    // The trailing newline is checked here because lines_of would otherwise hide its absence.
    EXPECT_EQ(r.err.back(), '\n');
    const auto err = lines_of(r.err);
    ASSERT_EQ(err.size(), 1U) << r.err;
    // rfind from position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(err[0].rfind(prefix, 0), 0U) << err[0];
    EXPECT_NE(err[0].find(part), std::string::npos) << err[0];
  }

  // A configuration whose listener cannot bind: the process writes its
  // start lines, then fails and exits quickly.
  std::string busy_config(const PortHolder& holder, const std::string& logging = "") {
    // The logging text is appended after the server section as further top-level keys, so it must
    // start unindented.
    return "server:\n  bind: \"127.0.0.1:" + std::to_string(holder.port()) + "\"\n" + logging;
  }

  TempDir dir_;
  std::string binary_;
  std::map<std::string, std::string> env_;
};

TEST_F(ProcessTest, HelpAndVersionExitZeroOnStdout) {
  for (const char* flag : {"--help", "-h"}) {
    // Help goes to stdout with status 0 and leaves stderr empty, for both the long and the short
    // flag.
    const Result r = run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_NE(r.out.find("Local LLM preprocessor - guards the boundary between workspace and remote "
                         "inference APIs"),
              std::string::npos)
        << r.out;
    for (const char* text : {"--config", "CONFIG", "Configuration file path", "--log-level", "LOG_LEVEL",
                             "Log level (trace, debug, info, warn, error)", "quorvel.yaml"}) {
      EXPECT_NE(r.out.find(text), std::string::npos) << text << " missing from\n" << r.out;
    }
    EXPECT_EQ(r.err, "");
  }
  for (const char* flag : {"--version", "-V"}) {
    const Result r = run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_NE(r.out.find("0.1.0"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ProcessTest, CommandLineErrorsExitTwoOnStderr) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"--log-level"}, {"extra-positional"}, {"--config=a", "--config=b"}};
  for (const auto& args : cases) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err, "") << args[0];
    EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << args[0];
  }
}

TEST_F(ProcessTest, MissingConfigurationIsOneErrorLineAndNoLogOutput) {
  const Result r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // With no configuration file in the work dir, the single error line names the default path. Its
  // quotes show up backslash-escaped because the path's quoted form is nested inside the error's
  // debug form.
  expect_error_line(r, "Error: NotFound(", "\\\"quorvel.yaml\\\"");
}

TEST_F(ProcessTest, ConfigurationErrorsPrintTheirDebugForm) {
  dir_.write("empty-bind.yaml", "server:\n  bind: \"\"\n");
  dir_.write("host-bind.yaml", "server:\n  bind: \"localhost:8080\"\n");
  const struct {
    const char* file;
    const char* line_prefix;
  } cases[] = {
      {"empty-bind.yaml", "Error: Validation(\"server.bind must not be empty\")"},
      {"host-bind.yaml", "Error: Config(Validation(\"Invalid bind address: "},
  };
  for (const auto& c : cases) {
    const Result r = run({"-c", c.file});
    EXPECT_EQ(r.status, 1) << c.file;
    // An empty part matches any line, so these cases check only the prefix.
    expect_error_line(r, c.line_prefix, "");
  }
}

TEST_F(ProcessTest, StartLinesShowTheQuotedPathAndTheConfiguredAddress) {
  const struct {
    std::vector<std::string> args;
    const char* file;
    const char* bind;
    const char* loaded;
    const char* serving;
  } cases[] = {
      // Loaded from the fallback file, the line still names the path asked for.
      {{},
       "config/default.yaml",
       "127.0.0.1:0",
       "Configuration loaded from: \"quorvel.yaml\"",
       "Starting QUORVEL proxy server on 127.0.0.1:0"},
      {{},
       "quorvel.yaml",
       "127.0.0.1:0",
       "Configuration loaded from: \"quorvel.yaml\"",
       "Starting QUORVEL proxy server on 127.0.0.1:0"},
      {{"--config", "my \"gw\".yaml"},
       "my \"gw\".yaml",
       "127.0.0.1:0",
       "Configuration loaded from: \"my \\\"gw\\\".yaml\"",
       "Starting QUORVEL proxy server on 127.0.0.1:0"},
      {{"-c", "v6.yaml"},
       "v6.yaml",
       "[::1]:0",
       "Configuration loaded from: \"v6.yaml\"",
       "Starting QUORVEL proxy server on [::1]:0"},
  };
  // Plain output keeps the level a bare word that parse_line can compare.
  env_["NO_COLOR"] = "1";
  for (const auto& c : cases) {
    dir_.write(c.file, std::string("server:\n  bind: \"") + c.bind + "\"\n");
    auto child = start(c.args);
    const bool serving = child->wait_for_stdout(c.serving, kExitLimit);
    // The child is killed once the serving line appears, because a server that binds successfully
    // keeps running.
    child->kill();
    // An IPv6 case is skipped only when it never served and stderr shows an Io error.
    if (!serving && std::string(c.bind).front() == '[' &&
        child->err().find("Error: Io(") != std::string::npos) {
      continue;  // no IPv6 loopback on this machine
    }
    ASSERT_TRUE(serving) << "stdout:\n" << child->out() << "stderr:\n" << child->err();
    const auto out = lines_of(child->out());
    // At least the start line, the loaded line and the serving line.
    ASSERT_GE(out.size(), 3U);
    std::vector<std::string> messages;
    for (const auto& l : out) {
      const auto parsed = parse_line(l, true);
      ASSERT_TRUE(parsed.has_value()) << l;
      EXPECT_EQ(parsed->level, "INFO") << l;
      EXPECT_TRUE(parsed->target == "quorvel" || parsed->target == "quorvel::server") << l;
      messages.push_back(parsed->message);
    }
    EXPECT_EQ(messages[0], "Starting QUORVEL v0.1.0");
    EXPECT_EQ(messages[1], c.loaded);
    // The serving line is searched for among all messages instead of at a fixed position.
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.serving), messages.end());
    EXPECT_EQ(child->err(), "");
  }
}

TEST_F(ProcessTest, AddressInUseFailsAfterTheTwoInfoLines) {
  PortHolder holder;
  // The held port makes the bind fail after the configuration has been read and the start lines
  // written.
  dir_.write("quorvel.yaml", busy_config(holder));
  env_["NO_COLOR"] = "1";
  const Result r = run({});
  EXPECT_EQ(r.status, 1);
  const auto out = lines_of(r.out);
  // Exactly two lines: the start line and the loaded line come before the bind fails, and no
  // serving line follows.
  ASSERT_EQ(out.size(), 2U) << r.out;
  EXPECT_NE(out[0].find(" INFO "), std::string::npos);
  EXPECT_NE(out[0].find("quorvel: Starting QUORVEL v0.1.0"), std::string::npos);
  EXPECT_NE(out[1].find("quorvel: Configuration loaded from: \"quorvel.yaml\""), std::string::npos);
  // All of stderr is compared, so the error's debug form must match character for character,
  // including the final newline.
  EXPECT_EQ(r.err, "Error: Io(Os { code: 98, message: \"Address already in use\" })\n");
}

// The filter comes from --log-level/-l when given, else from logging.level;
// text that does not parse means "info".
TEST_F(ProcessTest, LogLevelOptionOverridesTheConfiguration) {
  PortHolder holder;
  env_["NO_COLOR"] = "1";
  const struct {
    const char* config_level;
    std::vector<std::string> args;
    bool start_lines;
  } cases[] = {
      {"info", {}, true},
      {"warn", {}, false},
      {"off", {"--log-level", "debug"}, true},
      {"off", {"-l", "debug"}, true},
      {"info", {"-l", "warn"}, false},
      {"off", {"-l", "quorvel=loud"}, true},  // unparsable: info
      {"info", {"-l", "verbose"}, false},     // only the target "verbose"
  };
  for (const auto& c : cases) {
    dir_.write("quorvel.yaml",
               busy_config(holder, std::string("logging:\n  level: \"") + c.config_level + "\"\n"));
    const Result r = run(c.args);
    const std::string label =
        std::string("level ") + c.config_level + " args " + (c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(r.status, 1) << label;
    // The start line is an info line for target quorvel, so it appears only when the effective
    // filter enables that. Config warn or option warn hides it; option debug overrides config off,
    // and so does the unparsable option text, which falls back to info. Option verbose enables
    // only its own target.
    EXPECT_EQ(r.out.find("Starting QUORVEL v0.1.0") != std::string::npos, c.start_lines) << label << "\n"
                                                                                         << r.out;
    // Whatever the filter, stderr carries exactly one line, so the error line does not depend on
    // the log filter.
    EXPECT_EQ(lines_of(r.err).size(), 1U) << label << "\n" << r.err;
  }
}

TEST_F(ProcessTest, ColoursIntoAPipeUnlessNoColorIsNonEmpty) {
  PortHolder holder;
  dir_.write("quorvel.yaml", busy_config(holder));
  const struct {
    std::optional<std::string> no_color;
    bool colour;
  } cases[] = {{std::nullopt, true}, {"", true}, {"1", false}, {"false", false}};
  for (const auto& c : cases) {
    if (c.no_color) {
      env_["NO_COLOR"] = *c.no_color;
    } else {
      env_.erase("NO_COLOR");
    }
    const Result r = run({});
    EXPECT_EQ(r.status, 1);
    ASSERT_NE(r.out.find("Starting QUORVEL v0.1.0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\x1b[") != std::string::npos, c.colour) << c.no_color.value_or("(unset)");
    // Besides some escape, the info level in particular must be wrapped when colour is on.
    EXPECT_EQ(r.out.find("\x1b[32mINFO\x1b[0m") != std::string::npos, c.colour);
  }
}

TEST_F(ProcessTest, LogFileGetsEveryLineWithoutThreadIds) {
  PortHolder holder;
  dir_.write("quorvel.yaml", busy_config(holder, "logging:\n  file: \"gw.log\"\n"));
  env_["NO_COLOR"] = "1";
  // The date is taken both before and after the run, so a run that crosses a UTC midnight may name
  // the file with either date.
  const std::string before = log::format_utc_date(log::Clock::now());
  const Result r = run({});
  const std::string after = log::format_utc_date(log::Clock::now());
  EXPECT_EQ(r.status, 1);

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(work())) {
    const std::string name = entry.path().filename().string();
    // Only names starting with gw.log count, because the work dir also holds home and the
    // configuration file.
    if (name.rfind("gw.log", 0) == 0) files.push_back(name);
  }
  ASSERT_EQ(files.size(), 1U);
  EXPECT_TRUE(files[0] == "gw.log." + before || files[0] == "gw.log." + after) << files[0];

  const auto file_lines = lines_of(read_file(work() / files[0]));
  const auto out_lines = lines_of(r.out);
  // The file and stdout each hold the same two start lines.
  ASSERT_EQ(file_lines.size(), 2U);
  ASSERT_EQ(out_lines.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    // File lines are parsed without a thread id and stdout lines with one, so the messages can be
    // compared field by field.
    const auto in_file = parse_line(file_lines[i], false);
    const auto on_stdout = parse_line(out_lines[i], true);
    ASSERT_TRUE(in_file.has_value()) << file_lines[i];
    ASSERT_TRUE(on_stdout.has_value()) << out_lines[i];
    EXPECT_EQ(in_file->level, "INFO");
    EXPECT_EQ(in_file->target, "quorvel");
    EXPECT_EQ(in_file->message, on_stdout->message);
  }
  EXPECT_EQ(lines_of(r.out)[0].find("Starting QUORVEL v0.1.0") != std::string::npos, true);
}

TEST_F(ProcessTest, UnwritableLogFileFailsTheStart) {
  // With only a log file path in the configuration, the start fails on opening that file. No log
  // line reaches stdout before the failure.
  dir_.write("quorvel.yaml", "logging:\n  file: \"missing/gw.log\"\n");
  const Result r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The expected part ends in a dot because the error names the dated file under the missing
  // directory.
  expect_error_line(r, "Error: Io(", "missing/gw.log.");
}


// Sends one HTTP/1.1 request to 127.0.0.1:<port> and reads the answer until
// the server closes; empty when the connection fails.
std::string send_and_read(unsigned port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  // The request must go out in one send. A short send counts as a failure and leaves the answer
  // empty. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // Reading until recv returns 0 or an error ends because the request asks for Connection:
    // close.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return answer;
}

// SIGTERM still ends the gateway as that signal does, but the log lines that
// the console writer was still gathering go out first.
TEST_F(ProcessTest, SigtermWritesGatheredLogLinesFirst) {
  unsigned port = 0;
  {
    // The probe closes at the end of the block so the gateway can bind the port; another process
    // could still take the port in between.
    PortHolder probe;  // a port that was free a moment ago
    port = probe.port();
  }
  // The upstream URL and the LLM endpoint both point at a fixed loopback port, and the test
  // expects forwarding to fail with a 502 answer.
  dir_.write("quorvel.yaml", "server:\n  bind: \"127.0.0.1:" + std::to_string(port) +
                                 "\"\n  upstream_url: \"http://127.0.0.1:9/v1\"\n"
                                 "llm:\n  endpoint: \"http://127.0.0.1:9/v1/chat/completions\"\n");
  env_["NO_COLOR"] = "1";
  auto child = start({});
  // The request is sent only after the serving line, so the listener is bound by then.
  ASSERT_TRUE(child->wait_for_stdout("Starting QUORVEL proxy server on", kExitLimit)) << child->err();
  const std::string body = R"({"model":"gpt-4o","messages":[{"role":"user","content":"write a poem about the sea"}]})";
  const std::string answer = send_and_read(port, "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                            "Content-Type: application/json\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(answer.rfind("HTTP/1.1 502", 0), 0U) << answer;
  // The ERROR line of that request was logged a moment ago, before the answer.
  child->signal(SIGTERM);
  // A process ended by a signal has no exit status, so wait_for_exit returns empty and term_signal
  // reports which signal it was.
  EXPECT_FALSE(child->wait_for_exit(kExitLimit).has_value());  // no exit status: ended by the signal
  EXPECT_EQ(child->term_signal(), SIGTERM);
  // The failed request's error line must be on stdout after SIGTERM, which shows that lines still
  // held by the console writer were written before the process ended.
  EXPECT_NE(child->out().find("Non-stream connect failed"), std::string::npos) << child->out();
}

}  // namespace
}  // namespace quorvel::test

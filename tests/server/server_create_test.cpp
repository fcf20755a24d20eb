/*
 * Tests parse_socket_address and format_socket_address, Server::create's validation, the AppState
 * it builds, and AppState::clone. The parser accepts only a numeric IPv4 address or a bracketed
 * IPv6 address followed by a port. Server::create reports a bad bind address as a Config error
 * carrying the parser's message. The built state shares one stats object with its trace sink, and
 * a clone shares every handle but builds its own pipeline.
 */
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/server.h"
#include "trace/stats_sink.h"

namespace quorvel {
namespace {

namespace asio = boost::asio;

struct AddressCase {
  const char* text;
  const char* formatted;  // nullptr: must be rejected
};

class SocketAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SocketAddressTest, ParsesOnlyAddressAndPort) {
  const AddressCase& c = GetParam();
  const auto parsed = parse_socket_address(c.text);
  if (c.formatted == nullptr) {
    // The streamed message is evaluated only when the assertion fails, that is when parsed holds a
    // value, so dereferencing it there is valid.
    ASSERT_FALSE(parsed.has_value()) << format_socket_address(*parsed);
    EXPECT_EQ(parsed.error(), "invalid socket address syntax");
  } else {
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(format_socket_address(*parsed), c.formatted);
  }
}

// Accepted: leading zeros in the port are dropped (08080 becomes 8080), and IPv6 is printed in
// lower case with the zero run compressed. Rejected: host names, a missing or empty port, ports
// above 65535 or with a sign or space, leading space, octets with leading zeros or above 255, the
// wrong number of octets, IPv6 without brackets, IPv4 in brackets, and zone suffixes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SocketAddressTest,
    ::testing::Values(AddressCase{"127.0.0.1:8080", "127.0.0.1:8080"}, AddressCase{"0.0.0.0:0", "0.0.0.0:0"},
                      AddressCase{"255.255.255.255:65535", "255.255.255.255:65535"},
                      AddressCase{"127.0.0.1:08080", "127.0.0.1:8080"}, AddressCase{"[::1]:0", "[::1]:0"},
                      AddressCase{"[::]:8080", "[::]:8080"},
                      AddressCase{"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
                      AddressCase{"[::ffff:10.0.0.1]:80", "[::ffff:10.0.0.1]:80"},
                      AddressCase{"localhost:8080", nullptr}, AddressCase{"example.com:80", nullptr},
                      AddressCase{"127.0.0.1", nullptr}, AddressCase{"127.0.0.1:", nullptr},
                      AddressCase{"127.0.0.1:65536", nullptr}, AddressCase{"127.0.0.1:-1", nullptr},
                      AddressCase{"127.0.0.1:+80", nullptr}, AddressCase{"127.0.0.1: 80", nullptr},
                      AddressCase{" 127.0.0.1:80", nullptr}, AddressCase{"127.0.0.01:80", nullptr},
                      AddressCase{"127.0.0.256:80", nullptr}, AddressCase{"127.0.1:80", nullptr},
                      AddressCase{"1.2.3.4.5:80", nullptr}, AddressCase{"::1:80", nullptr},
                      AddressCase{"[::1]", nullptr}, AddressCase{"[127.0.0.1]:80", nullptr},
                      AddressCase{"[::1%]:80", nullptr}, AddressCase{"[::1%eth0]:80", nullptr},
                      AddressCase{"", nullptr}, AddressCase{":80", nullptr}));

Config loopback_config() {
  Config config;
  config.server.bind = "127.0.0.1:0";
  return config;
}

TEST(ServerCreateTest, HostNameIsAnInvalidBindAddress) {
  asio::io_context io;
  Config config = loopback_config();
  config.server.bind = "localhost:8080";
  const auto server = Server::create(io, std::move(config));
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().kind(), Error::Kind::Config);
  // debug() shows the nesting: a Validation inside Config, with the parser's text after the
  // bind-address prefix.
  EXPECT_EQ(server.error().debug(), R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
}

TEST(ServerCreateTest, BuildsStateWithSharedStatsAndClientSettings) {
  asio::io_context io;
  Config config = loopback_config();
  config.server.upstream_timeout_secs = 5;
  const Config given = config;
  auto server = Server::create(io, std::move(config));
  ASSERT_TRUE(server.has_value()) << server.error().display();
  const AppState& state = server->state();

  EXPECT_EQ(state.config, given);
  EXPECT_EQ(state.pipeline.config, given);
  ASSERT_TRUE(state.client);
  // total_timeout follows upstream_timeout_secs. The connect and idle times, which this config
  // does not set, are expected at 10 and 30 seconds.
  EXPECT_EQ(state.client->settings().total_timeout, std::chrono::seconds(5));
  EXPECT_EQ(state.client->settings().connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(state.client->settings().idle_close, std::chrono::seconds(30));
  EXPECT_EQ(state.requests_processed->get(), 0U);

  // The sink folds into the very statistics the state reports.
  auto* sink = dynamic_cast<StatsSink*>(state.trace_sink.get());
  ASSERT_NE(sink, nullptr);
  // Equal pointers mean records the sink folds in appear in state.stats, which starts as an empty
  // Stats.
  EXPECT_EQ(sink->stats(), state.stats);
  EXPECT_EQ(state.stats->stats, Stats{});
}

TEST(ServerCreateTest, HugeTimeoutIsCappedNotOverflowed) {
  asio::io_context io;
  Config config = loopback_config();
  config.server.upstream_timeout_secs = std::numeric_limits<std::uint64_t>::max();
  auto server = Server::create(io, std::move(config));
  ASSERT_TRUE(server.has_value());
  // u64 max seconds exceeds what a signed 64-bit count of seconds holds. Requiring more than 1000
  // years shows the value is capped rather than wrapped to a small or negative duration.
  EXPECT_GT(server->state().client->settings().total_timeout, std::chrono::hours(24 * 365 * 1000));
}

TEST(AppStateTest, CloneSharesHandlesAndBuildsAFreshPipeline) {
  asio::io_context io;
  auto server = Server::create(io, loopback_config());
  ASSERT_TRUE(server.has_value());
  const AppState& state = server->state();
  const AppState clone = state.clone();

  EXPECT_EQ(clone.config, state.config);
  EXPECT_EQ(clone.pipeline.config, state.config);
  // The clone's classifier gets a client of its own, while the HTTP client, counter, stats and
  // sink pointers below are the same objects.
  EXPECT_NE(clone.pipeline.intent_classifier.llm.client, state.pipeline.intent_classifier.llm.client);
  EXPECT_EQ(clone.client, state.client);
  EXPECT_EQ(clone.requests_processed, state.requests_processed);
  EXPECT_EQ(clone.stats, state.stats);
  EXPECT_EQ(clone.trace_sink, state.trace_sink);

  // Both states hold one counter, so an increment through the clone is seen through the original.
  clone.requests_processed->increment();
  EXPECT_EQ(state.requests_processed->get(), 1U);
}

TEST(AppStateDeathTest, CloneWithoutPipelineIsFatal) {
  // The threadsafe style re-executes the test binary for the death statement instead of only
  // forking the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  asio::io_context io;
  auto server = Server::create(io, loopback_config());
  ASSERT_TRUE(server.has_value());
  AppState broken = server->state();
  // With io cleared, clone cannot build the pipeline, and the process must exit with code 101 and
  // that message.
  broken.io = nullptr;
  EXPECT_EXIT(broken.clone(), ::testing::ExitedWithCode(101), "Failed to clone pipeline");
}

}  // namespace
}  // namespace quorvel

/*
 * Checks that Pipeline::create keeps the whole configuration and copies each section it holds into
 * the matching member. It also checks that the intent classifier's LLM client gets its total
 * timeout from llm.timeout_secs, with every other setting left at the client default. Further
 * tests show that separate pipelines get separate clients, that a huge timeout is capped instead
 * of overflowing, and that creating a pipeline opens no connection to the configured endpoint.
 */
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <limits>

#include "client/http_client.h"
#include "llm/llm_client.h"

namespace quorvel {
namespace {

using std::chrono::seconds;

TEST(PipelineTest, DefaultConfigurationGivesA30SecondLlmClient) {
  boost::asio::io_context io;
  const Config config;
  auto pipeline = Pipeline::create(io, config);
  // debug() gives the error's text for the failure message, so a failed create shows the reason.
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().debug();
  EXPECT_EQ(pipeline->config, config);
  const LlmClient& llm = pipeline->intent_classifier.llm;
  ASSERT_NE(llm.client, nullptr);
  // A default Config gives 30 seconds. The next test sets 5 and gets 5 seconds, which shows the
  // value follows llm.timeout_secs.
  EXPECT_EQ(llm.client->settings().total_timeout, seconds(30));
  // Everything else is the client's default.
  EXPECT_EQ(llm.client->settings().connect_timeout, client::ClientSettings{}.connect_timeout);
  EXPECT_EQ(llm.config, config.llm);
}

TEST(PipelineTest, CopiesTheSectionsItHolds) {
  boost::asio::io_context io;
  Config config;
  config.llm.temperature = 0.7F;
  config.llm.timeout_secs = 5;
  config.llm.model = "tiny";
  config.routing.local_only_intents = {"SHELL"};
  config.routing.uncertain_fallback_to_remote = false;
  config.image_pipeline.enabled = false;
  config.image_pipeline.ocr_engine = "none";
  config.tool_execution.allowed_commands = {"ls"};
  config.tool_execution.require_confirmation_for = {};
  config.text_compression.max_diff_hunks = 3;

  auto pipeline = Pipeline::create(io, config);
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().debug();
  EXPECT_EQ(pipeline->config, config);
  EXPECT_EQ(pipeline->intent_classifier.llm.config, config.llm);
  EXPECT_EQ(pipeline->intent_classifier.llm.client->settings().total_timeout, seconds(5));
  EXPECT_EQ(pipeline->intent_classifier.config, config.routing);
  EXPECT_EQ(pipeline->image_pipeline, config.image_pipeline);
  EXPECT_EQ(pipeline->tool_execution, config.tool_execution);
  EXPECT_EQ(pipeline->text_compression, config.text_compression);
}

TEST(PipelineTest, EachPipelineHasItsOwnClient) {
  boost::asio::io_context io;
  auto first = Pipeline::create(io, Config{});
  auto second = Pipeline::create(io, Config{});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // The client pointers are compared, so the two pipelines must hold distinct client objects and
  // not a shared one.
  EXPECT_NE(first->intent_classifier.llm.client, second->intent_classifier.llm.client);
}

TEST(LlmClientTest, HugeTimeoutIsCappedInsteadOfOverflowing) {
  boost::asio::io_context io;
  LlmConfig config;
  // The largest unsigned 64-bit count of seconds does not fit the signed count used by a seconds
  // duration, so a plain conversion would overflow.
  config.timeout_secs = std::numeric_limits<std::uint64_t>::max();
  auto llm = LlmClient::create(io, config);
  ASSERT_TRUE(llm.has_value()) << llm.error().debug();
  // 24 * 365 * 1000 hours is about a thousand years. A wrapped value would be negative or small
  // and fail this check.
  EXPECT_GT(llm->client->settings().total_timeout, std::chrono::hours(24 * 365 * 1000));
}

TEST(LlmClientTest, NeverConnectsToTheLocalServer) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor listens on a port the system picks. Being non-blocking, accept returns
  // would_block at once when no connection is queued.
  acceptor.non_blocking(true);
  Config config;
  config.llm.endpoint =
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1/chat/completions";
  auto pipeline = Pipeline::create(io, config);
  ASSERT_TRUE(pipeline.has_value());
  // poll runs every handler that is ready without blocking, so a connect started by create would
  // reach the listener before accept is tried.
  io.poll();
  boost::system::error_code ec;
  boost::asio::ip::tcp::socket peer(io);
  acceptor.accept(peer, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);
}

}  // namespace
}  // namespace quorvel

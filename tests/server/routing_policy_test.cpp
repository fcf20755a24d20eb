/*
 * Tests truncate_for_local, local_budget, is_known_local_model and decide_fast_local_route through
 * tables of expected results. The truncation cases keep system messages in front and fill the rest
 * from the newest message backward within an allowance of twice the budget minus the system text.
 * The kept part must begin with a user message. decide_fast_local_route combines the classified
 * intent and confidence with the configured intent list, threshold, local upstreams and that
 * truncation. It logs one info line when it routes or falls back and must leave the request it is
 * given unchanged.
 */
#include "server/routing_policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/chat_messages.h"

namespace quorvel {
namespace {

using test::assistant_message;
using test::image_part;
using test::system_message;
using test::text_part;
using test::tool_message;
using test::user_message;
using test::user_parts_message;

// Builds an n-byte string so the cost figures in the tables can be read off the count.
std::string bytes(std::size_t n, char c = 'x') {
  return std::string(n, c);
}

// ---------------------------------------------------------------- truncation

struct TruncateCase {
  const char* name;
  std::vector<ChatMessage> messages;
  std::uint64_t budget;
  std::vector<std::size_t> expected;  // indices into messages, in result order
};

// Cases list the kept messages by index, in output order. The last case doubles max/2 + 1, which
// is 2^64 and would wrap to an allowance of zero in 64-bit arithmetic, so keeping both messages
// shows the doubling does not wrap.
TEST(TruncateForLocal, Table) {
  // 6144 is local_budget for a max_context of 8192, so the allowance in most of these cases is 2B
  // = 12288.
  const std::uint64_t b8192 = 6144;  // three quarters of the default context
  // The expected results fix the costs. A non-system message costs its text bytes plus 200, and
  // system messages cost only their bytes. The others must fit in 2B minus the system bytes.
  // Example: a 12088-byte user message costs 12288 and just fits, while 12089 bytes cost 12289 and
  // is dropped. With 88 bytes of system text, 12288 - 88 = 12200 leaves exactly room for a
  // 12000-byte user message, and 89 bytes leave one byte too few.
  const std::vector<TruncateCase> cases = {
      {"empty conversation", {}, b8192, {}},
      {"12088 bytes cost exactly 2B", {user_message(bytes(12088))}, b8192, {0}},
      {"12089 bytes do not fit", {user_message(bytes(12089))}, b8192, {}},
      {"system text over 2B leaves only the system messages",
       {system_message(bytes(6000)), user_message("hi"), system_message(bytes(6289))},
       b8192,
       {0, 2}},
      {"system text takes its share of the allowance",
       {system_message(bytes(88)), user_message(bytes(12000))},
       b8192,
       {0, 1}},
      {"system text takes its share, one byte too many",
       {system_message(bytes(89)), user_message(bytes(12000))},
       b8192,
       {0}},
      {"system message in the middle moves to the front",
       {user_message("a"), assistant_message("b"), system_message("s"), user_message("c")},
       b8192,
       {2, 0, 1, 3}},
      {"leading assistant and tool messages dropped",
       {assistant_message("x"), tool_message("y"), user_message("z"), assistant_message("w")},
       b8192,
       {2, 3}},
      {"no user message among the fitting ones",
       {user_message(bytes(20000)), assistant_message("w")},
       b8192,
       {}},
      {"only a system message survives the missing user",
       {system_message("rules"), assistant_message("w")},
       b8192,
       {0}},
      {"reply and its question kept, older question too long",
       {user_message(bytes(1000)), user_message("question"), assistant_message("answer")},
       300,
       {1, 2}},
      {"stops at the first message that does not fit, even if older ones would",
       {user_message("old"), user_message(bytes(700)), user_message("new")},
       300,
       {2}},
      // Allowance 600: an image-only user message (200) and 200 bytes of reply (400).
      {"image-only message costs 200",
       {user_parts_message({image_part(), image_part()}), assistant_message(bytes(200))},
       300,
       {0, 1}},
      {"image-only message costs 200, one byte over",
       {user_parts_message({image_part(), image_part()}), assistant_message(bytes(201))},
       300,
       {}},
      // Allowance 2*103 - 1 = 205: "ab\ncd" is 5 bytes, images count nothing.
      {"parts count their joined text",
       {system_message("s"), user_parts_message({text_part("ab"), image_part(), text_part("cd")})},
       103,
       {0, 1}},
      {"parts count their joined text, one byte over",
       {system_message("s"), user_parts_message({text_part("ab"), image_part(), text_part("cde")})},
       103,
       {0}},
      {"doubling a huge budget does not wrap",
       {user_message("a"), assistant_message("b")},
       std::numeric_limits<std::uint64_t>::max() / 2 + 1,
       {0, 1}},
  };
  // Expected walk: from the newest message backward, stop at the first one that does not fit, then
  // drop kept messages before the first user message. With budget 300 (allowance 600), "new" costs
  // 203, so the 700-byte message (900) stops the walk and "old" is not reached even though it
  // would fit. If no user message remains, only the system messages survive.
  for (const TruncateCase& c : cases) {
    std::vector<ChatMessage> expected;
    // The expected vector copies whole messages by index, so a kept message must compare equal to
    // its source in every field.
    for (const std::size_t i : c.expected) expected.push_back(c.messages[i]);
    EXPECT_EQ(truncate_for_local(c.messages, c.budget), expected) << c.name;
  }
}

// A kept message keeps its name, tool calls and extra JSON fields; truncation only chooses which
// messages stay.
TEST(TruncateForLocal, CopiesMessagesWhole) {
  ChatMessage with_fields = assistant_message("reply");
  with_fields.name = "bot";
  with_fields.tool_calls = std::vector<ToolCall>{{"call_1", "function", {"ls", "{}"}}};
  with_fields.extra.emplace("reasoning_content", RawJson{R"("why")"});
  const std::vector<ChatMessage> messages = {user_message("q"), with_fields};
  // 6144 is far above these few bytes, so both messages are kept and the result must equal the
  // input exactly.
  const std::vector<ChatMessage> kept = truncate_for_local(messages, 6144);
  EXPECT_EQ(kept, messages);
}

TEST(LocalBudget, ThreeQuartersRoundedDown) {
  struct Row {
    std::uint64_t max_context;
    std::uint64_t budget;
  };
  // 7 × 3/4 = 5.25 rounds down to 5, and 1 gives 0. The last row is floor(3 × (2^64 - 1) / 4).
  // Multiplying by 3 first in 64 bits would wrap and give a different number, so this row shows
  // the computation avoids that overflow.
  const Row rows[] = {{8192, 6144},
                      {0, 0},
                      {1, 0},
                      {7, 5},
                      {std::numeric_limits<std::uint64_t>::max(), 13835058055282163711ULL}};
  for (const Row& row : rows) {
    Config config;
    config.llm.max_context = row.max_context;
    EXPECT_EQ(local_budget(config), row.budget) << row.max_context;
  }
}

// ------------------------------------------------------------ model names

TEST(KnownLocalModel, OnlyUpstreamsNamedExactlyLocal) {
  // Upstream names compare exactly, so "Local" contributes nothing. Model names compare exactly
  // too, and the empty name matches none of the listed models.
  Config config;
  config.upstreams = {
      {"remote", "https://127.0.0.1/v1", std::nullopt, std::nullopt, {"gpt-x"}},
      {"local", "http://127.0.0.1:1/v1", std::nullopt, std::nullopt, {"small"}},
      {"Local", "http://127.0.0.1:2/v1", std::nullopt, std::nullopt, {"medium"}},
      {"local", "http://127.0.0.1:3/v1", std::nullopt, std::nullopt, {"tiny", "other"}},
  };
  EXPECT_TRUE(is_known_local_model("small", config));
  EXPECT_TRUE(is_known_local_model("other", config));  // every "local" entry counts
  EXPECT_FALSE(is_known_local_model("medium", config));
  EXPECT_FALSE(is_known_local_model("gpt-x", config));
  EXPECT_FALSE(is_known_local_model("Small", config));
  EXPECT_FALSE(is_known_local_model("", config));
  // modified_model_name leaves a plain remote model name as it is.
  EXPECT_EQ(modified_model_name("gpt-x"), "gpt-x");
}

// ------------------------------------------------------------ decision

Config routing_config() {
  // Base for the decision table: the local model, a context of 8192 (budget 6144), two fast
  // intents, and a threshold of 0.8. The default message's SHELL classification reaches that
  // threshold exactly.
  Config config;
  config.llm.model = "local-small";
  config.llm.max_context = 8192;
  config.routing.fast_local_intents = {"SHELL", "META"};
  config.routing.confidence_threshold = 0.8F;
  return config;
}

ChatCompletionRequest request_of(std::vector<ChatMessage> messages) {
  ChatCompletionRequest request;
  // The model is a remote name that no upstream in routing_config lists, so it stays eligible
  // unless a case changes that.
  request.model = "gpt-remote";
  request.messages = std::move(messages);
  return request;
}

// Collects the captured messages and requires each to come from the quorvel::server target at info
// level, so any other logging during a decision fails the test.
std::vector<std::string> server_info_lines(const log::ScopedCapture& capture) {
  std::vector<std::string> lines;
  for (const log::CapturedLine& line : capture.lines()) {
    EXPECT_EQ(line.target, "quorvel::server");
    EXPECT_EQ(line.level, log::Level::Info);
    lines.push_back(line.message);
  }
  return lines;
}

using Outcome = FastRouteDecision::Outcome;

struct DecisionCase {
  const char* name;
  // Applied to fresh copies of the base config and request before each decision, once per routing
  // path.
  void (*adjust)(Config&, ChatCompletionRequest&);
  Outcome outcome;
  const char* non_stream_line;  // nullptr: nothing logged
  // Also nullptr when nothing is logged on the stream path.
  const char* stream_line;
};

void no_change(Config&, ChatCompletionRequest&) {}

TEST(DecideFastLocalRoute, Outcomes) {
  // Intent entries match the classified intent regardless of case, but only at equal length. A
  // confidence equal to the threshold qualifies, while 0.81 does not. "messages 2/3" counts kept
  // against given messages. The stream line omits "(non-stream)", and its fallback line ends with
  // "to remote".
  const DecisionCase cases[] = {
      {"SHELL at a confidence equal to the threshold", no_change, Outcome::Local,
       "Fast routing (non-stream): intent=SHELL conf=0.80 model=local-small → local LLM, messages 2/3",
       "Fast routing: intent=SHELL conf=0.80 model=local-small → local LLM, messages 2/3"},
      {"entry written shell matches SHELL",
       [](Config& c, ChatCompletionRequest&) { c.routing.fast_local_intents = {"shell"}; }, Outcome::Local,
       "Fast routing (non-stream): intent=SHELL conf=0.80 model=local-small → local LLM, messages 2/3",
       "Fast routing: intent=SHELL conf=0.80 model=local-small → local LLM, messages 2/3"},
      {"entry must have the same length",
       [](Config& c, ChatCompletionRequest&) {
         // Neither a longer nor a shorter spelling matches SHELL.
         c.routing.fast_local_intents = {"SHELLS", "SHEL"};
       },
       Outcome::NotEligible, nullptr, nullptr},
      {"empty intent list", [](Config& c, ChatCompletionRequest&) { c.routing.fast_local_intents.clear(); },
       Outcome::NotEligible, nullptr, nullptr},
      {"intent not listed",
       [](Config&, ChatCompletionRequest& r) { r.messages.back() = user_message("please audit this"); },
       Outcome::NotEligible, nullptr, nullptr},
      {"confidence below the threshold",
       [](Config& c, ChatCompletionRequest&) { c.routing.confidence_threshold = 0.81F; },
       Outcome::NotEligible, nullptr, nullptr},
      {"NaN threshold",
       [](Config& c, ChatCompletionRequest&) {
         // A comparison against NaN is false, so no confidence can reach such a threshold and the
         // request is not eligible.
         c.routing.confidence_threshold = std::numeric_limits<float>::quiet_NaN();
       },
       Outcome::NotEligible, nullptr, nullptr},
      {"META above the threshold",
       [](Config&, ChatCompletionRequest& r) { r.messages.back() = user_message("Who are you?"); },
       Outcome::Local,
       "Fast routing (non-stream): intent=META conf=0.90 model=local-small → local LLM, messages 2/3",
       "Fast routing: intent=META conf=0.90 model=local-small → local LLM, messages 2/3"},
      {"UNKNOWN can be listed too",
       [](Config& c, ChatCompletionRequest& r) {
         c.routing.fast_local_intents = {"unknown"};
         // The expected line shows "Hello" classified as UNKNOWN at 0.30, so lowering the
         // threshold to 0.3 and listing unknown routes it locally.
         c.routing.confidence_threshold = 0.3F;
         r.messages.back() = user_message("Hello");
       },
       Outcome::Local,
       "Fast routing (non-stream): intent=UNKNOWN conf=0.30 model=local-small → local LLM, messages 2/3",
       "Fast routing: intent=UNKNOWN conf=0.30 model=local-small → local LLM, messages 2/3"},
      {"model listed under an upstream named local is never fast-routed",
       [](Config& c, ChatCompletionRequest& r) {
         // Listing the request's model under an upstream named local makes it NotEligible, even
         // though intent and confidence qualify.
         c.upstreams = {{"local", "http://127.0.0.1:1/v1", std::nullopt, std::nullopt, {"gpt-remote"}}};
         r.model = "gpt-remote";
       },
       Outcome::NotEligible, nullptr, nullptr},
      {"the local model itself is fast-routed when not listed",
       [](Config&, ChatCompletionRequest& r) { r.model = "local-small"; }, Outcome::Local,
       "Fast routing (non-stream): intent=SHELL conf=0.80 model=local-small → local LLM, messages 2/3",
       "Fast routing: intent=SHELL conf=0.80 model=local-small → local LLM, messages 2/3"},
      {"over budget",
       [](Config&, ChatCompletionRequest& r) {
         // 12089 bytes cost 12289, one over; the reply after it fits but
         // cannot start the conversation.
         r.messages = {assistant_message("earlier"), user_message("run " + bytes(12085)),
                       assistant_message("ok")};
       },
       Outcome::OverBudget,
       "Fast routing (non-stream): intent=SHELL conf=0.80 — all 3 messages exceed local budget, "
       "falling back",
       "Fast routing: intent=SHELL conf=0.80 — all 3 messages exceed local budget, falling back to "
       "remote"},
  };
  for (const DecisionCase& c : cases) {
    for (const RoutingPath path : {RoutingPath::NonStream, RoutingPath::Stream}) {
      // A fresh config and request for every case and path, because adjust mutates both.
      Config config = routing_config();
      // The leading assistant message is dropped by the trimming (2 of 3 kept).
      ChatCompletionRequest request = request_of(
          {assistant_message("earlier"), system_message("be brief"), user_message("run the tests")});
      c.adjust(config, request);
      // The copy is taken after adjust, so the comparison below proves the decision leaves its
      // input unchanged.
      const ChatCompletionRequest received = request;

      // The capture starts just before the decision, so only the lines the decision logs are
      // collected.
      const log::ScopedCapture capture;
      const FastRouteDecision decision = decide_fast_local_route(request, config, path);

      const char* line = path == RoutingPath::NonStream ? c.non_stream_line : c.stream_line;
      SCOPED_TRACE(std::string(c.name) + (path == RoutingPath::NonStream ? " (non-stream)" : " (stream)"));
      EXPECT_EQ(decision.outcome, c.outcome);
      EXPECT_EQ(request, received);
      EXPECT_EQ(server_info_lines(capture),
                line == nullptr ? std::vector<std::string>{} : std::vector<std::string>{line});
      // routed is present only for Local; NotEligible and OverBudget carry none.
      EXPECT_EQ(decision.routed.has_value(), c.outcome == Outcome::Local);
      if (decision.routed) {
        EXPECT_EQ(decision.routed->model, "local-small");
        // The routed messages equal the truncation at local_budget(8192) = 6144. For the default
        // request, that is the system and user messages without the leading reply.
        EXPECT_EQ(decision.routed->messages, truncate_for_local(request.messages, 6144));
      }
    }
  }
}

// Only model is replaced in the routed copy. Sampling, streaming, tool and stop settings and
// unknown extra fields pass through. The single short user message fits, so messages stay as
// given.
TEST(DecideFastLocalRoute, RoutedCopyKeepsEveryOtherField) {
  ChatCompletionRequest request = request_of({user_message("ls the folder")});
  request.temperature = 0.25F;
  request.top_p = 0.5F;
  request.max_tokens = 77;
  request.stream = true;
  request.stream_options = StreamOptions{true};
  request.tools = std::vector<Tool>{{"function", {"run", "Runs a command", RawJson{R"({"type":"object"})"}}}};
  request.tool_choice = ToolChoice{std::string("auto")};
  request.stop = std::vector<std::string>{"END"};
  request.extra.emplace("user", RawJson{R"("u-1")"});

  const FastRouteDecision decision = decide_fast_local_route(request, routing_config(), RoutingPath::Stream);
  ASSERT_EQ(decision.outcome, Outcome::Local);
  ChatCompletionRequest expected = request;
  expected.model = "local-small";
  EXPECT_EQ(*decision.routed, expected);
  // The decision also reports the classification: "ls the folder" as SHELL at exactly 0.8.
  EXPECT_EQ(decision.classification.intent, Intent::Shell);
  EXPECT_EQ(decision.classification.confidence, 0.8F);
}

}  // namespace
}  // namespace quorvel

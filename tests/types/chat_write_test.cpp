// Writing records built in code (as the routing code does): order, omissions,
// and values the reader would never produce.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "types/chat_json.h"

namespace quorvel {
namespace {

// Builds a message with plain text content. Its other optional fields stay empty and are left out
// when written.
ChatMessage text_message(MessageRole role, std::string text) {
  ChatMessage message;
  message.role = role;
  message.content = MessageContent(std::move(text));
  return message;
}

// The fields are set in reverse of their written order, and the extra key sorts before "model".
// The expected text therefore shows known keys in declared order with extra keys after them, in
// both the request and the message.
TEST(ChatWriteTest, KnownKeysInDeclaredOrderThenExtra) {
  ChatCompletionRequest request;
  request.model = "m";
  request.extra["a_first_by_name"] = RawJson{"1"};
  request.stop = std::vector<std::string>{"s"};
  request.tool_choice = ToolChoice{std::string("auto")};
  request.tools = std::vector<Tool>{{"function", {"f", "d", RawJson{"{}"}}}};
  request.stream_options = StreamOptions{true};
  request.stream = true;
  request.max_tokens = 10;
  request.top_p = 0.9F;
  request.temperature = 0.2F;
  request.messages.push_back(text_message(MessageRole::Assistant, "hi"));
  request.messages.back().tool_calls = std::vector<ToolCall>{{"id", "function", {"f", "{}"}}};
  request.messages.back().tool_call_id = "t";
  request.messages.back().name = "n";
  request.messages.back().extra["z"] = RawJson{"null"};
  EXPECT_EQ(
      write_chat_request(request),
      R"({"model":"m","messages":[{"role":"assistant","content":"hi","name":"n","tool_call_id":"t",)"
      R"("tool_calls":[{"id":"id","type":"function","function":{"name":"f","arguments":"{}"}}],"z":null}],)"
      R"("temperature":0.2,"top_p":0.9,"max_tokens":10,"stream":true,"stream_options":{"include_usage":true},)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{}}}],)"
      R"("tool_choice":"auto","stop":["s"],"a_first_by_name":1})");
}

// Each role is written by its lowercase name, the same names the reader's error message lists.
TEST(ChatWriteTest, EveryRoleByName) {
  ChatCompletionRequest request;
  request.model = "m";
  for (MessageRole role :
       {MessageRole::System, MessageRole::User, MessageRole::Assistant, MessageRole::Tool}) {
    request.messages.push_back(text_message(role, ""));
  }
  EXPECT_EQ(write_chat_request(request),
            R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":""},)"
            R"({"role":"assistant","content":""},{"role":"tool","content":""}]})");
}

// Values only code can make still give valid JSON with no repeated key.
TEST(ChatWriteTest, CodeMadeValuesStayValid) {
  ChatCompletionRequest request;
  request.model = "m";
  // NaN and infinity have no JSON form, so both come out as null.
  request.temperature = std::numeric_limits<float>::quiet_NaN();
  request.top_p = std::numeric_limits<float>::infinity();
  // An empty RawJson is written as null, in a known field and in extra alike.
  request.tools = std::vector<Tool>{{"function", {"f", "d", RawJson{}}}};
  // Extra keys named like known fields are dropped, at both the request and the message level, so
  // no key appears twice. "x" keeps its key with null.
  request.extra["model"] = RawJson{R"("other")"};
  request.extra["x"] = RawJson{};
  request.messages.push_back(text_message(MessageRole::User, "a"));
  request.messages.back().extra["role"] = RawJson{R"("system")"};
  EXPECT_EQ(
      write_chat_request(request),
      R"({"model":"m","messages":[{"role":"user","content":"a"}],"temperature":null,"top_p":null,)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":null}}],"x":null})");
}

TEST(ChatWriteTest, AppendsToWhatIsThere) {
  ChatCompletionRequest request;
  request.model = "m";
  std::string out = "prefix:";
  // This overload appends after the existing text instead of replacing it.
  write_chat_request(request, out);
  EXPECT_EQ(out, R"(prefix:{"model":"m","messages":[]})");
}

// The values include the largest float, the smallest normal float, 1e-45, which rounds to the
// smallest subnormal, -0.0, and 16777217.0F, which float stores as 16777216. Each must survive a
// write and a read unchanged.
TEST(ChatWriteTest, FloatsReadBackAsTheSameFloat) {
  ChatCompletionRequest request;
  request.model = "m";
  for (float value : {0.7F, 0.1F, 1.0F, 2.5e-7F, 1e13F, 1e14F, 3.4028235e38F, 1.17549435e-38F, 1e-45F, -0.0F,
                      16777217.0F, 0.30000001F}) {
    request.temperature = value;
    auto back = read_chat_request(write_chat_request(request));
    ASSERT_TRUE(back.has_value()) << value;
    ASSERT_TRUE(back->temperature.has_value());
    EXPECT_EQ(*back->temperature, value) << write_chat_request(request);
    // -0.0 == 0.0 holds, so the sign bit needs its own check.
    EXPECT_EQ(std::signbit(*back->temperature), std::signbit(value));
  }
}

}  // namespace
}  // namespace quorvel

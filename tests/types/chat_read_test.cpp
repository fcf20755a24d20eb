// Accepted bodies: what lands in the records, and what is written back out.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "types/chat_json.h"

namespace quorvel {
namespace {

// On a rejected body the current test fails with the error message, but an empty request is still
// returned so the caller's checks fail by comparison instead of crashing.
ChatCompletionRequest read(const std::string& body) {
  auto result = read_chat_request(body);
  // error() is only reached when result holds no value.
  EXPECT_TRUE(result.has_value()) << body << " -> " << (result ? "" : result.error().message);
  return result ? std::move(result).value() : ChatCompletionRequest{};
}

// One forwarding case: name is the test name, body is the incoming request text and written is the
// exact expected output.
struct Forwarded {
  const char* name;
  std::string body;
  std::string written;  // what goes to the upstream
};

// Only the case name is printed for a failing parameter, not the bodies.
void PrintTo(const Forwarded& f, std::ostream* os) {
  *os << f.name;
}

class ChatForwardTest : public ::testing::TestWithParam<Forwarded> {};

// Reading then writing gives the exact upstream body, and reading that again
// gives the same records.
TEST_P(ChatForwardTest, WritesTheExpectedBody) {
  // The exact written text must match, and reading it back must give an equal request, so writing
  // loses nothing the reader keeps.
  const Forwarded& f = GetParam();
  const ChatCompletionRequest request = read(f.body);
  const std::string written = write_chat_request(request);
  EXPECT_EQ(written, f.written);
  EXPECT_EQ(read(written), request);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatForwardTest,
    ::testing::Values(
        Forwarded{"minimal", R"({"model":"m","messages":[]})", R"({"model":"m","messages":[]})"},
        Forwarded{"whitespace_and_order",
                  " {\n \"stream\" : false,\t\"messages\" : [ ] , \"model\" : \"m\" }\r\n",
                  R"({"model":"m","messages":[],"stream":false})"},
        Forwarded{"unknown_top_level_keys_follow_known",
                  R"({"user":"u1","seed":42,"model":"m","messages":[],"temperature":0.7})",
                  R"({"model":"m","messages":[],"temperature":0.7,"seed":42,"user":"u1"})"},
        Forwarded{"unknown_key_last_value_wins", R"({"model":"m","messages":[],"x":1,"x":{"b":2,"a":1}})",
                  R"({"model":"m","messages":[],"x":{"a":1,"b":2}})"},
        Forwarded{
            "generic_values_canonical",
            R"({"model":"m","messages":[],"x":{"z":[1e2,-0,1.5,-7,18446744073709551615,18446744073709551616],)"
            R"("a":{"k":1,"k":2,"b":null},"s":"\u00e9\/\ud83d\ude00\u0001"}})",
            R"({"model":"m","messages":[],"x":{"a":{"b":null,"k":2},"s":"é/😀\u0001",)"
            R"("z":[100.0,0,1.5,-7,18446744073709551615,1.8446744073709552e19]}})"},
        Forwarded{"null_optionals_are_absent",
                  R"({"model":"m","messages":[{"role":"user","content":"a","name":null}],"temperature":null,)"
                  R"("top_p":null,"max_tokens":null,"stream":null,"stream_options":null,"tools":null,)"
                  R"("tool_choice":null,"stop":null})",
                  R"({"model":"m","messages":[{"role":"user","content":"a"}]})"},
        Forwarded{"floats_shortest", R"({"model":"m","messages":[],"temperature":0.123456789,"top_p":1})",
                  R"({"model":"m","messages":[],"temperature":0.12345679,"top_p":1.0})"},
        Forwarded{"largest_float", R"({"model":"m","messages":[],"temperature":3.4028235e38,"top_p":-0.0})",
                  R"({"model":"m","messages":[],"temperature":3.4028235e38,"top_p":-0.0})"},
        Forwarded{"tiny_float_becomes_zero", R"({"model":"m","messages":[],"temperature":1e-50})",
                  R"({"model":"m","messages":[],"temperature":0.0})"},
        Forwarded{"max_tokens_bounds", R"({"model":"m","messages":[],"max_tokens":4294967295})",
                  R"({"model":"m","messages":[],"max_tokens":4294967295})"},
        Forwarded{"message_extra_kept_known_optional_order",
                  R"({"model":"m","messages":[{"reasoning_content":"r","tool_call_id":"c","content":"x",)"
                  R"("name":"n","role":"tool"}]})",
                  R"({"model":"m","messages":[{"role":"tool","content":"x","name":"n","tool_call_id":"c",)"
                  R"("reasoning_content":"r"}]})"},
        Forwarded{
            "content_parts_strict",
            R"({"model":"m","messages":[{"role":"user","content":[{"text":"a","type":"text","cache":1},)"
            R"({"type":"image_url","image_url":{"url":"u","detail":null,"x":[]}},)"
            R"({"type":"image_url","image_url":{"detail":"low","url":"v"},"text":5}]}]})",
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
            R"({"type":"image_url","image_url":{"url":"u"}},{"type":"image_url","image_url":{"url":"v","detail":"low"}}]}]})"},
        Forwarded{"empty_parts", R"({"model":"m","messages":[{"role":"user","content":[]}]})",
                  R"({"model":"m","messages":[{"role":"user","content":[]}]})"},
        Forwarded{
            "tool_calls_and_tools_drop_unknown",
            R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"index":0,"id":"c1",)"
            R"("type":"function","function":{"arguments":"{\"a\": 1}","name":"f","x":1}}]}],)"
            R"("tools":[{"type":"function","function":{"strict":true,"name":"f","description":"d",)"
            R"("parameters":{"type":"object","properties":{}}}}],"tool_choice":"required"})",
            R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
            R"("function":{"name":"f","arguments":"{\"a\": 1}"}}]}],"tools":[{"type":"function","function":)"
            R"({"name":"f","description":"d","parameters":{"properties":{},"type":"object"}}}],"tool_choice":"required"})"},
        Forwarded{
            "parameters_null_is_a_value",
            R"({"model":"m","messages":[],"tools":[{"type":"x","function":{"name":"f","description":"","parameters":null}}]})",
            R"({"model":"m","messages":[],"tools":[{"type":"x","function":{"name":"f","description":"","parameters":null}}]})"},
        Forwarded{
            "tool_choice_object",
            R"({"model":"m","messages":[],"tool_choice":{"function":{"name":"f","x":1},"type":"function","y":2}})",
            R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
        Forwarded{
            "stream_options_kept_false",
            R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":false,"x":1}})",
            R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":false}})"},
        Forwarded{"stop_list", R"({"model":"m","messages":[],"stop":["\n","END"]})",
                  R"({"model":"m","messages":[],"stop":["\n","END"]})"},
        Forwarded{"escaped_keys_match",
                  R"({"mod\u0065l":"m","m\u0065ssages":[{"role":"user","content":)"
                  R"([{"t\u0079pe":"text","text":"a"}]}]})",
                  R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"}]}]})"},
        Forwarded{"strings_reescaped", R"({"model":"a\"b\\c\/d\b\f\n\r\t\u001f\u007f\u00e9","messages":[]})",
                  "{\"model\":\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u001f\x7f\xc3\xa9\",\"messages\":[]}"},
        Forwarded{"nul_escape_in_content",
                  R"({"model":"m","messages":[{"role":"user","content":"a\u0000b"}]})",
                  R"({"model":"m","messages":[{"role":"user","content":"a\u0000b"}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

// One body touches every field; the tool parameters come back as raw JSON with sorted keys,
// {"b":1,"a":2} becoming {"a":2,"b":1}, and the unknown "user" key lands in extra as the raw text
// of its value.
TEST(ChatReadTest, FillsEveryRecord) {
  const ChatCompletionRequest request = read(
      R"({"model":"gpt","messages":[{"role":"system","content":"s"},)"
      R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u","detail":"high"}}]},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
      R"({"role":"tool","content":"r","tool_call_id":"c","name":"f"}],)"
      R"("temperature":0.5,"top_p":0.25,"max_tokens":7,"stream":true,"stream_options":{"include_usage":true},)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"b":1,"a":2}}}],)"
      R"("tool_choice":{"type":"function","function":{"name":"f"}},"stop":["x"],"user":"u"})");

  ChatCompletionRequest expected;
  expected.model = "gpt";
  // Positional initialisers: role, content, name, tool_call_id, tool_calls, then a last member
  // left empty in every message here.
  expected.messages.push_back({MessageRole::System, MessageContent(std::string("s")), {}, {}, {}, {}});
  expected.messages.push_back(
      {MessageRole::User,
       MessageContent(MessageContent::Parts{ContentPart{ContentPart::Text{"a"}},
                                            ContentPart{ContentPart::Image{ImageUrl{"u", "high"}}}}),
       {},
       {},
       {},
       {}});
  expected.messages.push_back({MessageRole::Assistant,
                               MessageContent(std::string()),
                               {},
                               {},
                               std::vector<ToolCall>{{"c", "function", {"f", "{}"}}},
                               {}});
  expected.messages.push_back({MessageRole::Tool, MessageContent(std::string("r")), "f", "c", {}, {}});
  // The F suffix matters: temperature and top_p are compared as float, so 0.5 and 0.25 must
  // survive conversion exactly, which they do.
  expected.temperature = 0.5F;
  expected.top_p = 0.25F;
  expected.max_tokens = 7;
  expected.stream = true;
  expected.stream_options = StreamOptions{true};
  expected.tools = std::vector<Tool>{{"function", {"f", "d", RawJson{R"({"a":2,"b":1})"}}}};
  expected.tool_choice = ToolChoice{ToolChoiceObject{"function", {"f"}}};
  expected.stop = std::vector<std::string>{"x"};
  expected.extra = {{"user", RawJson{R"("u")"}}};
  EXPECT_EQ(request, expected);
  // is_stream follows the stream field, set to true in the body.
  EXPECT_TRUE(request.is_stream());
}

TEST(ChatReadTest, ToolChoiceModeIsAnyText) {
  // tool_choice strings are not checked against a fixed set; "whatever" is read as a mode just
  // like "auto".
  for (const char* mode : {"auto", "none", "whatever"}) {
    const auto request = read(std::string(R"({"model":"m","messages":[],"tool_choice":")") + mode + "\"}");
    ASSERT_TRUE(request.tool_choice.has_value());
    EXPECT_EQ(std::get<std::string>(request.tool_choice->value), mode);
  }
}

// Each thread keeps its own parser; readers on several threads do not meet.
TEST(ChatReadTest, ThreadsReadIndependently) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread uses its own model name, so a result that picked up another thread's parse shows
    // as a wrong model.
    threads.emplace_back([t, &failures] {
      const std::string model = "model-" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        auto result =
            read_chat_request(R"({"model":")" + model + R"(","messages":[{"role":"user","content":"x"}]})");
        // Failures are counted in an atomic and checked once on the main thread after all joins.
        if (!result || result->model != model) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// A large body (over the size kept per thread) reads the same way.
TEST(ChatReadTest, ReadsBodiesBeyondTheKeptBufferSize) {
  // 5 MiB of content, beyond the buffer size kept per thread according to the test comment.
  const std::string text(5 * 1024 * 1024, 'a');
  const auto request = read(R"({"model":"m","messages":[{"role":"user","content":")" + text + R"("}]})");
  ASSERT_EQ(request.messages.size(), 1U);
  EXPECT_EQ(request.messages[0].content.text().size(), text.size());
  // A small body read afterwards on the same thread must still succeed, so the thread's parser
  // stays usable after the oversized input.
  EXPECT_EQ(read(R"({"model":"small","messages":[]})").model, "small");
}

}  // namespace
}  // namespace quorvel

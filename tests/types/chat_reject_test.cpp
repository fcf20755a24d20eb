// Bodies the reader must refuse, with the kind of answer (400 syntax or 422
// data) and the exact text the client sees after the answer's fixed prefix.

#include <gtest/gtest.h>

#include <string>

#include "types/chat_json.h"

namespace quorvel {
namespace {

// One refused body. `name` becomes the gtest case name. `syntax` picks the expected kind: true for
// malformed text, false for well-formed text with wrong data. `message` is compared whole, so any
// change in wording or position breaks the case.
struct Rejection {
  const char* name;
  std::string body;
  bool syntax;
  std::string message;
};

// gtest calls this to print a failing parameter, so the log shows the case name instead of raw
// bodies that may hold control bytes or NUL.
void PrintTo(const Rejection& r, std::ostream* os) {
  *os << r.name;
}

class ChatRejectTest : public ::testing::TestWithParam<Rejection> {};

TEST_P(ChatRejectTest, GivesTheRightKindAndMessage) {
  const Rejection& r = GetParam();
  auto result = read_chat_request(r.body);
  // Stop before calling error() if the reader wrongly accepted the body, and stream the body so
  // the log shows which input got through.
  ASSERT_FALSE(result.has_value()) << r.body;
  // The actual message is attached, so a wrong kind also shows what the reader said.
  EXPECT_EQ(result.error().syntax, r.syntax) << result.error().message;
  EXPECT_EQ(result.error().message, r.message);
}

// Wraps message objects into a minimal request.
std::string with_messages(const std::string& messages) {
  // The prefix is 25 bytes long, so the first message object starts at column 26, and every `at`
  // column below counts from there.
  return R"({"model":"m","messages":[)" + messages + "]}";
}

// Column of the first occurrence of `needle` in a one-line body, 1-based.
std::string at(const std::string& body, const std::string& needle) {
  return " at line 1 column " + std::to_string(body.find(needle) + 1);
}

// Each body is built once, so the expected column is taken from the same text that the reader
// sees.
const std::string kDeveloper = with_messages(R"({"role":"developer","content":"hi"})");
// Null content is refused even with tool_calls present, because null matches none of the content
// forms.
const std::string kNullContent = with_messages(R"({"role":"assistant","content":null,"tool_calls":[]})");
const std::string kNumberContent = with_messages(R"({"role":"user","content":5})");
const std::string kNoContent = with_messages(R"({"role":"user"})");
const std::string kNoRole = with_messages(R"({"content":"x"})");
// JSON text may repeat a key. The reader must refuse it even when both values are equal, and it
// points at the second value.
const std::string kTwoRoles = with_messages(R"({"role":"user","role":"user","content":"x"})");
const std::string kRoleNumber = with_messages(R"({"role":7,"content":"x"})");
// Only the second part is bad, so the path names content[1] and not content[0].
const std::string kVideoPart =
    with_messages(R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"video"}]})");
const std::string kUntypedPart = with_messages(R"({"role":"user","content":[{"text":"a"}]})");
const std::string kTypeNumber = with_messages(R"({"role":"user","content":[{"type":1,"text":"a"}]})");
const std::string kTextMissing = with_messages(R"({"role":"user","content":[{"type":"text"}]})");
// text appears both before and after the type tag. The repeat is caught either way, and the column
// lands on "b".
const std::string kTextTwice =
    with_messages(R"({"role":"user","content":[{"text":"a","type":"text","text":"b"}]})");
// The tag itself repeated: the needle matches the second "text" value, the one followed by another
// "text" key.
const std::string kTypeTwice =
    with_messages(R"({"role":"user","content":[{"type":"text","type":"text","text":"b"}]})");
const std::string kPartString = with_messages(R"({"role":"user","content":["a"]})");
const std::string kImageNoUrl =
    with_messages(R"({"role":"user","content":[{"type":"image_url","image_url":{"detail":"low"}}]})");
const std::string kToolCallNoId = with_messages(
    R"({"role":"assistant","content":"","tool_calls":[{"type":"function","function":{"name":"f","arguments":"{}"}}]})");
// arguments must be JSON text held in a string, so an object here is a type error at its `{`.
const std::string kArgumentsObject = with_messages(
    R"({"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":{}}}]})");
const std::string kMessageArray = with_messages(R"(["user","hi"])");
const std::string kNameNumber = with_messages(R"({"role":"user","content":"x","name":1.5})");
// Inside the raw string, \q stays a backslash and a q, so the reader gets an escape JSON does not
// define. This body is used under syntax problems.
const std::string kBadEscapeInContent = with_messages(R"({"role":"user","content":"a\qb"})");

// Data problems are well-formed JSON with a missing, repeated, wrongly typed or out-of-range
// field. A missing field points at the `{` of its object. A repeated field points at the first
// byte of the second value: in duplicate_model the second "n" starts at index 21, so column 22. A
// null still counts as present, so duplicate_null_optional fails at the 1 in column 61. A wrong
// value points at its first byte. max_tokens_huge_integer does not fit an integer, so it is read
// as floating point and reported as `1e23`.
INSTANTIATE_TEST_SUITE_P(
    DataProblems, ChatRejectTest,
    ::testing::Values(
        Rejection{"missing_model", R"({"messages":[]})", false, "missing field `model` at line 1 column 1"},
        Rejection{"missing_messages", R"({"model":"m"})", false,
                  "missing field `messages` at line 1 column 1"},
        Rejection{"duplicate_model", R"({"model":"m","model":"n","messages":[]})", false,
                  "duplicate field `model` at line 1 column 22"},
        Rejection{"duplicate_null_optional",
                  R"({"model":"m","messages":[],"temperature":null,"temperature":1})", false,
                  "duplicate field `temperature` at line 1 column 61"},
        Rejection{"model_number", R"({"model":5,"messages":[]})", false,
                  "model: invalid type: integer `5`, expected a string at line 1 column 10"},
        Rejection{"model_null", R"({"model":null,"messages":[]})", false,
                  "model: invalid type: null, expected a string at line 1 column 10"},
        Rejection{"messages_object", R"({"model":"m","messages":{}})", false,
                  "messages: invalid type: map, expected a sequence at line 1 column 25"},
        Rejection{"root_array", R"([1,2])", false,
                  "invalid type: sequence, expected struct ChatCompletionRequest at line 1 column 1"},
        Rejection{"root_string", R"("hi")", false,
                  "invalid type: string \"hi\", expected struct ChatCompletionRequest at line 1 column 1"},
        Rejection{
            "developer_role", kDeveloper, false,
            "messages[0].role: unknown variant `developer`, expected one of `system`, `user`, `assistant`, "
            "`tool`" +
                at(kDeveloper, "\"developer")},
        Rejection{
            "role_number", kRoleNumber, false,
            "messages[0].role: invalid type: integer `7`, expected enum MessageRole" + at(kRoleNumber, "7")},
        Rejection{"null_content", kNullContent, false,
                  "messages[0].content: data did not match any variant of untagged enum MessageContent" +
                      at(kNullContent, "null")},
        Rejection{"number_content", kNumberContent, false,
                  "messages[0].content: data did not match any variant of untagged enum MessageContent" +
                      at(kNumberContent, "5")},
        Rejection{"missing_content", kNoContent, false,
                  "messages[0]: missing field `content`" + at(kNoContent, "{\"role")},
        Rejection{"missing_role", kNoRole, false,
                  "messages[0]: missing field `role`" + at(kNoRole, "{\"content")},
        Rejection{"duplicate_role", kTwoRoles, false,
                  "messages[0]: duplicate field `role`" + at(kTwoRoles, "\"user\",\"content")},
        Rejection{"unknown_part_type", kVideoPart, false,
                  "messages[0].content[1].type: unknown variant `video`, expected `text` or `image_url`" +
                      at(kVideoPart, "\"video")},
        Rejection{"part_without_type", kUntypedPart, false,
                  "messages[0].content[0]: missing field `type`" + at(kUntypedPart, "{\"text")},
        Rejection{"part_type_number", kTypeNumber, false,
                  "messages[0].content[0].type: invalid type: integer `1`, expected variant identifier" +
                      at(kTypeNumber, "1,")},
        Rejection{"text_part_without_text", kTextMissing, false,
                  "messages[0].content[0]: missing field `text`" + at(kTextMissing, "{\"type")},
        Rejection{"text_part_text_twice", kTextTwice, false,
                  "messages[0].content[0]: duplicate field `text`" + at(kTextTwice, "\"b\"")},
        Rejection{"part_type_twice", kTypeTwice, false,
                  "messages[0].content[0]: duplicate field `type`" + at(kTypeTwice, "\"text\",\"text\":")},
        Rejection{"part_not_object", kPartString, false,
                  "messages[0].content[0]: invalid type: string \"a\", expected internally tagged enum "
                  "ContentPart" +
                      at(kPartString, "\"a\"")},
        Rejection{"image_without_url", kImageNoUrl, false,
                  "messages[0].content[0].image_url: missing field `url`" + at(kImageNoUrl, "{\"detail")},
        Rejection{"tool_call_without_id", kToolCallNoId, false,
                  "messages[0].tool_calls[0]: missing field `id`" + at(kToolCallNoId, "{\"type")},
        Rejection{"arguments_not_text", kArgumentsObject, false,
                  "messages[0].tool_calls[0].function.arguments: invalid type: map, expected a string" +
                      at(kArgumentsObject, "{}}")},
        Rejection{"message_as_array", kMessageArray, false,
                  "messages[0]: invalid type: sequence, expected struct ChatMessage" +
                      at(kMessageArray, "[\"user")},
        Rejection{"name_float", kNameNumber, false,
                  "messages[0].name: invalid type: floating point `1.5`, expected a string" +
                      at(kNameNumber, "1.5")},
        Rejection{"max_tokens_negative", R"({"model":"m","messages":[],"max_tokens":-1})", false,
                  "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 41"},
        Rejection{"max_tokens_too_large", R"({"model":"m","messages":[],"max_tokens":5000000000})", false,
                  "max_tokens: invalid value: integer `5000000000`, expected u32 at line 1 column 41"},
        Rejection{"max_tokens_fraction", R"({"model":"m","messages":[],"max_tokens":12.0})", false,
                  "max_tokens: invalid type: floating point `12.0`, expected u32 at line 1 column 41"},
        Rejection{"max_tokens_string", R"({"model":"m","messages":[],"max_tokens":"12"})", false,
                  "max_tokens: invalid type: string \"12\", expected u32 at line 1 column 41"},
        Rejection{"temperature_beyond_float", R"({"model":"m","messages":[],"temperature":1e39})", false,
                  "temperature: invalid value: floating point `1e39`, expected f32 at line 1 column 42"},
        Rejection{
            "temperature_just_beyond_float", R"({"model":"m","messages":[],"temperature":3.4028236e38})",
            false,
            "temperature: invalid value: floating point `3.4028236e38`, expected f32 at line 1 column 42"},
        Rejection{"max_tokens_huge_integer",
                  R"({"model":"m","messages":[],"max_tokens":99999999999999999999999})", false,
                  "max_tokens: invalid type: floating point `1e23`, expected u32 at line 1 column 41"},
        Rejection{"temperature_bool", R"({"model":"m","messages":[],"temperature":true})", false,
                  "temperature: invalid type: boolean `true`, expected f32 at line 1 column 42"},
        Rejection{"stream_string", R"({"model":"m","messages":[],"stream":"yes"})", false,
                  "stream: invalid type: string \"yes\", expected a boolean at line 1 column 37"},
        Rejection{"stop_single_string", R"({"model":"m","messages":[],"stop":"x"})", false,
                  "stop: invalid type: string \"x\", expected a sequence at line 1 column 35"},
        Rejection{"stop_number_element", R"({"model":"m","messages":[],"stop":["x",1]})", false,
                  "stop[1]: invalid type: integer `1`, expected a string at line 1 column 40"},
        Rejection{"stream_options_empty", R"({"model":"m","messages":[],"stream_options":{}})", false,
                  "stream_options: missing field `include_usage` at line 1 column 45"},
        Rejection{
            "tool_choice_number", R"({"model":"m","messages":[],"tool_choice":5})", false,
            "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 42"},
        Rejection{"tool_choice_without_name",
                  R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{}}})", false,
                  "tool_choice.function: missing field `name` at line 1 column 72"},
        Rejection{
            "tool_without_description",
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})",
            false, "tools[0].function: missing field `description` at line 1 column 67"},
        Rejection{
            "tool_without_parameters",
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d"}}]})",
            false, "tools[0].function: missing field `parameters` at line 1 column 67"},
        Rejection{"tools_not_list", R"({"model":"m","messages":[],"tools":{}})", false,
                  "tools: invalid type: map, expected a sequence at line 1 column 36"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    SyntaxProblems, ChatRejectTest,
    ::testing::Values(
        Rejection{"empty", "", true, "EOF while parsing a value at line 1 column 0"},
        Rejection{"blank", "  \n ", true, "EOF while parsing a value at line 2 column 1"},
        Rejection{"byte_order_mark", "\xEF\xBB\xBF{\"model\":\"m\",\"messages\":[]}", true,
                  "expected value at line 1 column 1"},
        Rejection{"form_feed_is_not_whitespace", "{\"model\":\"m\",\f\"messages\":[]}", true,
                  "key must be a string at line 1 column 14"},
        Rejection{"ends_early", R"({"model":"m","messages":[)", true,
                  "EOF while parsing a list at line 1 column 25"},
        Rejection{"ends_in_string", R"({"model":"m)", true, "EOF while parsing a string at line 1 column 11"},
        Rejection{"trailing_garbage", R"({"model":"m","messages":[]} x)", true,
                  "trailing characters at line 1 column 29"},
        Rejection{"second_document", R"({"model":"m","messages":[]}{})", true,
                  "trailing characters at line 1 column 28"},
        Rejection{"trailing_comma", R"({"model":"m","messages":[],})", true,
                  "trailing comma at line 1 column 28"},
        Rejection{"missing_colon", R"({"model" "m","messages":[]})", true,
                  "expected `:` at line 1 column 10"},
        Rejection{"single_quotes", R"({'model':'m'})", true, "key must be a string at line 1 column 2"},
        Rejection{"bad_literal", R"({"model":"m","messages":[],"x":tru})", true,
                  "expected ident at line 1 column 35"},
        Rejection{"leading_zero", R"({"model":"m","messages":[],"x":01})", true,
                  "invalid number at line 1 column 33"},
        Rejection{"huge_number", R"({"model":"m","messages":[],"x":1e400})", true,
                  "number out of range at line 1 column 37"},
        Rejection{"huge_number_in_known_field", R"({"model":"m","messages":[],"temperature":-1e999})", true,
                  "number out of range at line 1 column 48"},
        Rejection{"lone_low_surrogate", R"({"model":"m\udc00","messages":[]})", true,
                  "lone leading surrogate in hex escape at line 1 column 12"},
        Rejection{"lone_high_surrogate", R"({"model":"m\ud800","messages":[]})", true,
                  "unexpected end of hex escape at line 1 column 18"},
        Rejection{"high_surrogate_then_letter", R"({"model":"m\ud800\u0041","messages":[]})", true,
                  "lone leading surrogate in hex escape at line 1 column 18"},
        Rejection{"invalid_escape", kBadEscapeInContent, true,
                  "invalid escape" + at(kBadEscapeInContent, "q")},
        Rejection{"raw_newline_in_string", "{\"model\":\"a\nb\",\"messages\":[]}", true,
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        Rejection{"nul_in_string", std::string("{\"model\":\"a\0b\",\"messages\":[]}", 29), true,
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        Rejection{"nul_after_document", std::string("{\"model\":\"m\",\"messages\":[]}\0", 28), true,
                  "trailing characters at line 1 column 28"},
        Rejection{"invalid_utf8", "{\"model\":\"a\xff\",\"messages\":[]}", true,
                  "invalid unicode code point at line 1 column 12"},
        Rejection{"overlong_utf8", "{\"model\":\"\xc0\xaf\",\"messages\":[]}", true,
                  "invalid unicode code point at line 1 column 11"},
        Rejection{"utf8_outside_string", "{\"model\":\"m\",\"messages\":[]}\xc3\xa9", true,
                  "trailing characters at line 1 column 28"},
        Rejection{"line_and_column", "{\n  \"model\": \"m\",\n  \"messages\": [\n  ]\n  x}", true,
                  "expected `,` or `}` at line 5 column 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nesting is bounded: deeper input is refused as malformed, wherever it is,
// instead of exhausting the stack.
TEST(ChatRejectDepthTest, RefusesNestingBeyondTheLimit) {
  // Builds the 100000-deep chain of objects below without writing it out.
  const auto repeat = [](const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  // The prefix is 31 bytes, so the brackets start at column 32. The object counts as level 1, so
  // the kMaxJsonDepth-th bracket is the first one past the limit, and it sits at column 31 +
  // kMaxJsonDepth, as the expected message checks.
  const auto nested = [](std::size_t depth) {
    return R"({"model":"m","messages":[],"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The request object is one level, so the extra value may hold limit - 1.
  EXPECT_TRUE(read_chat_request(nested(kMaxJsonDepth - 1)).has_value());
  auto deep = read_chat_request(nested(kMaxJsonDepth));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().syntax);
  EXPECT_EQ(deep.error().message,
            "recursion limit exceeded at line 1 column " + std::to_string(31 + kMaxJsonDepth));

  // Far deeper, unbalanced, and inside a strict record (dropped key): the same.
  for (const std::string& body :
       {R"({"model":"m","messages":[],"x":)" + std::string(100000, '['),
        R"({"model":"m","messages":[],"tools":[{"junk":)" + repeat(R"({"a":)", 100000) + "}]}",
        R"({"model":"m","messages":[],"x":)" + std::string(5000, '[') + "1" + std::string(5000, ']') + "}"}) {
    // Each body must fail on depth and not on its other faults. The first never closes, so an EOF
    // message would mean the depth check came too late. The second nests inside a key dropped from
    // a tools entry. The third is balanced and valid apart from its depth.
    auto result = read_chat_request(body);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().syntax);
    // rfind with position 0 matches only at the start, so this is a prefix test, since the column
    // differs from body to body.
    EXPECT_EQ(result.error().message.rfind("recursion limit exceeded", 0), 0U) << result.error().message;
  }
}

// Malformed JSON inside values the reader drops is still malformed.
TEST(ChatRejectDroppedValueTest, ValidatesWhatItDrops) {
  // Each body hides one fault in a value the reader ignores: a trailing comma in junk, the \q
  // escape beside include_usage, a missing comma in the text of an image_url part, and a leading
  // zero inside tool_choice.function.
  for (
      const char* body : {
          R"({"model":"m","messages":[],"tools":[{"type":"t","junk":[1,2,},"function":{}}]})",
          R"({"model":"m","messages":[],"stream_options":{"x":"\q","include_usage":true}})",
          R"({"model":"m","messages":[{"role":"user","content":[{"text":[1 2],"type":"image_url","image_url":{"url":"u"}}]}]})",
          R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f","x":01}}})",
      }) {
    auto result = read_chat_request(body);
    ASSERT_FALSE(result.has_value()) << body;
    // The fault is in the text, so the answer must be a syntax error, even though the dropped key
    // alone would not matter.
    EXPECT_TRUE(result.error().syntax) << body << " -> " << result.error().message;
  }
}

}  // namespace
}  // namespace quorvel

/*
 * Checks FastClassifier::classify_fast against fixed tables. The tables cover which intent each
 * example text gets, the exact confidence and reason for every keyword group and for the fallback,
 * and that only the last user message's text is classified. A further test checks that hits in
 * 100,000-byte texts are found at any offset. Intents are compared through intent_name so that a
 * failure prints readable names.
 */
#include "intent/fast_classifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/chat_messages.h"

namespace quorvel {
namespace {

using test::image_part;
using test::text_message;
using test::text_part;
using test::user_message;
using test::user_parts_message;

// The two fallback reasons are expected verbatim; they tell a conversation with no usable user
// text apart from one with text that matched nothing.
constexpr const char* kNoPattern = "No patterns matched, using default";
constexpr const char* kNoUser = "No user message found";

struct TextCase {
  const char* text;
  Intent intent;
};

TEST(FastClassifier, ExampleTexts) {
  // Matching works on the lower-cased text. Where keywords of several groups appear, the expected
  // intent is the one from the earliest group in the classifier's order.
  const TextCase cases[] = {
      {"Who are you?", Intent::Meta},
      {"WHO ARE YOU", Intent::Meta},
      {"Run the tests", Intent::Shell},
      // Group order, not position or specificity, decides.
      {"The build is failing", Intent::Shell},
      {"Please fix this error", Intent::SimpleCode},
      {"There is an error in main", Intent::SimpleCode},
      {"I get an exception", Intent::Debug},
      {"Explain this diagram", Intent::Vision},
      {"Explain why ls fails", Intent::Shell},
      {"Find where the config is loaded", Intent::Shell},
      {"How does this work", Intent::Exploration},
      {"Please REFACTOR", Intent::Architecture},
      // Substrings inside words count; trailing blanks are part of keywords.
      {"Show me the latest version", Intent::Shell},
      {"Which tools should I use?", Intent::Shell},
      {"Show all the tools", Intent::Unknown},
      {"We need a plan", Intent::Unknown},
      {"Hello", Intent::Unknown},
      // Full Unicode lower-casing: KELVIN SIGN becomes "k".
      {"CHEC\u212A THIS", Intent::Review},
      {"STAC\u212A TRACE", Intent::Debug},
      // U+0130 becomes "i" + U+0307: the combining dot breaks "how do i ".
      {"HOW DO \u0130 SORT", Intent::Unknown},
      {"\u0130 CHEC\u212A \u0130T", Intent::Review},
      // Other capitals lower-case to non-ASCII letters and never hit.
      {"\uFF34\uFF25\uFF33\uFF34", Intent::Unknown},
      {"\u212BUDIT", Intent::Unknown},
  };
  for (const TextCase& c : cases) {
    // Each text is wrapped as the only message of the conversation.
    const IntentClassification result = FastClassifier::classify_fast({user_message(c.text)});
    EXPECT_EQ(intent_name(result.intent), intent_name(c.intent)) << c.text;
  }
}

// One row for each group plus the no-hit fallback, pinning intent, confidence and reason together.
TEST(FastClassifier, ResultFieldsPerGroup) {
  struct Row {
    const char* text;
    Intent intent;
    float confidence;
    const char* reason;
  };
  const Row rows[] = {
      {"ls -la", Intent::Shell, 0.8F, "Matched shell-related keywords"},
      {"your name?", Intent::Meta, 0.9F, "Matched meta-question keywords"},
      {"a regex please", Intent::SimpleCode, 0.7F, "Matched simple code keywords"},
      {"segfault crash", Intent::Debug, 0.75F, "Matched debug/error keywords"},
      {"a photo", Intent::Vision, 0.8F, "Matched vision-related keywords"},
      {"please audit", Intent::Review, 0.7F, "Matched review/analysis keywords"},
      {"a new feature", Intent::Architecture, 0.7F, "Matched architecture/design keywords"},
      {"where is main", Intent::Exploration, 0.7F, "Matched exploration/understanding keywords"},
      {"Hello", Intent::Unknown, 0.3F, kNoPattern},
  };
  for (const Row& row : rows) {
    const IntentClassification result = FastClassifier::classify_fast({user_message(row.text)});
    EXPECT_EQ(intent_name(result.intent), intent_name(row.intent)) << row.text;
    // Exact single-precision values, not approximations.
    EXPECT_EQ(result.confidence, row.confidence) << row.text;
    EXPECT_EQ(result.reason, row.reason) << row.text;
    // The fast path leaves detail unset for every row.
    EXPECT_FALSE(result.detail.has_value());
  }
}

TEST(FastClassifier, OnlyTheLastUserMessageCounts) {
  struct Row {
    const char* name;
    std::vector<ChatMessage> messages;
    Intent intent;
    const char* reason;
  };
  // The rows show that a last user message with empty text counts as no user message, even when an
  // earlier user message has keywords, and so does one with an empty list of parts. A message of
  // images only counts as present and yields the no-pattern reason.
  const std::vector<Row> rows = {
      {"empty conversation", {}, Intent::Unknown, kNoUser},
      {"system and assistant only",
       {text_message(MessageRole::System, "run the tests"),
        text_message(MessageRole::Assistant, "who are you")},
       Intent::Unknown,
       kNoUser},
      {"last user text empty, earlier one has keywords",
       {user_message("run the tests"), text_message(MessageRole::Assistant, "ok"), user_message("")},
       Intent::Unknown,
       kNoUser},
      {"earlier user message ignored",
       {user_message("run the tests"), user_message("Hello")},
       Intent::Unknown,
       kNoPattern},
      {"later assistant and tool messages ignored",
       {user_message("who are you"), text_message(MessageRole::Assistant, "run build"),
        text_message(MessageRole::Tool, "ls -la")},
       Intent::Meta,
       "Matched meta-question keywords"},
      {"empty list of parts", {user_parts_message({})}, Intent::Unknown, kNoUser},
      {"images only", {user_parts_message({image_part(), image_part()})}, Intent::Unknown, kNoPattern},
      {"parts joined by a line break, not a blank",
       {user_parts_message({text_part("look at"), text_part("this")})},
       Intent::Unknown,
       kNoPattern},
      {"parts lower-cased, images skipped",
       {user_parts_message({text_part("PLEASE"), image_part(), text_part("REFACTOR")})},
       Intent::Architecture,
       "Matched architecture/design keywords"},
      {"keyword ending at a part boundary",
       {user_parts_message({text_part("please refactor"), text_part("thanks")})},
       Intent::Architecture,
       "Matched architecture/design keywords"},
  };
  for (const Row& row : rows) {
    const IntentClassification result = FastClassifier::classify_fast(row.messages);
    EXPECT_EQ(intent_name(result.intent), intent_name(row.intent)) << row.name;
    EXPECT_EQ(result.reason, row.reason) << row.name;
  }
}

// Long texts are scanned in interleaved slices; a hit must be found wherever it
// sits, and the earliest group must win even when a later group hits first.
TEST(FastClassifier, LongTextsFindHitsAnywhere) {
  // The 'z' filler contains no keyword, as the final assertion confirms.
  const std::string filler(100'000, 'z');
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{24'999}, std::size_t{25'000}, std::size_t{50'003}, std::size_t{99'990}}) {
    std::string text = filler;
    // Upper-case "TEST" only hits after lower-casing.
    text.replace(at, 4, "TEST");
    EXPECT_EQ(FastClassifier::classify_fast({user_message(text)}).intent, Intent::Shell) << at;

    std::string mixed = filler;
    // At offset 0 the text starts "explainaudit". At 99,990, replace overwrites only the last 3
    // bytes and grows the string by 2, so "audit" ends the text.
    mixed.replace(0, 7, "explain");
    mixed.replace(at + 7, 5, "audit");
    EXPECT_EQ(FastClassifier::classify_fast({user_message(mixed)}).intent, Intent::Review) << at;
  }
  EXPECT_EQ(FastClassifier::classify_fast({user_message(filler)}).reason, kNoPattern);
}

}  // namespace
}  // namespace quorvel

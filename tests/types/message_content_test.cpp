/*
 * Checks how MessageContent exposes text from plain-string and multi-part messages, and how role
 * and intent enums map to names. Helpers build part lists of text and image parts; tabled cases
 * compare text_content and text_length, contains is probed for byte-exact and cross-part matches,
 * and each listed enum value is compared with its name.
 */
#include <gtest/gtest.h>

#include "types/chat_request.h"
#include "types/intent.h"

namespace quorvel {
namespace {

// parts({}) gives content with zero parts, whose view is empty.
MessageContent parts(std::initializer_list<ContentPart> list) {
  return MessageContent(MessageContent::Parts(list));
}
ContentPart text(std::string t) {
  return ContentPart{ContentPart::Text{std::move(t)}};
}
ContentPart image() {
  return ContentPart{ContentPart::Image{ImageUrl{"http://x/i.png", std::nullopt}}};
}

// Only text parts enter the view, with one line break between each pair, so two empty text parts
// give a single "\n" and image-only lists give "".
TEST(MessageContentTest, TextViewJoinsTextPartsWithLineBreaks) {
  struct Case {
    MessageContent content;
    std::string view;
  };
  const Case cases[] = {
      {MessageContent(std::string("Hello")), "Hello"},
      {MessageContent(std::string()), ""},
      {parts({text("a"), image(), text("b")}), "a\nb"},
      {parts({image(), text("a"), image()}), "a"},
      {parts({image(), image()}), ""},
      {parts({}), ""},
      {parts({text(""), text("")}), "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.content.text_content(), c.view);
    // text_length must equal the byte size of the joined view, e.g. 3 for "a\nb".
    EXPECT_EQ(c.content.text_length(), c.view.size());
  }
}

TEST(MessageContentTest, ContainsIsByteExact) {
  const MessageContent hello(std::string("Hello"));
  EXPECT_TRUE(hello.contains("ell"));
  EXPECT_FALSE(hello.contains("hello"));
  EXPECT_TRUE(hello.contains(""));
  EXPECT_TRUE(parts({image()}).contains(""));
  // Matches may span the line break between two text parts, never an image.
  const MessageContent split = parts({text("git st"), image(), text("atus")});
  EXPECT_TRUE(split.contains("st\nat"));
  // This fails because the view is "git st\natus".
  EXPECT_FALSE(split.contains("status"));
}

TEST(NamesTest, RolesAndIntents) {
  EXPECT_EQ(to_string(MessageRole::System), "system");
  EXPECT_EQ(to_string(MessageRole::User), "user");
  EXPECT_EQ(to_string(MessageRole::Assistant), "assistant");
  EXPECT_EQ(to_string(MessageRole::Tool), "tool");
  const std::pair<Intent, const char*> intents[] = {
      {Intent::Shell, "SHELL"},
      {Intent::SimpleCode, "SIMPLE_CODE"},
      {Intent::Debug, "DEBUG"},
      {Intent::Architecture, "ARCHITECTURE"},
      {Intent::Exploration, "EXPLORATION"},
      {Intent::Review, "REVIEW"},
      {Intent::Meta, "META"},
      {Intent::Vision, "VISION"},
      {Intent::Unknown, "UNKNOWN"},
  };
  for (const auto& [intent, name] : intents) EXPECT_EQ(intent_name(intent), name);
}

}  // namespace
}  // namespace quorvel

/*
 * Checks quote_text, which wraps text in double quotes and escapes quotes, backslashes and control
 * bytes, and escape_control, which escapes only control characters and leaves quotes as they are.
 */
#include "error/quote.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(QuoteTest, QuotedEscapesQuotesBackslashesAndControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"quorvel.yaml", R"("quorvel.yaml")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"line\nforged INFO", R"("line\nforged INFO")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote_text(in), want);
}

TEST(QuoteTest, EscapeControlLeavesPrintableTextAlone) {
  EXPECT_EQ(escape_control("gpt-4o \"mini\""), "gpt-4o \"mini\"");
  EXPECT_EQ(escape_control("m\r\nERROR fake"), "m\\r\\nERROR fake");
}

}  // namespace
}  // namespace quorvel

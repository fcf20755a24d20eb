#include "log/filter.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::log {
namespace {

struct Case {
  std::string filter;
  std::string target;
  Level level;
  bool written;
};

TEST(FilterTest, DirectiveGrammarAndSpecificity) {
  const Case cases[] = {
      // A level alone applies to every target, at that level and above.
      {"info", "quorvel", Level::Info, true},
      {"info", "quorvel::server", Level::Debug, false},
      {"info", "anything", Level::Error, true},
      {"debug", "quorvel::config", Level::Debug, true},
      {"debug", "quorvel::config", Level::Trace, false},
      {"error", "quorvel", Level::Warn, false},
      {"trace", "quorvel", Level::Trace, true},
      // Level names in any letter case.
      {"DEBUG", "quorvel", Level::Debug, true},
      {"Warn", "quorvel", Level::Warn, true},
      {"Warn", "quorvel", Level::Info, false},
      // "off" writes nothing.
      {"off", "quorvel", Level::Error, false},
      {"quorvel=off", "quorvel::server", Level::Error, false},
      {"info,quorvel::server=off", "quorvel::server", Level::Error, false},
      {"info,quorvel::server=off", "quorvel", Level::Info, true},
      // A target alone enables every level of that target only.
      {"quorvel", "quorvel", Level::Trace, true},
      {"quorvel", "other", Level::Error, false},
      {"verbose", "verbose", Level::Debug, true},
      {"verbose", "quorvel", Level::Info, false},
      // target=level.
      {"quorvel=debug", "quorvel", Level::Debug, true},
      {"quorvel=debug", "quorvel", Level::Trace, false},
      {"quorvel=debug", "other", Level::Error, false},
      // A target covers its "::" children, not names that merely share a prefix.
      {"quorvel=debug", "quorvel::server", Level::Debug, true},
      {"quorvel=debug", "quorvelx", Level::Error, false},
      {"quorvel::server=trace", "quorvel", Level::Error, false},
      // The most specific matching directive decides, in either order.
      {"warn,quorvel::server=debug", "quorvel::server", Level::Debug, true},
      {"warn,quorvel::server=debug", "quorvel::config", Level::Info, false},
      {"quorvel::server=debug,warn", "quorvel::server", Level::Debug, true},
      {"quorvel=error,quorvel::server=info", "quorvel::server", Level::Info, true},
      {"quorvel::server=info,quorvel=error", "quorvel::server", Level::Info, true},
      {"quorvel::server=info,quorvel=error", "quorvel", Level::Info, false},
      {"trace,quorvel=warn", "quorvel::config", Level::Info, false},
      // Equally specific: the later directive wins.
      {"quorvel=debug,quorvel=error", "quorvel", Level::Warn, false},
      // Blanks around directives and empty directives are ignored.
      {" quorvel=debug , warn ", "quorvel", Level::Debug, true},
      {"info,,", "quorvel", Level::Info, true},
      // No directive at all enables nothing.
      {"", "quorvel", Level::Error, false},
  };
  for (const Case& c : cases) {
    const auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter.has_value()) << c.filter;
    EXPECT_EQ(filter->enabled(c.target, c.level), c.written)
        << "filter '" << c.filter << "', target " << c.target << ", level " << level_name(c.level);
  }
}

TEST(FilterTest, UnparsableTextFallsBackToInfo) {
  for (const char* text : {"quorvel=loud", "=debug", "quorvel=", "quorvel=debug=x", "a b",
                           "info,quorvel=verbose", "quorvel[span]=debug"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
    const Filter filter = Filter::parse_or_info(text);
    EXPECT_TRUE(filter.enabled("quorvel", Level::Info)) << text;
    EXPECT_TRUE(filter.enabled("other", Level::Warn)) << text;
    EXPECT_FALSE(filter.enabled("quorvel", Level::Debug)) << text;
  }
}

TEST(FilterTest, ParsableTextIsKeptAsGiven) {
  const Filter filter = Filter::parse_or_info("verbose");
  EXPECT_TRUE(filter.enabled("verbose", Level::Trace));
  EXPECT_FALSE(filter.enabled("quorvel", Level::Error));
}

}  // namespace
}  // namespace quorvel::log

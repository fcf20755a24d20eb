// Head assembly from the header lines libcurl reports.

#include <gtest/gtest.h>

#include "client/head_parser.h"
#include "client/status_text.h"

namespace quorvel::client {
namespace {

ResponseHead parse(const std::vector<std::string>& lines, bool& complete) {
  HeadParser parser;
  for (const auto& line : lines) parser.feed(line);
  complete = parser.complete();
  return parser.take();
}

TEST(HeadParserTest, Http2StatusLineGetsTheStandardReason) {
  bool complete = false;
  auto head = parse({"HTTP/2 429 \r\n", "x-ratelimit-limit: 10\r\n", "\r\n"}, complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(head.status, 429u);
  EXPECT_EQ(head.reason, "Too Many Requests");
  ASSERT_EQ(head.headers.size(), 1u);
  EXPECT_EQ(head.headers.fields()[0].value, "10");
}

TEST(HeadParserTest, ReasonWithControlCharactersIsReplaced) {
  bool complete = false;
  auto head = parse({"HTTP/1.1 404 Gone\x1b[31m\r\n", "\r\n"}, complete);
  EXPECT_EQ(head.reason, "Not Found");
}

TEST(HeadParserTest, FieldsAreTrimmedFoldedAndLowerCased) {
  bool complete = false;
  auto head = parse({"HTTP/1.1 200 OK\r\n", "X-Long:  first part \r\n", " \tsecond part\r\n",
                     "Empty:\r\n", "no colon here\r\n", "\r\n"},
                    complete);
  ASSERT_EQ(head.headers.size(), 2u);
  EXPECT_EQ(head.headers.fields()[0].name, "x-long");
  EXPECT_EQ(head.headers.fields()[0].value, "first part second part");
  EXPECT_EQ(head.headers.fields()[1].name, "empty");
  EXPECT_EQ(head.headers.fields()[1].value, "");
}

TEST(HeadParserTest, InterimHeadsAndTrailersAreDropped) {
  HeadParser parser;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "A: 1\r\n"}) {
    parser.feed(line);
    EXPECT_FALSE(parser.complete());
  }
  parser.feed("\r\n");
  EXPECT_TRUE(parser.complete());
  parser.feed("Trailer: x\r\n");
  auto head = parser.take();
  EXPECT_EQ(head.status, 200u);
  ASSERT_EQ(head.headers.size(), 1u);
  EXPECT_EQ(head.headers.fields()[0].name, "a");
}

TEST(StatusTextTest, KnownAndUnknownCodes) {
  EXPECT_EQ(standard_reason(200), "OK");
  EXPECT_EQ(standard_reason(502), "Bad Gateway");
  EXPECT_EQ(standard_reason(299), "");
}

}  // namespace
}  // namespace quorvel::client

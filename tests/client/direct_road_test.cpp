// The pieces of the client's own HTTP/1.1 road: which URLs it takes and how
// it undoes a content coding the peer applied unasked.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/body_decoder.h"
#include "client/direct_target.h"

namespace quorvel::test {
namespace {

struct TargetCase {
  const char* url;
  bool direct;
  const char* host = "";
  unsigned port = 0;
  const char* authority = "";
  const char* target = "";
};

TEST(DirectTargetTest, TakesOnlyUrlsThatGoOutAsWritten) {
  const TargetCase cases[] = {
      {"http://127.0.0.1:8080/v1/chat/completions", true, "127.0.0.1", 8080, "127.0.0.1:8080",
       "/v1/chat/completions"},
      {"http://localhost/api/show", true, "localhost", 80, "localhost", "/api/show"},
      {"http://[::1]:11434/api/tags?x=1&y=%20", true, "::1", 11434, "[::1]:11434", "/api/tags?x=1&y=%20"},
      {"http://upstream.internal", true, "upstream.internal", 80, "upstream.internal", "/"},
      {"https://api.example.com/v1", false},        // TLS: libcurl
      {"HTTP://127.0.0.1/v1", false},               // scheme case: libcurl decides
      {"http://user:secret@127.0.0.1/v1", false},   // credentials become a header there
      {"http://127.0.0.1/v1#part", false},
      {"http://127.0.0.1?x=1", false},
      {"http://127.0.0.1:/v1", false},
      {"http://127.0.0.1:0/v1", false},
      {"http://127.0.0.1:65536/v1", false},
      {"http://127.0.0.1:80a/v1", false},
      {"http://[fe80::1%25eth0]:80/v1", false},
      {"http://[::1/v1", false},
      {"http://bad_host/v1", false},
      {"http:///v1", false},
      {"http://127.0.0.1/a/../v1", false},          // dot segments are removed by libcurl
      {"http://127.0.0.1/a/./v1", false},
      {"http://127.0.0.1/v1/..", false},
      {"http://127.0.0.1/v1 x", false},
      {"http://127.0.0.1/v1\r\nX-Injected: 1", false},
      {"http://127.0.0.1/v1\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = client::parse_direct_target(c.url);
    ASSERT_EQ(parsed.has_value(), c.direct);
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->authority, c.authority);
    EXPECT_EQ(parsed->target, c.target);
  }
}

TEST(DirectTargetTest, PoolKeySeparatesHostsAndPorts) {
  const auto a = client::parse_direct_target("http://127.0.0.1:8080/a");
  const auto b = client::parse_direct_target("http://127.0.0.1:8080/b?q");
  const auto c = client::parse_direct_target("http://127.0.0.1:8081/a");
  const auto d = client::parse_direct_target("http://localhost:8080/a");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->pool_key, b->pool_key);
  EXPECT_NE(a->pool_key, c->pool_key);
  EXPECT_NE(a->pool_key, d->pool_key);
}

// "hello" compressed with gzip, and the same with a zlib wrapper (deflate).
const std::string kGzipHello("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00",
                             25);
const std::string kDeflateHello("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13);

TEST(BodyDecoderTest, DecodesInPiecesOfAnySize) {
  for (const auto& [coding, coded] : {std::pair{"gzip", kGzipHello}, std::pair{"x-gzip", kGzipHello},
                                      std::pair{"Deflate", kDeflateHello}, std::pair{"deflate", kGzipHello}}) {
    for (std::size_t piece : {1u, 3u, 64u}) {
      SCOPED_TRACE(std::string(coding) + " in pieces of " + std::to_string(piece));
      auto decoder = client::BodyDecoder::for_coding(coding);
      ASSERT_TRUE(decoder);
      std::string out;
      for (std::size_t at = 0; at < coded.size(); at += piece) {
        auto decoded = decoder->decode(std::string_view(coded).substr(at, piece));
        ASSERT_TRUE(decoded);
        out += *decoded;
      }
      EXPECT_EQ(out, "hello");
      EXPECT_TRUE(decoder->complete());
    }
  }
}

TEST(BodyDecoderTest, RejectsWhatIsNotTheCoding) {
  EXPECT_FALSE(client::BodyDecoder::for_coding("br"));
  EXPECT_FALSE(client::BodyDecoder::for_coding("gzip, br"));

  auto garbage = client::BodyDecoder::for_coding("gzip");
  EXPECT_FALSE(garbage->decode("this is not gzip at all"));
  EXPECT_FALSE(garbage->decode(kGzipHello));  // a failed stream stays failed

  auto trailing = client::BodyDecoder::for_coding("gzip");
  EXPECT_FALSE(trailing->decode(kGzipHello + "extra"));

  auto truncated = client::BodyDecoder::for_coding("gzip");
  auto part = truncated->decode(std::string_view(kGzipHello).substr(0, 12));
  ASSERT_TRUE(part);
  EXPECT_FALSE(truncated->complete());
}

}  // namespace
}  // namespace quorvel::test

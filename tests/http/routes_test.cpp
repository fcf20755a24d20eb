// The route table, CORS answers and body rejections as real clients see
// them, over HTTP/1.1 and h2c on the same port.

#include <gtest/gtest.h>

#include "curl_client.h"
#include "http/message.h"
#include "test_server.h"

namespace quorvel::test {
namespace {

// The Vary list every answer must carry, preflight or not.
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

// Runs each test once per protocol against a fresh TestServer, since gtest builds a new fixture
// for every test; call hands the protocol to curl.
class RoutesTest : public ::testing::TestWithParam<Protocol> {
 protected:
  CurlResult call(std::vector<std::string> args) { return curl(GetParam(), std::move(args)); }
  std::string header_or_none(const CurlResult& result, std::string_view name) {
    const std::string* value = result.header(name);
    return value ? *value : "<none>";
  }

  TestServer server_;
};

TEST_P(RoutesTest, BothProtocolsOnOnePort) {
  const CurlResult result = call({server_.url("/health")});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // curl reports the version it used, showing the server answered in whichever protocol the client
  // chose.
  EXPECT_EQ(result.version, GetParam() == Protocol::Http1 ? "1.1" : "2");
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(result.body, kHealthBody);
  EXPECT_EQ(header_or_none(result, "content-type"), "application/json");
  // Content-Length equals the body's size in both protocols.
  EXPECT_EQ(header_or_none(result, "content-length"), std::to_string(kHealthBody.size()));
  EXPECT_EQ(header_or_none(result, "access-control-allow-origin"), "*");
  EXPECT_EQ(header_or_none(result, "vary"), kVary);
}

struct RouteCase {
  const char* name;
  std::vector<std::string> args;  // before the URL
  const char* path;
  unsigned status;
  bool preflight;
};

TEST_P(RoutesTest, RouteTableAnswers) {
  // "wrong method on POST route" relies on curl's default GET against /echo. Preflights answer 200
  // with or without Origin and request-method headers, on unknown paths and on method-restricted
  // routes alike.
  const RouteCase cases[] = {
      {"unknown path", {}, "/nowhere", 404, false},
      {"trailing slash", {}, "/health/", 404, false},
      {"query ignored", {}, "/get-only?x=1", 200, false},
      {"wrong method", {"-X", "POST"}, "/get-only", 405, false},
      {"wrong method on POST route", {}, "/echo", 405, false},
      {"preflight on unknown path", {"-X", "OPTIONS"}, "/nowhere", 200, true},
      {"preflight on a route",
       {"-X", "OPTIONS", "-H", "Origin: https://app.test", "-H", "Access-Control-Request-Method: POST"},
       "/health",
       200,
       true},
      {"preflight on a method-restricted route", {"-X", "OPTIONS"}, "/echo", 200, true},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back(server_.url(c.path));
    const CurlResult result = call(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(header_or_none(result, "access-control-allow-origin"), "*");
    EXPECT_EQ(header_or_none(result, "vary"), kVary);
    if (c.preflight) {
      EXPECT_EQ(header_or_none(result, "access-control-allow-methods"), "GET,POST,OPTIONS");
      EXPECT_EQ(header_or_none(result, "access-control-allow-headers"), "*");
      EXPECT_TRUE(result.body.empty());
    } else {
      EXPECT_EQ(result.header("access-control-allow-methods"), nullptr);
    }
    // Error answers from routing carry no body.
    if (c.status >= 400) {
      EXPECT_TRUE(result.body.empty()) << result.body;
    }
  }
  // Counted once after all cases: the preflight on /health must not have run its handler.
  EXPECT_EQ(server_.log().health_calls, 0) << "a preflight reached the handler";
}

TEST_P(RoutesTest, HandlerExceptionIs500) {
  const CurlResult result = call({server_.url("/throw")});
  EXPECT_EQ(result.status, 500u);
  EXPECT_EQ(header_or_none(result, "access-control-allow-origin"), "*");
}

struct BodyCase {
  const char* name;
  std::vector<std::string> headers;  // curl -H arguments
  const TempFile* data;              // nullptr: no body
  bool http1_only;
  unsigned status;
  std::string body;
};

TEST_P(RoutesTest, JsonBodyRejectionsInOrder) {
  // 3 MiB of spaces then "{}" is valid JSON, so only its size can reject it.
  const TempFile big(std::string(3 * 1024 * 1024, ' ') + "{}");
  const TempFile object("{\"a\":1}");
  const TempFile not_json("nope");
  const TempFile empty_object("{}");
  const char* kJson = "Content-Type: application/json";
  const std::string kUnsupported = "Expected request with `Content-Type: application/json`";
  const std::string kTooLarge = "Failed to buffer the request body: length limit exceeded";
  // An empty "Content-Type:" or "Expect:" makes curl drop the header it would add itself: the
  // content type --data-binary sets, and its 100-continue for large bodies. "wrong type and too
  // large" shows the type is checked before the size.
  const BodyCase cases[] = {
      {"no content type", {"Content-Type:"}, &object, false, 415, kUnsupported},
      {"text/plain", {"Content-Type: text/plain"}, &object, false, 415, kUnsupported},
      {"GET without body", {}, nullptr, false, 415, kUnsupported},
      {"wrong type and too large", {"Content-Type: text/plain"}, &big, false, 415, kUnsupported},
      {"too large, announced with expect", {kJson, "Expect: 100-continue"}, &big, true, 413, kTooLarge},
      {"too large, sent without expect", {kJson, "Expect:"}, &big, false, 413, kTooLarge},
      {"too large, chunked", {kJson, "Transfer-Encoding: chunked"}, &big, true, 413, kTooLarge},
      {"not JSON",
       {"Content-Type: application/json; charset=utf-8"},
       &not_json,
       false,
       400,
       "Failed to parse the request body as JSON: expected value at line 1 column 1"},
      {"wrong shape",
       {kJson},
       &empty_object,
       false,
       422,
       "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 column 2"},
      {"accepted +json", {"Content-Type: application/vnd.test+json"}, &object, false, 200, "{\"a\":1}"},
  };
  for (const BodyCase& c : cases) {
    // Chunked transfer coding exists only in HTTP/1.1, and the Expect case is likewise run only
    // there.
    if (c.http1_only && GetParam() != Protocol::Http1) continue;
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const std::string& header : c.headers) {
      args.push_back("-H");
      args.push_back(header);
    }
    if (c.data != nullptr) {
      args.push_back("--data-binary");
      args.push_back(c.data->data_arg());
    }
    args.push_back(server_.url("/json"));
    const CurlResult result = call(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.body);
    // Rejections are plain text; the 200 case answers with the object it was sent.
    if (c.status != 200) {
      EXPECT_EQ(header_or_none(result, "content-type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(header_or_none(result, "access-control-allow-origin"), "*");
  }
}

TEST_P(RoutesTest, BodyLimitBoundary) {
  // Exactly kMaxBodyBytes is accepted and reported back in x-body-length; one byte more gives 413.
  const TempFile at_limit(std::string(http::kMaxBodyBytes, 'a'));
  const TempFile over_limit(std::string(http::kMaxBodyBytes + 1, 'a'));
  CurlResult result = call({"--data-binary", at_limit.data_arg(), server_.url("/echo")});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(header_or_none(result, "x-body-length"), std::to_string(http::kMaxBodyBytes));
  result = call({"--data-binary", over_limit.data_arg(), server_.url("/echo")});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.status, 413u);
}

// Names each instantiation after its protocol so a failure shows which one ran.
INSTANTIATE_TEST_SUITE_P(Protocols, RoutesTest, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace quorvel::test

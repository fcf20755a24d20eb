// Router, CORS policy, body rejections and message helpers, without sockets.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>

#include "http/body.h"
#include "http/router.h"
#include "log/log.h"

namespace quorvel::http {
namespace {

namespace asio = boost::asio;

// The path is everything before the first '?', or the whole target when there is none; it is taken
// before target is moved from.
Request make_request(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
  Request request;
  request.method = std::move(method);
  request.path = target.substr(0, target.find('?'));
  request.target = std::move(target);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

// Runs the handler coroutine to completion on a fresh io_context; get rethrows anything the
// coroutine let escape, so an escaping exception fails the test.
Response dispatch(const Router& router, Request request) {
  asio::io_context io;
  auto result = asio::co_spawn(io, router.dispatch(std::move(request)), asio::use_future);
  io.run();
  return result.get();
}

std::string header_or_none(const Response& response, std::string_view name) {
  const std::string* value = response.headers.first(name);
  return value ? *value : "<none>";
}

// Compares names by exact spelling, unlike Headers::first, which ignores case.
std::size_t count_headers(const Response& response, std::string_view name) {
  std::size_t count = 0;
  for (const Header& header : response.headers) count += header.name == name;
  return count;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // /split is registered twice, so one path carries two methods, each with its own handler.
    router_.add("/any", MethodFilter::Any, handler("any"));
    router_.add("/get", MethodFilter::Get, handler("get"));
    router_.add("/post", MethodFilter::Post, handler("post"));
    router_.add("/split", MethodFilter::Get, handler("split-get"));
    router_.add("/split", MethodFilter::Post, handler("split-post"));
    // The co_return makes the lambda a coroutine, so the throw happens while the router awaits it
    // rather than when it is called.
    router_.add("/throws", MethodFilter::Any, [](Request) -> asio::awaitable<Response> {
      throw std::runtime_error("bug");
      co_return Response::empty(200);
    });
    // Sets its own allow-origin in mixed case, so the test can check the router still ends with a
    // single wildcard.
    router_.add("/sets-origin", MethodFilter::Any, [](Request) -> asio::awaitable<Response> {
      Response response = Response::plain_text(200, "x");
      response.headers.add("Access-Control-Allow-Origin", "https://example.test");
      co_return response;
    });
  }

  // Each handler counts its call and answers with its name and the request method, so a case can
  // tell which route ran and which method it saw.
  Handler handler(std::string name) {
    return [this, name](Request request) -> asio::awaitable<Response> {
      ++calls_;
      co_return Response::plain_text(200, name + " " + request.method);
    };
  }

  Router router_;
  // Stays 0 while no handler has run; the preflight test relies on it.
  int calls_ = 0;
};

struct RouteCase {
  const char* method;
  const char* target;
  unsigned status;
  const char* body;
};

TEST_F(RouterTest, MatchesExactPathsAndMethods) {
  // Paths match exactly and by case, the query after '?' is ignored even when it looks like a
  // path, a known path without the method gives 405 and an unknown path 404, both with empty
  // bodies.
  const RouteCase cases[] = {
      {"GET", "/any", 200, "any GET"},
      {"DELETE", "/any", 200, "any DELETE"},
      {"GET", "/get", 200, "get GET"},
      {"POST", "/post", 200, "post POST"},
      {"GET", "/any?x=1&y=/get", 200, "any GET"},
      {"GET", "/split", 200, "split-get GET"},
      {"POST", "/split", 200, "split-post POST"},
      {"POST", "/get", 405, ""},
      {"GET", "/post", 405, ""},
      {"HEAD", "/get", 405, ""},
      {"get", "/get", 405, ""},  // methods are case-sensitive
      {"PUT", "/split", 405, ""},
      {"GET", "/any/", 404, ""},
      {"GET", "/an", 404, ""},
      {"GET", "/ANY", 404, ""},
      {"GET", "/", 404, ""},
      {"POST", "/nowhere", 404, ""},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response response = dispatch(router_, make_request(c.method, c.target));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // Every answer, errors included, carries the wildcard origin and the Vary list, while
    // allow-methods belongs only to preflights.
    EXPECT_EQ(header_or_none(response, "access-control-allow-origin"), "*");
    EXPECT_EQ(header_or_none(response, "vary"),
              "origin, access-control-request-method, access-control-request-headers");
    EXPECT_EQ(response.headers.first("access-control-allow-methods"), nullptr);
  }
}

TEST_F(RouterTest, MethodNotAllowedNamesTheAllowedMethods) {
  // Allow lists the methods of every route on the path, joined with ", ".
  EXPECT_EQ(header_or_none(dispatch(router_, make_request("POST", "/get")), "allow"), "GET");
  EXPECT_EQ(header_or_none(dispatch(router_, make_request("PUT", "/split")), "allow"), "GET, POST");
}

TEST_F(RouterTest, OptionsIsAPreflightOnEveryPathAndNeverReachesAHandler) {
  // /nowhere and /throws show that a preflight is answered even where no route exists or the
  // handler would fail.
  for (const char* target : {"/any", "/get", "/post", "/nowhere", "/throws"}) {
    SCOPED_TRACE(target);
    Headers headers{{"origin", "https://app.test"}, {"access-control-request-method", "POST"}};
    const Response response = dispatch(router_, make_request("OPTIONS", target, headers));
    EXPECT_EQ(response.status, 200u);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(header_or_none(response, "access-control-allow-origin"), "*");
    EXPECT_EQ(header_or_none(response, "access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(header_or_none(response, "access-control-allow-headers"), "*");
    EXPECT_EQ(header_or_none(response, "vary"),
              "origin, access-control-request-method, access-control-request-headers");
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(RouterTest, HandlerExceptionBecomesAnEmpty500WithCors) {
  // capture.contains checks the logged line, which joins the path and the exception's message.
  log::ScopedCapture capture;
  const Response response = dispatch(router_, make_request("GET", "/throws"));
  EXPECT_TRUE(capture.contains("Handler for /throws failed: bug"));
  EXPECT_EQ(response.status, 500u);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(header_or_none(response, "access-control-allow-origin"), "*");
}

TEST_F(RouterTest, AllowOriginIsAlwaysTheWildcardOnce) {
  const Response response = dispatch(router_, make_request("GET", "/sets-origin"));
  EXPECT_EQ(header_or_none(response, "access-control-allow-origin"), "*");
  EXPECT_EQ(count_headers(response, "access-control-allow-origin"), 1u);
  // first ignores case, so both spellings must reach the same single header.
  EXPECT_EQ(response.headers.first("Access-Control-Allow-Origin"), response.headers.first("access-control-allow-origin"));
}

TEST(HeadersTest, FirstIgnoresCaseAndTakesTheFirstOfRepeatedNames) {
  // "X-Two" and "x-two" count as one name, and "x-on" shows that a prefix of a name does not
  // match.
  Headers headers{{"x-one", "1"}, {"X-Two", "first"}, {"x-two", "second"}};
  ASSERT_NE(headers.first("X-ONE"), nullptr);
  EXPECT_EQ(*headers.first("X-ONE"), "1");
  EXPECT_EQ(*headers.first("x-two"), "first");
  EXPECT_EQ(headers.first("x-three"), nullptr);
  EXPECT_EQ(headers.first("x-on"), nullptr);
}

TEST(ResponseTest, ConstructorsSetTheContentType) {
  const Response json = Response::json(201, "{}");
  EXPECT_EQ(json.status, 201u);
  EXPECT_EQ(*json.headers.first("content-type"), "application/json");
  EXPECT_EQ(json.body, "{}");
  const Response text = Response::plain_text(400, "bad");
  EXPECT_EQ(*text.headers.first("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.body, "bad");
}

struct ContentTypeCase {
  const char* value;
  bool json;
};

TEST(BodyTest, JsonContentTypes) {
  // Accepted: application/json or application/<subtype>+json with a non-empty subtype, in any
  // case, with surrounding spaces and parameters after ';'. Rejected: other types, a space after
  // the slash, empty parts, and control or non-ASCII bytes anywhere, as in the header value rules.
  const ContentTypeCase cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/json;charset=\"utf-8\"", true},
      {"  application/json  ", true},
      {"application/vnd.api+json", true},
      {"application/problem+json; q=1", true},
      {"application/+json", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/x-json", false},
      {"text/json", false},
      {"text/plain", false},
      {"json", false},
      {"application/", false},
      {"/json", false},
      {"application/ json", false},
      {"", false},
      {"application/json\x01", false},
      {"application/json; charset=\xc3\xa9", false},
  };
  for (const ContentTypeCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_json_content_type(c.value), c.json);
  }
}

struct RejectionCase {
  const char* name;
  // nullopt sends no content-type header at all.
  std::optional<std::string> content_type;
  bool too_large;
  // The text a rejection appends after its fixed prefix.
  std::optional<std::string> body_error;
  unsigned status;  // 0: accepted
  const char* text;
};

TEST(BodyTest, JsonBodyRejectionsComeInOrder) {
  // Content type is checked first, so a wrong type beats an oversized body; then body_too_large
  // gives 413; then any other body_error gives 400. Each message appends body_error to a fixed
  // prefix.
  const RejectionCase cases[] = {
      {"accepted", "application/json", false, std::nullopt, 0, ""},
      {"no content type", std::nullopt, false, std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"wrong type before too large", "text/plain", true, "length limit exceeded", 415,
       "Expected request with `Content-Type: application/json`"},
      {"too large", "application/json", true, "length limit exceeded", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"receive failure", "application/json", false, "partial message", 400,
       "Failed to buffer the request body: partial message"},
  };
  for (const RejectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = make_request("POST", "/x");
    if (c.content_type) request.headers.add("content-type", *c.content_type);
    request.body_too_large = c.too_large;
    request.body_error = c.body_error;
    const std::optional<Response> rejection = reject_json_body(request);
    if (c.status == 0) {
      EXPECT_FALSE(rejection.has_value());
      continue;
    }
    ASSERT_TRUE(rejection.has_value());
    EXPECT_EQ(rejection->status, c.status);
    EXPECT_EQ(rejection->body, c.text);
    // Every rejection, whatever its status, is plain text.
    EXPECT_EQ(*rejection->headers.first("content-type"), "text/plain; charset=utf-8");
  }
}

// Only the size check applies: no content-type header is needed, yet too large still gives 413.
TEST(BodyTest, RawBodyIgnoresContentType) {
  Request request = make_request("POST", "/x");
  EXPECT_FALSE(reject_raw_body(request).has_value());
  request.body_too_large = true;
  request.body_error = "length limit exceeded";
  ASSERT_TRUE(reject_raw_body(request).has_value());
  EXPECT_EQ(reject_raw_body(request)->status, 413u);
}

// Syntax errors give 400 and errors in the JSON's shape 422; both put a fixed prefix before the
// parser's message.
TEST(BodyTest, JsonDecodeRejections) {
  const Response syntax = json_syntax_rejection("EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(syntax.status, 400u);
  EXPECT_EQ(syntax.body, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(*syntax.headers.first("content-type"), "text/plain; charset=utf-8");
  const Response data = json_data_rejection("messages: missing field `role`");
  EXPECT_EQ(data.status, 422u);
  EXPECT_EQ(data.body, "Failed to deserialize the JSON body into the target type: messages: missing field `role`");
}

}  // namespace
}  // namespace quorvel::http

#pragma once
// Beast request parser that fills our Request directly (no intermediate Beast
// message, no second copy of headers or body). Internal to src/http.

#include <boost/beast/http/basic_parser.hpp>

#include "http/message.h"

namespace quorvel::http {

class H1RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // The body limit is kMaxBodyBytes; header limits stay Beast's defaults
  // (8 KiB for the request line and fields together).
  H1RequestParser();

  Request& request() { return request_; }
  int version() const { return version_; }
  bool is_head() const { return head_; }
  // The client sent "expect: 100-continue" and waits for our go-ahead.
  bool expects_continue() const { return expect_continue_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  Request request_;
  int version_ = 11;
  bool head_ = false;
  bool expect_continue_ = false;
};

}  // namespace quorvel::http

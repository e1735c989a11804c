/*
 * Checks, without a socket, that SplitTarget fills path and params from a request's target, which
 * must be set first, and that header names match whatever their case.
 */
#include "web/http_message.h"

#include <gtest/gtest.h>

#include <string>

namespace qor99::web {
namespace {

TEST(HttpMessage, TargetsAreSplitAndDecoded) {
  HttpRequest request;
  // Order matters for the repeated token: the first value is returned. An escaped %2B gives a
  // plus, a bare plus gives a space, and broken escapes stay as sent.
  request.target = "/a%20b/c%2Fd?token=x%2By&q=a+b&empty=&flag&token=second&bad=%zz%4";
  SplitTarget(request);
  EXPECT_EQ(request.path, "/a b/c/d");
  EXPECT_EQ(request.get_param_value("token"), "x+y");
  EXPECT_EQ(request.get_param_value("q"), "a b");
  EXPECT_EQ(request.get_param_value("empty"), "");
  EXPECT_EQ(request.params.count("flag"), 1u);
  EXPECT_EQ(request.params.count("token"), 2u);
  EXPECT_EQ(request.get_param_value("bad"), "%zz%4");
  EXPECT_EQ(request.get_param_value("missing"), "");
}

TEST(HttpMessage, HeaderNamesIgnoreCase) {
  HttpRequest request;
  request.headers.emplace("X-Access-Token", "first");
  request.headers.emplace("x-access-token", "second");
  EXPECT_EQ(request.get_header_value("X-ACCESS-TOKEN"), "first");
  EXPECT_TRUE(request.has_header("x-Access-token"));
  EXPECT_FALSE(request.has_header("Range"));

  Response response;
  response.set_header("content-type", "a");
  // Replaces the content type set above instead of adding a second header.
  response.set_content("body", "text/css");
  EXPECT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.get_header_value("Content-Type"), "text/css");
}

}  // namespace
}  // namespace qor99::web

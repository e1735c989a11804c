/*
 * Checks how a request target is split into a decoded path and query parameters, and how header
 * lookup and replacement treat names that differ only in case.
 */
#include "http/message.h"

#include <gtest/gtest.h>

#include <string>

namespace qor99::http {
namespace {

TEST(HTTPMessage, TargetsAreSplitAndDecoded) {
  HTTPRequest request;
  // %2B decodes to a plus while a bare + becomes a space, and the malformed escapes %zz and %4
  // stay as written.
  request.target = "/a%20b/c%2Fd?token=x%2By&q=a+b&empty=&flag&token=second&bad=%zz%4";
  SplitTarget(request);
  EXPECT_EQ(request.path, "/a b/c/d");
  EXPECT_EQ(request.GetParamValue("token"), "x+y");
  EXPECT_EQ(request.GetParamValue("q"), "a b");
  EXPECT_EQ(request.GetParamValue("empty"), "");
  EXPECT_EQ(request.params.count("flag"), 1u);
  EXPECT_EQ(request.params.count("token"), 2u);
  EXPECT_EQ(request.GetParamValue("bad"), "%zz%4");
  EXPECT_EQ(request.GetParamValue("missing"), "");
}

TEST(HTTPMessage, HeaderNamesIgnoreCase) {
  HTTPRequest request;
  request.headers.emplace("X-Access-Token", "first");
  request.headers.emplace("x-access-token", "second");
  EXPECT_EQ(request.GetHeaderValue("X-ACCESS-TOKEN"), "first");
  EXPECT_TRUE(request.HasHeader("x-Access-token"));
  EXPECT_FALSE(request.HasHeader("Range"));

  Response response;
  response.SetHeader("content-type", "a");
  // Replaces the content-type set just above although its case differs, so one header remains.
  response.SetContent("body", "text/css");
  EXPECT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.GetHeaderValue("Content-Type"), "text/css");
}

}  // namespace
}  // namespace qor99::http

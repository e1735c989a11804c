#include "web/token.h"

#include <gtest/gtest.h>

#include <string>

namespace qor99::web {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

HTTPRequest WithToken(const char* query, const char* header) {
  HTTPRequest request;
  if (query != nullptr) request.params.emplace("token", query);
  if (header != nullptr) request.headers.emplace("X-Access-Token", header);
  return request;
}

TEST(HasValidToken, QueryWinsAndTheHeaderOnlyFillsAnEmptyQuery) {
  const std::string wrong_last = kToken.substr(0, 63) + "0";
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string prefix = kToken.substr(0, 32);
  const std::string longer = kToken + "0";
  struct Case {
    const char* name;
    const char* query;
    const char* header;
    bool valid;
  };
  const Case cases[] = {
      {"query", kToken.c_str(), nullptr, true},
      {"header", nullptr, kToken.c_str(), true},
      {"empty query falls back to the header", "", kToken.c_str(), true},
      {"wrong query beats the right header", "nope", kToken.c_str(), false},
      {"right query with a wrong header", kToken.c_str(), "nope", true},
      {"nothing", nullptr, nullptr, false},
      {"both empty", "", "", false},
      {"last byte differs", wrong_last.c_str(), nullptr, false},
      {"prefix", prefix.c_str(), nullptr, false},
      {"longer", longer.c_str(), nullptr, false},
      {"different case", upper.c_str(), nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasValidToken(WithToken(c.query, c.header), kToken), c.valid) << c.name;
  }
}

TEST(HasValidToken, FirstQueryValueCountsAndTheHeaderNameIgnoresCase) {
  HTTPRequest first_wins;
  first_wins.params.emplace("token", kToken);
  first_wins.params.emplace("token", "second");
  EXPECT_TRUE(HasValidToken(first_wins, kToken));

  HTTPRequest lower_case_header;
  lower_case_header.headers.emplace("x-access-token", kToken);
  EXPECT_TRUE(HasValidToken(lower_case_header, kToken));
}

TEST(HasValidToken, NoTokenSetAdmitsNobody) {
  EXPECT_FALSE(HasValidToken(WithToken("", ""), ""));
  EXPECT_FALSE(HasValidToken(WithToken("x", nullptr), ""));
}

TEST(TokenCandidate, IsTheQueryValueElseTheHeader) {
  EXPECT_EQ(TokenCandidate(WithToken("q", "h")), "q");
  EXPECT_EQ(TokenCandidate(WithToken("", "h")), "h");
  EXPECT_EQ(TokenCandidate(WithToken(nullptr, nullptr)), "");
}

}  // namespace
}  // namespace qor99::web

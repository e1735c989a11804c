// The sign-in endpoints' replies as the module reads them: what it accepts,
// what it refuses and how it says so (the kind of failure, and never the
// code).
#include "pam/signin_replies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pam/failure.h"

namespace qor99::pam {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sixty-four lowercase hex digits. The refusal cases bend this shape in one way at a time:
// substr(1) leaves 63 digits, and 64 times 'A' keeps the length but changes the case.
constexpr std::string_view kCodeText =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The path ends in the same 64 digits as kCodeText, so an error message that quoted the URL would
// give the code away just as one quoting the code itself would. The colon in the user name is
// percent-encoded as %3A.
constexpr std::string_view kURLText =
    "http://127.0.0.1:9990/verify/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    "?user=Ada.Lovelace%3Aapple-banana-cherry.kavo";

std::string code() { return std::string(kCodeText); }
std::string url() { return std::string(kURLText); }

std::string initReply(const std::string& code, const std::string& url, const std::string& rest) {
  return R"({"success":true,"code":")" + code + R"(","verify_url":")" + url + "\"" + rest + "}\n";
}

// Compares whole strings, so member order and the absence of spaces are fixed as well as the
// values.
TEST(SignInRepliesTest, RequestBodies) {
  EXPECT_EQ(
      InitRequestBody("Ada.Lovelace:a-b-c.kavo", "gate:22", "gate-1"),
      R"({"username":"Ada.Lovelace:a-b-c.kavo","server_addr":"gate:22","server_id":"gate-1"})");
  // An empty server ID drops the member altogether instead of sending "server_id":"".
  EXPECT_EQ(InitRequestBody("a:b.kavo", "gate", ""),
            R"({"username":"a:b.kavo","server_addr":"gate"})");
  EXPECT_EQ(CancelRequestBody(code()).View(), R"({"code":")" + code() + "\"}");
}

TEST(SignInRepliesTest, InitReplyOpensTheSignIn) {
  Result<OpenedSignIn> opened =
      ParseInitReply(200, initReply(code(), url(), R"(,"expires_in":300)"));
  // Has to stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->code.View(), code());
  EXPECT_EQ(opened->verify_url.View(), url());
  EXPECT_EQ(opened->expires_in, std::chrono::seconds(300));
  // Member names are matched without regard to case, as the service's reader does.
  EXPECT_TRUE(ParseInitReply(200, R"({"Success":true,"CODE":")" + code() +
                                      R"(","Verify_URL":"https://q/v","expires_in":5})"));
}

TEST(SignInRepliesTest, InitRepliesRefused) {
  struct Case {
    long status;
    std::string body;
    Failure kind;
    std::string error;
  };
  // The status is judged before the body: 502 with HTML is still kRefused, while the same kind of
  // body under 200 is kBadReply. A refusal quotes the service's error text if the body has one,
  // with control characters replaced, so a decoded escape character comes out as '?' and "[2J"
  // stays harmless text. A member of the wrong type, such as "success":"yes", is reported like a
  // body that is no object. The long URL has 9 + 2048 = 2057 characters, and 86401 is one second
  // more than a day.
  const std::vector<Case> cases = {
      {503, "{\"error\":\"Too many pending sign-ins\"}\n", Failure::kRefused,
       "the service answered 503: Too many pending sign-ins"},
      {400, "{\"error\":\"Invalid server address\\u001b[2J\"}", Failure::kRefused,
       "the service answered 400: Invalid server address?[2J"},
      {502, "<html>Bad gateway</html>", Failure::kRefused, "the service answered 502"},
      {200, "<html>", Failure::kBadReply, "reply is not a JSON object"},
      {200, "[1,2]", Failure::kBadReply, "reply is not a JSON object"},
      {200, R"({"success":"yes"})", Failure::kBadReply, "reply is not a JSON object"},
      {200, R"({"success":false,"error":"x"})", Failure::kBadReply, "reply without success"},
      {200, initReply(code().substr(1), url(), R"(,"expires_in":300)"), Failure::kBadReply,
       "reply with an invalid code"},
      {200, initReply(std::string(64, 'A'), url(), R"(,"expires_in":300)"), Failure::kBadReply,
       "reply with an invalid code"},
      {200, initReply(code(), "javascript:alert(1)", R"(,"expires_in":300)"), Failure::kBadReply,
       "reply with an invalid verify_url"},
      {200, initReply(code(), "http://q/\\u001b[31m", R"(,"expires_in":300)"), Failure::kBadReply,
       "reply with an invalid verify_url"},
      {200, initReply(code(), "http://q/" + std::string(2048, 'a'), R"(,"expires_in":300)"),
       Failure::kBadReply, "reply with an invalid verify_url"},
      {200, initReply(code(), url(), ""), Failure::kBadReply, "reply with an invalid expires_in"},
      {200, initReply(code(), url(), R"(,"expires_in":86401)"), Failure::kBadReply,
       "reply with an invalid expires_in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<OpenedSignIn> opened = ParseInitReply(c.status, c.body);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), c.error);
    EXPECT_EQ(FailureOf(opened.error()), c.kind);
    // Checked for every row, because the rows built with url() carry the code in the link even
    // where the code member itself is bad.
    EXPECT_THAT(opened.error().Message(), Not(HasSubstr(code())));
  }
}

// Both parsers yield a SignInOutcome but read different replies: the result reply brings the
// username on approval, the status reply brings the time left.
TEST(SignInRepliesTest, ResultAndStatusReplies) {
  Result<SignInOutcome> approved = ParseResultReply(
      200, R"({"status":"approved","success":true,"username":"Ada.Lovelace:a-b-c.kavo"})");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->state, SignInState::kApproved);
  EXPECT_EQ(approved->username, "Ada.Lovelace:a-b-c.kavo");
  EXPECT_EQ(ParseResultReply(200, R"({"status":"pending"})")->state, SignInState::kPending);
  EXPECT_EQ(ParseResultReply(200, R"({"status":"expired"})")->state, SignInState::kExpired);

  Result<SignInOutcome> pending = ParseStatusReply(
      200, R"({"success":true,"status":"pending","username":"a:b.kavo","expires_in":42})");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->state, SignInState::kPending);
  EXPECT_EQ(pending->expires_in, std::chrono::seconds(42));
  // Under a second left, the service leaves expires_in out.
  EXPECT_EQ(ParseStatusReply(200, R"({"success":true,"status":"pending"})")->expires_in,
            std::chrono::seconds(0));
  EXPECT_EQ(ParseStatusReply(200, R"({"success":true,"status":"expired"})")->state,
            SignInState::kExpired);

  struct Case {
    bool status_endpoint;
    long status;
    std::string body;
    std::string error;
  };
  // An approval needs both "success":true and a username; the first two rows each lack one and get
  // the same message. "approved" is a known status to ParseResultReply only, so the status
  // endpoint refuses it as unknown. A negative or non-numeric expires_in is an error, unlike an
  // absent one, which reads as zero.
  const std::vector<Case> refused = {
      {false, 200, R"({"status":"approved","success":true})", "approval without a username"},
      {false, 200, R"({"status":"approved","username":"a:b.kavo"})", "approval without a username"},
      {false, 200, R"({"status":"done"})", "reply with an unknown status \"done\""},
      {false, 200, R"({"status":7})", "reply is not a JSON object"},
      {false, 400, R"({"error":"Missing code parameter"})",
       "the service answered 400: Missing code parameter"},
      {true, 200, R"({"status":"approved"})", "reply with an unknown status \"approved\""},
      {true, 200, R"({"status":"pending","expires_in":-1})", "reply with an invalid expires_in"},
      {true, 200, R"({"status":"pending","expires_in":"soon"})",
       "reply with an invalid expires_in"},
      {true, 500, "", "the service answered 500"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    Result<SignInOutcome> outcome =
        c.status_endpoint ? ParseStatusReply(c.status, c.body) : ParseResultReply(c.status, c.body);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().Message(), c.error);
    // The expected kind follows from the status alone: the rows with 200 were answered but
    // unusable, those with 400 and 500 were turned down by the service.
    EXPECT_EQ(FailureOf(outcome.error()), c.status == 200 ? Failure::kBadReply : Failure::kRefused);
  }
}

}  // namespace
}  // namespace qor99::pam

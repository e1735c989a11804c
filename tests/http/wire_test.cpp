// The bytes of one connection: requests read into the request value and body
// buffer, replies written as one buffer.
#include "http/wire.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qor99::http::wire {
namespace {

// What one parse leaves behind. After an error, `done` and `keep_alive` still hold their initial
// false, so they say nothing about the message.
struct Read {
  HTTPRequest request;
  Bytes body;
  boost::beast::error_code error;
  bool done = false;
  bool keep_alive = false;
};

// Feeds `text` to a reader in pieces of `piece` bytes, as reads from a
// socket would.
Read ReadRequest(std::string_view text, size_t piece = 7, size_t max_fields = 100,
                 size_t body_bytes = 1024) {
  Read read;
  // The reader fills the request and body inside `read`, so `read` has to be declared first and
  // outlive it.
  RequestReader reader(read.request, read.body, 16 * 1024, max_fields, body_bytes);
  // Bytes the reader has not used stay here and are offered again in front of the next piece,
  // since a token may be cut between two pieces.
  std::string pending;
  for (size_t at = 0; at < text.size() && !reader.is_done(); at += piece) {
    pending.append(text.substr(at, piece));
    // One call may consume only part of what is pending, so the reader is called again until it
    // needs more, finishes, fails or uses nothing.
    for (;;) {
      size_t used = reader.put(boost::asio::buffer(pending), read.error);
      pending.erase(0, used);
      // Needing more input is no failure here. Clearing the code lets the outer loop go on, and it
      // means that a text which ends too early gives no error, only `done` as false.
      if (read.error == boost::beast::http::error::need_more) {
        read.error = {};
        break;
      }
      // Stopping when nothing was used keeps the loop from spinning on the same bytes.
      if (read.error || reader.is_done() || used == 0) break;
    }
    if (read.error) return read;
  }
  read.done = reader.is_done();
  read.keep_alive = reader.keep_alive();
  return read;
}

TEST(WireRequest, FieldsAndBodyGoStraightIntoTheRequest) {
  // Pieces of one byte split each token, 4096 delivers the message whole, and 7 cuts it at uneven
  // places; the result must be the same.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
    Read read = ReadRequest(
        "POST /api/x?a=1 HTTP/1.1\r\nHost: h\r\nX-Access-Token: t1\r\nx-access-token: t2\r\n"
        "Content-Length: 5\r\n\r\nhello",
        piece);
    ASSERT_FALSE(read.error) << read.error.message();
    ASSERT_TRUE(read.done);
    EXPECT_EQ(read.request.method, "POST");
    EXPECT_EQ(read.request.target, "/api/x?a=1");
    // Host, both access tokens and Content-Length: a repeated field is stored twice, and a lookup
    // by name gives the first value.
    ASSERT_EQ(read.request.headers.size(), 4u);
    EXPECT_EQ(read.request.GetHeaderValue("X-ACCESS-TOKEN"), "t1");
    EXPECT_EQ(read.request.headers.count("X-Access-Token"), 2u);
    EXPECT_EQ(std::string(read.body.begin(), read.body.end()), "hello");
    EXPECT_TRUE(read.keep_alive);
  }
}

TEST(WireRequest, ChunkedBodiesAreJoinedAndLimitsHold) {
  Read chunked = ReadRequest(
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_FALSE(chunked.error) << chunked.error.message();
  EXPECT_EQ(std::string(chunked.body.begin(), chunked.body.end()), "abcde");

  struct Case {
    const char* what;
    std::string request;
    boost::beast::http::error expected;
  };
  // The blank line that ends the header is left off, so each use below has to append it.
  std::string many_fields = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 4; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  for (const Case& c : std::vector<Case>{
           {"a field beyond the count", many_fields + "\r\n",
            boost::beast::http::error::header_limit},
           {"a declared body beyond the limit", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n",
            boost::beast::http::error::body_limit},
           {"a chunked body beyond the limit",
            "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n",
            boost::beast::http::error::body_limit},
       }) {
    // The limits are three fields and eight body bytes, so four fields or nine bytes are just one
    // too many. The body limit holds both for a declared length and for chunks.
    Read read = ReadRequest(c.request, 4096, 3, 8);
    EXPECT_EQ(read.error, c.expected) << c.what;
  }
  // Four fields pass when the limit is four, so the limit itself is still allowed.
  EXPECT_FALSE(ReadRequest(many_fields + "\r\n", 4096, 4).error);
  // HTTP/1.0 closes the connection by default unless the client asks to keep it.
  EXPECT_FALSE(ReadRequest("GET / HTTP/1.0\r\n\r\n").keep_alive);
}

TEST(WireReply, OneBufferWithTheLengthAndTheFieldsInOrder) {
  Response response;
  response.status = 404;
  response.SetHeader("X-B", "2");
  response.SetContent("body\n", "text/plain");
  // This value must not reach the client: the replies below carry the real body length, 5, after
  // the other fields.
  response.SetHeader("Content-Length", "999");
  response.headers.emplace("Set-Cookie", "a=1; Path=/");
  struct Case {
    bool head, keep_alive, secure_cookies;
    std::string expected;
  };
  const std::string fields = "HTTP/1.1 404 Not Found\r\nX-B: 2\r\nContent-Type: text/plain\r\n";
  // A reply to HEAD still states length 5 but leaves the body out. The cookie gains "; Secure"
  // only when asked for, and "Connection: close" appears only when the connection is not kept.
  for (const Case& c : std::vector<Case>{
           {false, true, false,
            fields + "Set-Cookie: a=1; Path=/\r\nContent-Length: 5\r\n\r\nbody\n"},
           {true, true, false, fields + "Set-Cookie: a=1; Path=/\r\nContent-Length: 5\r\n\r\n"},
           {false, false, true,
            fields +
                "Set-Cookie: a=1; Path=/; Secure\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"
                "body\n"},
       }) {
    Bytes out(3, 'x');  // what a buffer held before is replaced
    FormatReply(response, c.head, c.keep_alive, c.secure_cookies, out);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.expected);
  }

  Response unusual;
  // A status without a standard reason phrase is still written, with a placeholder for the phrase,
  // and an empty body still gets a length of 0.
  unusual.status = 299;
  Bytes out;
  FormatReply(unusual, false, true, false, out);
  EXPECT_EQ(std::string(out.begin(), out.end()),
            "HTTP/1.1 299 <unknown-status>\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace qor99::http::wire

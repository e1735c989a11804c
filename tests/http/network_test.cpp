/*
 * Exercises the conversions between address text and its host and port, and the listing of the
 * machine's own IPv4 addresses. Taking the host of a peer is lenient and gives some text back for
 * each input tried, whereas splitting an address is strict and reports an error that quotes the
 * whole input.
 */
#include "http/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace qor99::http {
namespace {

TEST(ExtractClientIP, TakesTheHostOfThePeer) {
  struct Case {
    const char* peer;
    const char* client;
  };
  // The cut is made at the last colon, and brackets come off only as a pair; text without a colon
  // comes back whole.
  const Case cases[] = {
      {"192.0.2.7:51234", "192.0.2.7"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[::1]:5000", "::1"},
      {"no-colon-here", "no-colon-here"},
      {"", ""},
      {"host:", "host"},
      {"[unclosed:80", "[unclosed"},
      {"::1", ":"},  // bare IPv6 without brackets: everything before the last ":"
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractClientIP(c.peer), c.client) << c.peer;
}

TEST(JoinHostPort, BracketsIPv6Hosts) {
  EXPECT_EQ(JoinHostPort("192.0.2.7", 51234), "192.0.2.7:51234");
  EXPECT_EQ(JoinHostPort("::1", 5000), "[::1]:5000");
  // The brackets added by the join are removed again by the extraction, so an IPv6 host survives
  // the round trip.
  EXPECT_EQ(ExtractClientIP(JoinHostPort("2001:db8::1", 443)), "2001:db8::1");
}

TEST(SplitHostPort, AcceptsHostPortFormsAndNamesWhatIsWrong) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
    // Null marks a case that must succeed; otherwise host and port are null and are not read.
    const char* error;
  };
  // The port is not checked for being a number, so an empty one and the name http both pass. A
  // host with colons needs brackets, and the closing bracket must be followed directly by the
  // port's colon: "[::1]80:1" counts as having no port.
  const Case cases[] = {
      {"127.0.0.1:9990", "127.0.0.1", "9990", nullptr},
      {"0.0.0.0:8080", "0.0.0.0", "8080", nullptr},
      {":9990", "", "9990", nullptr},
      {"[::1]:9990", "::1", "9990", nullptr},
      {"localhost:", "localhost", "", nullptr},
      {"example.com:http", "example.com", "http", nullptr},
      {"127.0.0.1", nullptr, nullptr, "address 127.0.0.1: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]80:1", nullptr, nullptr, "address [::1]80:1: missing port in address"},
      {"[::1]:80:1", nullptr, nullptr, "address [::1]:80:1: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto parts = SplitHostPort(c.address);
    if (c.error != nullptr) {
      ASSERT_FALSE(parts) << c.address;
      EXPECT_EQ(parts.error().Message(), c.error);
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a good result.
      ASSERT_TRUE(parts) << c.address << ": " << parts.error().Message();
      EXPECT_EQ(parts->first, c.host);
      EXPECT_EQ(parts->second, c.port);
    }
  }
}

TEST(LocalIPv4Addresses, ListsDottedNonLoopbackIPv4Only) {
  auto addresses = LocalIPv4Addresses();
  ASSERT_TRUE(addresses) << addresses.error().Message();
  // The list depends on the machine and may be empty, in which case the loop checks nothing and
  // the test passes.
  for (const std::string& address : *addresses) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
    EXPECT_FALSE(address.starts_with("127.")) << address;
  }
}

}  // namespace
}  // namespace qor99::http

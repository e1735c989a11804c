#include "http/proxies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor99::http {
namespace {

TEST(TrustedProxies, ParsesAddressesAndNetworks) {
  for (const char* good : {"127.0.0.1", "10.0.0.0/8", " 10.0.0.0/8 , ::1 ", "2001:db8::/32",
                           "192.0.2.7/32", "::ffff:192.0.2.7"}) {
    EXPECT_TRUE(TrustedProxies::Parse(good)) << good;
  }
  for (const char* bad : {"", ",", "localhost", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1",
                          "::1/129", "300.1.1.1", "10.0.0.1,nope"}) {
    EXPECT_FALSE(TrustedProxies::Parse(bad)) << bad;
  }
  EXPECT_EQ(TrustedProxies::Parse("nope").error().Message(), "invalid address or network \"nope\"");
}

TEST(TrustedProxies, MatchesAddressesInTheirNetworks) {
  TrustedProxies proxies = *TrustedProxies::Parse("10.1.2.3/8,127.0.0.1,2001:db8::/32");
  struct Case {
    const char* address;
    bool trusted;
  };
  for (const Case& c : std::vector<Case>{{"10.200.0.1", true},
                                         {"11.0.0.1", false},
                                         {"127.0.0.1", true},
                                         {"127.0.0.2", false},
                                         {"::ffff:127.0.0.1", true},
                                         {"2001:0db8:0000::5", true},
                                         {"2001:db9::5", false},
                                         {"not an address", false}}) {
    EXPECT_EQ(proxies.Contains(c.address), c.trusted) << c.address;
  }
  EXPECT_FALSE(TrustedProxies().Contains("127.0.0.1"));
}

TEST(TrustedProxies, TheClientIsTheRightmostUntrustedHop) {
  TrustedProxies proxies = *TrustedProxies::Parse("127.0.0.1,10.0.0.0/8");
  struct Case {
    const char* peer;
    std::vector<std::pair<const char*, const char*>> headers;
    const char* client;
  };
  for (const Case& c : std::vector<Case>{
           // A client's own entries on the left are never believed.
           {"127.0.0.1", {{"X-Forwarded-For", "6.6.6.6, 203.0.113.9"}}, "203.0.113.9"},
           // Trusted hops are skipped.
           {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.5"}}, "203.0.113.9"},
           // Several fields join in order.
           {"127.0.0.1",
            {{"X-Forwarded-For", "6.6.6.6"}, {"x-forwarded-for", "203.0.113.9"}},
            "203.0.113.9"},
           // A peer that is not trusted is the client, whatever it sends.
           {"198.51.100.4", {{"X-Forwarded-For", "203.0.113.9"}}, "198.51.100.4"},
           // Nothing forwarded: the proxy itself.
           {"127.0.0.1", {}, "127.0.0.1"},
           // Garbage where the client belongs: the last trusted hop stands.
           {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.9, junk, 10.0.0.5"}}, "10.0.0.5"},
           // Every hop trusted: the leftmost.
           {"127.0.0.1", {{"X-Forwarded-For", "10.0.0.7, 10.0.0.5"}}, "10.0.0.7"},
           // Forwarded, with quotes, brackets and ports.
           {"127.0.0.1",
            {{"Forwarded", "for=6.6.6.6, for=\"[2001:db8::7]:4711\";proto=https"}},
            "2001:db8::7"},
           {"127.0.0.1", {{"Forwarded", "For=203.0.113.9:80;by=10.0.0.1"}}, "203.0.113.9"},
           // X-Forwarded-For wins over Forwarded.
           {"127.0.0.1",
            {{"Forwarded", "for=6.6.6.6"}, {"X-Forwarded-For", "203.0.113.9"}},
            "203.0.113.9"},
       }) {
    Headers headers;
    for (const auto& [name, value] : c.headers) headers.emplace(name, value);
    EXPECT_EQ(proxies.ClientOf(c.peer, headers), c.client) << c.peer;
  }
}

}  // namespace
}  // namespace qor99::http

/*
 * Checks which base URL is chosen for links: a configured external URL wins in either mode,
 * external mode otherwise builds one from the detected address, and the remaining cases give an
 * empty string. A table drives ChooseBaseURL with a fake address lookup, so its results don't
 * depend on the machine's network. The last test calls the real getLocalIP and needs it to
 * succeed.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "web/run.h"

namespace qor99::web {
namespace {

using ::testing::EndsWith;

TEST(ChooseBaseURL, ExternalURLThenDetectedAddressThenNothing) {
  struct Case {
    const char* what;
    Options options;
    int port;  // the one the service listens on
    // What the fake lookup returns, either an address or an error; both an error and a loopback
    // address must give an empty URL.
    Result<std::string> local_ip;
    const char* url;
    const char* line;  // the log line's text, or "" for none
  };
  auto options = [](const char* mode, const char* external_url, const char* listen = "") {
    Options o;
    o.mode = mode;
    o.external_url = external_url;
    // An empty argument keeps the default listen address of Options.
    if (*listen != '\0') o.listen = listen;
    return o;
  };
  auto with_tls = [](Options o) {
    o.tls_cert = "cert.pem";
    o.tls_key = "key.pem";
    return o;
  };
  const Case cases[] = {
      {"external URL", options("external", "https://qor99.example.com"), 9990,
       std::string("192.0.2.10"), "https://qor99.example.com",
       "🌐 Using external URL: https://qor99.example.com"},
      {"external URL in internal mode", options("internal", "https://proxy.example"), 9990,
       std::string("192.0.2.10"), "https://proxy.example",
       "🌐 Using external URL: https://proxy.example"},
      {"detected", options("external", ""), 9990, std::string("192.0.2.10"),
       "http://192.0.2.10:9990", "🌐 Auto-detected external URL: http://192.0.2.10:9990"},
      // A link must reach the service: the port it listens on.
      {"detected with the listening port", options("external", "", "0.0.0.0:8080"), 8080,
       std::string("192.0.2.10"), "http://192.0.2.10:8080",
       "🌐 Auto-detected external URL: http://192.0.2.10:8080"},
      {"detected with TLS", with_tls(options("external", "")), 9990, std::string("192.0.2.10"),
       "https://192.0.2.10:9990", "🌐 Auto-detected external URL: https://192.0.2.10:9990"},
      {"loopback only", options("external", ""), 9990, std::string("127.0.0.1"), "", ""},
      {"listing fails", options("external", ""), 9990,
       Result<std::string>(std::unexpected(Error("no interfaces"))), "", ""},
      {"internal", options("internal", ""), 9990, std::string("192.0.2.10"), "", ""},
  };
  for (const Case& c : cases) {
    // Set by the lookup, to show whether it was called at all.
    bool asked = false;
    ::testing::internal::CaptureStderr();
    std::string url = ChooseBaseURL(c.options, c.port, [&] {
      asked = true;
      return c.local_ip;
    });
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(url, c.url) << c.what;
    if (*c.line) {
      // EndsWith leaves room for a prefix before the text, and the count of one newline rules out
      // a second log line.
      EXPECT_THAT(logged, EndsWith(std::string(c.line) + "\n")) << c.what;
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << c.what;
    } else {
      EXPECT_EQ(logged, "") << c.what;
    }
    // A configured URL or a mode other than external settles the answer, so the lookup must not
    // run. For the other rows nothing is required of it.
    if (!c.options.external_url.empty() || c.options.mode != "external") {
      EXPECT_FALSE(asked) << c.what;
    }
  }
}

TEST(GetLocalIP, IsADottedIPv4Address) {
  Result<std::string> address = getLocalIP();
  ASSERT_TRUE(address) << address.error().Message();
  in_addr parsed{};
  // inet_pton returns 1 only for a well-formed dotted address and 0 for other text, such as a host
  // name or an IPv6 address.
  EXPECT_EQ(inet_pton(AF_INET, address->c_str(), &parsed), 1) << *address;
}

}  // namespace
}  // namespace qor99::web

// The module's settings: arguments and configuration file, what each setting
// accepts, and the service URL rule (https, or http to loopback only).
#include "pam/module_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pam/service_url.h"

namespace qor99::pam {
namespace {

TEST(ModuleConfigTest, SettingsTakeTheirValues) {
  ModuleConfig config;
  // Every value differs from the defaults checked below, so a setting that was silently ignored
  // would show.
  std::vector<std::string_view> args = {
      "url=https://qor.example:8443/qor", "ca_file=/etc/qor99/ca.pem",   "server_id=gate-1",
      "server_addr=gate.example:22",      "users=/etc/qor99/users",      "timeout=90",
      "log_file=/var/log/qor99-pam.log",  "config=/etc/qor99/other.conf"};
  ASSERT_TRUE(ApplyArguments(config, args));
  EXPECT_EQ(config.url, "https://qor.example:8443/qor");
  EXPECT_EQ(config.ca_file, "/etc/qor99/ca.pem");
  EXPECT_EQ(config.server_id, "gate-1");
  EXPECT_EQ(config.server_addr, "gate.example:22");
  EXPECT_EQ(config.users_file, "/etc/qor99/users");
  EXPECT_EQ(config.timeout, std::chrono::seconds(90));
  EXPECT_EQ(config.log_file, "/var/log/qor99-pam.log");
  EXPECT_EQ(config.config_file, "/etc/qor99/other.conf");
  // The path alone cannot tell whether it was given, since config_file has a default too; this
  // flag records that an argument set it.
  EXPECT_TRUE(config.config_file_given);

  // A fresh object, because the arguments have overwritten the defaults in the first.
  ModuleConfig defaults;
  EXPECT_EQ(defaults.users_file, "/etc/qor99/pam-users");
  EXPECT_EQ(defaults.config_file, "/etc/qor99/pam.conf");
  EXPECT_EQ(defaults.timeout, std::chrono::seconds(300));
}

TEST(ModuleConfigTest, RefusedSettings) {
  struct Case {
    std::string setting;
    std::string error;
  };
  // A name without "=" and one with nothing after it give the same error. For timeout, 0 and 3601
  // lie just outside the range, while "10s" shows that the whole value must be a number. The
  // server_addr literal is split because a hex escape takes in every hex digit that follows:
  // "\x01b" would be the single character 0x1b.
  const std::vector<Case> cases = {
      {"insecure=yes", "unknown setting \"insecure\""},
      {"url", "\"url\" needs a value (url=...)"},
      {"url=", "\"url\" needs a value (url=...)"},
      {"users=etc/qor99/pam-users", "users must be an absolute path"},
      {"ca_file=ca.pem", "ca_file must be an absolute path"},
      {"log_file=log", "log_file must be an absolute path"},
      {"timeout=0", "timeout must be a whole number of seconds from 1 to 3600"},
      {"timeout=3601", "timeout must be a whole number of seconds from 1 to 3600"},
      {"timeout=10s", "timeout must be a whole number of seconds from 1 to 3600"},
      {"timeout=-5", "timeout must be a whole number of seconds from 1 to 3600"},
      {"server_id=" + std::string(257, 'a'), "server_id is too long"},
      {"server_addr=a\x01"
       "b",
       "server_addr must not contain blanks or control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // Each case gets its own config, so no result depends on the settings tried before it.
    ModuleConfig config;
    Result<> applied = ApplySetting(config, c.setting);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Message(), c.error);
  }
}

TEST(ModuleConfigTest, FileLinesWithCommentsAndBlanks) {
  ModuleConfig config;
  // Blanks around the name and the value are dropped, tabs and the carriage return of a "\r\n"
  // ending included: the fourth line gives exactly 120 seconds.
  ASSERT_TRUE(ApplyConfigText(config,
                              "# QOR-99 sign-in\n"
                              "\n"
                              "url = https://qor.example\n"
                              "  timeout=120  \r\n"
                              "server_id\t=\tgate-1\n"));
  EXPECT_EQ(config.url, "https://qor.example");
  EXPECT_EQ(config.timeout, std::chrono::seconds(120));
  EXPECT_EQ(config.server_id, "gate-1");

  Result<> bad = ApplyConfigText(config, "url=https://qor.example\n\nsecure = no\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "line 3: unknown setting \"secure\"");
  // The same setting is accepted by ApplyArguments in the first test; only the file may not name
  // another file.
  Result<> nested = ApplyConfigText(config, "config=/etc/qor99/x.conf\n");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(),
            "line 1: config= is a module argument, not a setting of the file");
}

TEST(ModuleConfigTest, ArgumentsAppliedAfterTheFileWin) {
  ModuleConfig config;
  // Precedence is nothing more than call order: the later call overwrites what it names. The file
  // sets url and timeout, the argument replaces url alone, and the 30 seconds from the file
  // remain.
  ASSERT_TRUE(ApplyConfigText(config, "url=https://file.example\ntimeout=30\n"));
  std::vector<std::string_view> args = {"url=https://argument.example"};
  ASSERT_TRUE(ApplyArguments(config, args));
  EXPECT_EQ(config.url, "https://argument.example");
  EXPECT_EQ(config.timeout, std::chrono::seconds(30));
}

TEST(ModuleConfigTest, TheURLIsRequiredAndChecked) {
  ModuleConfig config;
  Result<ServiceURL> missing = CheckModuleConfig(config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "url is not set (url=https://...)");
  // Having a url is not enough: the check also applies the rule of ParseServiceURL, which refuses
  // plain http to a host that is not loopback.
  config.url = "http://qor.example";
  EXPECT_FALSE(CheckModuleConfig(config));
  config.url = "https://qor.example";
  // A valid url suffices; the other settings may keep their defaults.
  EXPECT_TRUE(CheckModuleConfig(config));
}

TEST(ServiceURLTest, AcceptedURLs) {
  struct Case {
    std::string url;
    std::string scheme;
    std::string host;
    int port;
    std::string prefix;
    std::string status_url;
  };
  const std::vector<Case> cases = {
      {"https://qor.example", "https", "qor.example", 443, "",
       "https://qor.example:443/api/auth/status"},
      {"https://qor.example:8443/", "https", "qor.example", 8443, "",
       "https://qor.example:8443/api/auth/status"},
      {"https://qor.example/qor99//", "https", "qor.example", 443, "/qor99",
       "https://qor.example:443/qor99/api/auth/status"},
      {"https://[fd00::5]:9990", "https", "fd00::5", 9990, "",
       "https://[fd00::5]:9990/api/auth/status"},
      {"http://127.0.0.1:9990", "http", "127.0.0.1", 9990, "",
       "http://127.0.0.1:9990/api/auth/status"},
      {"http://127.8.9.10", "http", "127.8.9.10", 80, "", "http://127.8.9.10:80/api/auth/status"},
      {"http://[::1]:9990", "http", "::1", 9990, "", "http://[::1]:9990/api/auth/status"},
      {"http://localhost:9990", "http", "localhost", 9990, "",
       "http://localhost:9990/api/auth/status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<ServiceURL> url = ParseServiceURL(c.url);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path_prefix, c.prefix);
    // The prefix has no trailing slash and the path starts with one, so joining "/qor99" and
    // "/api/auth/status" gives a single slash between them.
    EXPECT_EQ(url->Join("/api/auth/status"), c.status_url);
  }
}

TEST(ServiceURLTest, RefusedURLs) {
  // Shared by the first five cases, which are well-formed URLs refused only for where they lead.
  const std::string plain =
      "plain http:// is allowed only for a loopback address (127.0.0.1, [::1], localhost); "
      "use https://";
  struct Case {
    std::string url;
    std::string error;
  };
  // "127.0.0.1.example" starts like a loopback address but is a name that DNS may send anywhere,
  // and "0177.0.0.1" is an octal spelling that parsers read differently. The scheme is matched
  // with its case. Ports 0 and 65536 lie just outside the valid range, and "+443" and "44x" show
  // that only digits count, although number parsers often accept a sign or stop at a letter.
  const std::vector<Case> cases = {
      {"http://qor.example", plain},
      {"http://10.0.0.5:9990", plain},
      {"http://127.0.0.1.example", plain},
      {"http://0177.0.0.1", plain},
      {"http://[fd00::5]", plain},
      {"ftp://qor.example", "url must start with http:// or https://"},
      {"HTTPS://qor.example", "url must start with http:// or https://"},
      {"qor.example", "url must start with http:// or https://"},
      {"https://", "url has no host"},
      {"https://:443", "url has no host"},
      {"https://user@qor.example", "url must not carry user information, a query or a fragment"},
      {"https://qor.example/?x=1", "url must not carry user information, a query or a fragment"},
      {"https://qor.example/#top", "url must not carry user information, a query or a fragment"},
      {"https://qor example", "url has an invalid host"},
      {"https://[fd00::5", "url has an invalid host"},
      {"https://[not-v6]", "url has an invalid host"},
      {"https://qor.example:", "url has an invalid port"},
      {"https://qor.example:0", "url has an invalid port"},
      {"https://qor.example:65536", "url has an invalid port"},
      {"https://qor.example:+443", "url has an invalid port"},
      {"https://qor.example:44x", "url has an invalid port"},
      {"https://qor.example/a b", "url has an invalid path"},
      {"https://qor.example/\x7f", "url has an invalid path"},
      {"https://qor.example/" + std::string(1024, 'a'), "url is too long"},
  };
  for (const Case& c : cases) {
    // Names the URL in a failure, as all cases share the same assertions.
    SCOPED_TRACE(c.url);
    Result<ServiceURL> url = ParseServiceURL(c.url);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace qor99::pam

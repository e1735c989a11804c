// The built program serving HTTPS: started with --tls-cert and --tls-key (a
// certificate the test makes), fetched with certificate checking, and the
// pairs it refuses at start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "support/eventually.h"
#include "web/test_certificate.h"
#include "web_program.h"

namespace qor99::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDirectory;
using testing::WebProgram;
namespace fs = std::filesystem;

constexpr auto kPrivate = fs::perms::owner_read | fs::perms::owner_write;
constexpr auto kWorldReadable = kPrivate | fs::perms::group_read | fs::perms::others_read;

class TLSProgramTest : public ::testing::Test {
 protected:
  TLSProgramTest() : pair_(testing::MakeTestCertificate()) {
    fs::create_directories(keys_);
    testing::WriteFileWithMode(cert_, pair_.certificate_pem, kWorldReadable);
    testing::WriteFileWithMode(key_, pair_.key_pem, kPrivate);
  }

  std::vector<std::string> Args(std::vector<std::string> extra) {
    port_ = testing::FreePort();
    std::vector<std::string> args = {"--web", "internal", "--listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::unique_ptr<httplib::SSLClient> Client() const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
    client->set_ca_cert_path(cert_.c_str());
    client->enable_server_certificate_verification(true);
    client->set_connection_timeout(10);
    client->set_read_timeout(60);
    return client;
  }

  // Waits until the program answers its health probe over HTTPS.
  bool AnswersOverHTTPS(WebProgram& program) {
    std::unique_ptr<httplib::SSLClient> client = Client();
    client->set_connection_timeout(0, 200000);
    bool answered = false;
    test_support::Eventually(
        [&] {
          if (auto health = client->Get("/health"); health && health->status == 200)
            answered = true;
          return answered || !program.running();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    return answered;
  }

  TempDirectory work_;
  fs::path keys_ = work_.path() / "tls";
  fs::path cert_ = keys_ / "cert.pem";
  fs::path key_ = keys_ / "key.pem";
  testing::TestCertificate pair_;
  int port_ = 0;
};

TEST_F(TLSProgramTest, ServesTheConsoleOverHTTPSAndSaysSo) {
  WebProgram program(QOR99_PROGRAM,
                     Args({"--tls-cert", cert_.string(), "--tls-key=" + key_.string()}),
                     work_.path(), port_, false);
  ASSERT_TRUE(AnswersOverHTTPS(program)) << program.Err();
  const std::string token = program.Token();
  ASSERT_EQ(token.size(), 64u);
  const std::string port = std::to_string(port_);
  EXPECT_THAT(program.Out(), HasSubstr("      • https://127.0.0.1:" + port + "/?token=" + token));
  EXPECT_THAT(program.Out(), HasSubstr("      • https://localhost:" + port + "/?token=" + token));
  EXPECT_THAT(program.Out(), Not(HasSubstr("http://")));
  EXPECT_THAT(program.Out(), HasSubstr("🚀 Starting HTTPS server on 127.0.0.1:" + port + "\n"));
  EXPECT_THAT(program.Err(), HasSubstr("🔐 TLS certificate loaded from " + cert_.string()));

  std::unique_ptr<httplib::SSLClient> client = Client();
  auto health = client->Get("/health");
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->body, "{\"status\":\"ok\",\"version\":\"2.0.0\"}\n");
  auto console = client->Get("/?token=" + token);
  ASSERT_TRUE(console) << httplib::to_string(console.error());
  EXPECT_EQ(console->status, 200);
  EXPECT_THAT(console->body, HasSubstr(token));
  auto script = client->Get("/static/qor.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);

  // Plain HTTP to the same port is closed, not left hanging.
  httplib::Client plain = program.Client();
  auto refused = plain.Get("/health");
  EXPECT_FALSE(refused && refused->status == 200);
  EXPECT_TRUE(program.running());
}

TEST_F(TLSProgramTest, UnusablePairsEndTheStartWithStatusOne) {
  testing::TestCertificate other = testing::MakeTestCertificate();
  const fs::path other_key = keys_ / "other-key.pem";
  testing::WriteFileWithMode(other_key, other.key_pem, kPrivate);
  const fs::path open_key = keys_ / "open-key.pem";
  testing::WriteFileWithMode(open_key, pair_.key_pem, kWorldReadable);
  const fs::path missing = keys_ / "missing.pem";

  struct Case {
    std::vector<std::string> tls_args;
    std::string message;  // on standard error, or on standard output for the option check
    bool on_stdout = false;
  } cases[] = {
      {{"--tls-cert", cert_.string(), "--tls-key", open_key.string()},
       "❌ Cannot serve HTTPS: TLS key " + open_key.string() +
           " is open to group or others (mode 0644); make it private: chmod 600 " +
           open_key.string() + "\n"},
      {{"--tls-cert", cert_.string(), "--tls-key", other_key.string()},
       "❌ Cannot serve HTTPS: TLS key " + other_key.string() +
           " does not belong to the certificate " + cert_.string() + "\n"},
      {{"--tls-cert", missing.string(), "--tls-key", key_.string()},
       "❌ Cannot serve HTTPS: TLS certificate " + missing.string() +
           ": no such file or directory\n"},
      {{"--tls-cert", key_.string(), "--tls-key", key_.string()},
       "❌ Cannot serve HTTPS: TLS certificate " + key_.string() + ": "},
      {{"--tls-cert", cert_.string()},
       "❌ --tls-cert and --tls-key go together: give both or neither\n",
       true},
      {{"--tls-key", key_.string()},
       "❌ --tls-cert and --tls-key go together: give both or neither\n",
       true},
  };
  for (const Case& c : cases) {
    WebProgram program(QOR99_PROGRAM, Args(c.tls_args), work_.path(), port_, false);
    EXPECT_EQ(program.Wait(std::chrono::seconds(60)), 1) << c.message;
    EXPECT_THAT(c.on_stdout ? program.Out() : program.Err(), HasSubstr(c.message));
    // Refused before the service starts: no token was made or shown.
    EXPECT_EQ(program.Token(), "") << c.message;
  }
}

}  // namespace
}  // namespace qor99::web

// Logging in to a real OpenSSH server through pam_qor99.so: Debian's sshd on
// a loopback port with the module from the build tree, the QOR-99 program as
// the service (plain HTTP, or HTTPS with a test certificate), and Debian's
// ssh client on a pseudo-terminal. The tests read the link from the prompt,
// approve as the verification page does (or in Chromium, through the page
// itself), press Enter, and see `id` run as the test account - or see the
// login refused, with no shell, for each way a sign-in can fail.
//
// Every test ends by checking that neither sshd's log nor the module's holds
// the secret, a proof, or a sign-in code.
//
// Needs root (sshd, /etc/pam.d, the test account): skipped otherwise.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "openssh_server.h"
#include "pam/test_support.h"
#include "support/eventually.h"
#include "support/sample_identities.h"
#include "terminal_session.h"
#include "web/test_certificate.h"
#include "web/web_program.h"

extern char** environ;

namespace qor99::pam {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::OpenSSHServer;
using testing::TempDirectory;
using testing::TerminalSession;
using web::testing::WebProgram;
namespace fs = std::filesystem;

constexpr std::string_view kSecret = "correct horse battery";
constexpr std::string_view kPassphrase = "staple";
constexpr std::string_view kPageProof =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kPrompt = "Press Enter once you have approved the sign-in:";

// The owner of the test secret and its user identity 7, derived once per
// test program (PBKDF2 with 600000 iterations).
const test_support::MnemonicOwner& theOwner() {
  static const test_support::MnemonicOwner kOwner =
      test_support::SampleOwner(kSecret, kPassphrase, 7);
  return kOwner;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The link and its code, as the prompt shows them.
const std::regex& linkPattern() {
  static const std::regex kPattern(R"((https?://[^\s]+/verify/([0-9a-f]{64})\?user=[^\s]+))");
  return kPattern;
}

class OpenSSHSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: sshd, /etc/pam.d and a test account";
    ASSERT_EQ(::access("/usr/sbin/sshd", X_OK), 0) << "sshd missing (scripts/deps test)";
    account_ = testing::EnsureTestAccount();
    ASSERT_FALSE(account_.empty()) << "cannot create the test account";
    users_file_ = dir_.Write("pam-users", account_ + " " + theOwner().username + "\n", 0644);
    module_log_ = dir_.Path() + "/module.log";
    fs::create_directories(service_dir_);
  }

  void TearDown() override {
    if (IsSkipped()) return;
    // No credential in what sshd and the module wrote.
    const std::regex long_hex("[0-9a-f]{64}");
    for (const auto& [name, text] :
         {std::pair<std::string, std::string>{"sshd log", SSHLog()}, {"module log", ModuleLog()}}) {
      SCOPED_TRACE(name);
      EXPECT_THAT(text, Not(HasSubstr(std::string(kSecret))));
      EXPECT_THAT(text, Not(HasSubstr(theOwner().base_proof)));
      EXPECT_FALSE(std::regex_search(text, long_hex)) << text;
    }
  }

  // The QOR-99 program on a free port; over HTTPS with `certificate`.
  void StartService(const web::testing::TestCertificate* certificate = nullptr) {
    service_port_ = web::testing::FreePort();
    std::vector<std::string> args = {"--web", "internal", "--listen",
                                     "127.0.0.1:" + std::to_string(service_port_)};
    if (certificate != nullptr) {
      const std::string cert = dir_.Write("service-cert.pem", certificate->certificate_pem, 0644);
      const std::string key = dir_.Write("service-key.pem", certificate->key_pem, 0600);
      args.insert(args.end(), {"--tls-cert", cert, "--tls-key", key});
    }
    service_ = std::make_unique<WebProgram>(QOR99_PROGRAM, args, service_dir_, service_port_,
                                            certificate == nullptr);
    if (certificate != nullptr) {
      ca_file_ = dir_.Write("ca.pem", certificate->certificate_pem, 0644);
      ASSERT_TRUE(test_support::Eventually([&] {
        if (!service_->running()) return true;
        auto health = TLSClient()->Get("/health");
        return health && health->status == 200;
      }));
    }
    ASSERT_TRUE(service_->running()) << service_->Err();
  }

  // The module's arguments for the running service; the callback goes to
  // a closed loopback port, so approvals wait for the module's poll.
  std::string ModuleArguments(const std::string& extra = "") const {
    std::string scheme = ca_file_.empty() ? "http" : "https";
    std::string args = "url=" + scheme + "://127.0.0.1:" + std::to_string(service_port_) +
                       " users=" + users_file_ + " log_file=" + module_log_ +
                       " server_id=qor99-pam-test server_addr=127.0.0.1:" +
                       std::to_string(web::testing::FreePort());
    if (!ca_file_.empty()) args += " ca_file=" + ca_file_;
    return extra.empty() ? args : args + " " + extra;
  }

  void StartSSH(const std::string& module_arguments, const std::string& extra_config = "") {
    ssh_ = std::make_unique<OpenSSHServer>(dir_.Path(), QOR99_PAM_MODULE, module_arguments);
    ASSERT_TRUE(ssh_->Start(extra_config)) << ssh_->Log();
  }

  // `ssh <account>@127.0.0.1 id` on a terminal, keyboard-interactive only,
  // one attempt.
  std::unique_ptr<TerminalSession> Login() {
    return std::make_unique<TerminalSession>(
        std::vector<std::string>{
            "ssh", "-F", "/dev/null", "-p", std::to_string(ssh_->Port()), "-o",
            "UserKnownHostsFile=" + ssh_->KnownHosts(), "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "StrictHostKeyChecking=yes", "-o",
            "PreferredAuthentications=keyboard-interactive", "-o", "NumberOfPasswordPrompts=1",
            "-o", "ConnectTimeout=30", account_ + "@127.0.0.1", "id"},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.Path(), "LC_ALL=C.UTF-8",
                                 "TERM=xterm"});
  }

  // Waits for the link and the prompt; returns the link (empty if none came).
  std::string WaitForLink(TerminalSession& session) {
    std::smatch prompt = session.WaitFor(std::regex(std::string(kPrompt)));
    EXPECT_FALSE(prompt.empty()) << session.Transcript();
    std::smatch link = session.WaitFor(linkPattern(), std::chrono::seconds(0));
    return link.empty() ? "" : link[1].str();
  }
  static std::string CodeOf(const std::string& link) {
    std::smatch match;
    return std::regex_search(link, match, linkPattern()) ? match[2].str() : "";
  }

  std::unique_ptr<httplib::SSLClient> TLSClient() const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", service_port_);
    client->set_ca_cert_path(ca_file_.c_str());
    client->enable_server_certificate_verification(true);
    client->set_connection_timeout(0, 300000);
    client->set_read_timeout(60);
    return client;
  }

  // A POST to the service, as the verification page would make it.
  httplib::Result Post(const std::string& path, const json::Value& body) {
    if (!ca_file_.empty()) return TLSClient()->Post(path, json::Marshal(body), "application/json");
    return service_->Client().Post(path, json::Marshal(body), "application/json");
  }
  // Approves as the verification page does, with the owner's base proof
  // (or another).
  int Approve(const std::string& code, const std::string& base_proof) {
    json::Value body = {{"code", code},
                        {"proof", std::string(kPageProof)},
                        {"username", theOwner().username},
                        {"fingerprint", "0123456789abcdef"},
                        {"base_proof", base_proof}};
    httplib::Result reply = Post("/api/auth/approve", body);
    return reply ? reply->status : -1;
  }

  std::string ModuleLog() const { return readFile(module_log_); }
  std::string SSHLog() const { return ssh_ ? ssh_->Log() : ""; }
  std::string AuditLog() const { return readFile(service_dir_ + "/log/qor99/audit.log"); }
  bool ModuleLogShows(const std::string& text) const {
    return test_support::Eventually([&] { return ModuleLog().find(text) != std::string::npos; });
  }

  // The end of a refused login: the reason on the terminal, no shell.
  void ExpectRefused(TerminalSession& session, const std::string& reason) {
    int status = session.Wait();
    EXPECT_EQ(status, 255) << session.Transcript();
    EXPECT_THAT(session.Transcript(), HasSubstr(reason));
    EXPECT_THAT(session.Transcript(), HasSubstr("Permission denied"));
    EXPECT_THAT(session.Transcript(), Not(HasSubstr("uid=")));
  }
  // The end of a login that went through: `id` ran as the test account.
  void ExpectShell(TerminalSession& session) {
    int status = session.Wait();
    EXPECT_EQ(status, 0) << session.Transcript();
    EXPECT_THAT(session.Transcript(), HasSubstr("(" + account_ + ") gid="));
    EXPECT_THAT(SSHLog(), HasSubstr("Accepted keyboard-interactive/pam for " + account_));
    EXPECT_THAT(ModuleLog(),
                HasSubstr("user " + account_ + " signed in as " + theOwner().username));
  }

  TempDirectory dir_;
  std::string service_dir_ = dir_.Path() + "/service";
  std::string account_;
  std::string users_file_;
  std::string module_log_;
  std::string ca_file_;
  int service_port_ = 0;
  std::unique_ptr<WebProgram> service_;
  std::unique_ptr<OpenSSHServer> ssh_;
};

TEST_F(OpenSSHSignInTest, ApprovedSignInRunsTheCommandAsTheMappedAccount) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(StartSSH(ModuleArguments()));
  std::unique_ptr<TerminalSession> session = Login();
  const std::string link = WaitForLink(*session);
  ASSERT_FALSE(link.empty()) << session->Transcript();
  EXPECT_THAT(link, HasSubstr("http://127.0.0.1:" + std::to_string(service_port_) + "/verify/"));
  // The link as text, then its QR code drawn in half blocks.
  const std::string& shown = session->Transcript();
  EXPECT_THAT(shown, HasSubstr("QOR-99 sign-in: open this link and approve it with your secret:"));
  EXPECT_THAT(shown, HasSubstr("or scan this QR code:"));
  EXPECT_GE(std::count(shown.begin(), shown.end(), '\n'), 20);
  EXPECT_THAT(shown, HasSubstr("\u2588\u2588"));

  // Nothing goes through before the approval is there.
  EXPECT_EQ(Approve(CodeOf(link), std::string(64, '7')), 403);
  EXPECT_EQ(Approve(CodeOf(link), theOwner().base_proof), 200);
  session->Type("\r");
  ExpectShell(*session);
  EXPECT_THAT(AuditLog(), HasSubstr("API_AUTH_RESULT: Auth result delivered"));
}

TEST_F(OpenSSHSignInTest, OverHTTPSTheModulePollsUntilTheApprovalComes) {
  web::testing::TestCertificate certificate = web::testing::MakeTestCertificate();
  ASSERT_NO_FATAL_FAILURE(StartService(&certificate));
  ASSERT_NO_FATAL_FAILURE(StartSSH(ModuleArguments()));
  std::unique_ptr<TerminalSession> session = Login();
  const std::string link = WaitForLink(*session);
  ASSERT_THAT(link, HasSubstr("https://127.0.0.1:"));
  // Enter first: the module waits and looks for the result until it comes.
  session->Type("\r");
  ASSERT_TRUE(ModuleLogShows("waiting for the approval of user " + account_)) << ModuleLog();
  EXPECT_EQ(Approve(CodeOf(link), theOwner().base_proof), 200);
  ExpectShell(*session);
}

TEST_F(OpenSSHSignInTest, SignInLeftToExpireIsCancelled) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(StartSSH(ModuleArguments("timeout=1")));
  std::unique_ptr<TerminalSession> session = Login();
  ASSERT_FALSE(WaitForLink(*session).empty());
  session->Type("\r");
  ExpectRefused(*session, "QOR-99 sign-in failed: it was not approved in time.");
  EXPECT_THAT(ModuleLog(), HasSubstr("was not approved in time; cancelled"));
  EXPECT_TRUE(test_support::Eventually(
      [&] { return AuditLog().find("API_AUTH_CANCEL") != std::string::npos; }));
}

TEST_F(OpenSSHSignInTest, SignInCancelledAtTheServiceIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(StartSSH(ModuleArguments()));
  std::unique_ptr<TerminalSession> session = Login();
  const std::string link = WaitForLink(*session);
  session->Type("\r");
  ASSERT_TRUE(ModuleLogShows("waiting for the approval"));
  httplib::Result cancelled = Post("/api/auth/cancel", {{"code", CodeOf(link)}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 200);
  ExpectRefused(*session, "QOR-99 sign-in failed: the sign-in expired or was cancelled.");
  // A late approval finds nothing to approve.
  EXPECT_EQ(Approve(CodeOf(link), theOwner().base_proof), 404);
}

TEST_F(OpenSSHSignInTest, WhenSSHDEndsTheLoginTheSignInIsCancelled) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(StartSSH(ModuleArguments()));
  std::unique_ptr<TerminalSession> session = Login();
  ASSERT_FALSE(WaitForLink(*session).empty());
  session->Type("\r");
  ASSERT_TRUE(ModuleLogShows("waiting for the approval"));
  // sshd ends its authentication process with SIGTERM (login grace time
  // over, session process gone); the module's line names that process.
  std::smatch pid;
  const std::string log = ModuleLog();
  ASSERT_TRUE(std::regex_search(log, pid, std::regex(R"(\[(\d+)\]: waiting for the approval)")));
  ASSERT_EQ(::kill(std::stoi(pid[1].str()), SIGTERM), 0);
  EXPECT_TRUE(test_support::Eventually([&] {
    return AuditLog().find("API_AUTH_CANCEL") != std::string::npos;
  })) << AuditLog();
  EXPECT_TRUE(ModuleLogShows("ended by signal 15; cancelled"));
  EXPECT_NE(session->Wait(), 0);
  EXPECT_THAT(session->Transcript(), Not(HasSubstr("uid=")));
}

TEST_F(OpenSSHSignInTest, UnmappedUserIsRefusedWithoutAskingTheService) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  users_file_ = dir_.Write("pam-users", "somebody-else " + theOwner().username + "\n", 0644);
  ASSERT_NO_FATAL_FAILURE(StartSSH(ModuleArguments()));
  std::unique_ptr<TerminalSession> session = Login();
  EXPECT_EQ(session->Wait(), 255);
  EXPECT_THAT(session->Transcript(), AllOf(HasSubstr("Permission denied"), Not(HasSubstr("uid=")),
                                           Not(HasSubstr("/verify/"))));
  EXPECT_THAT(ModuleLog(),
              HasSubstr("user " + account_ + " has no QOR-99 username in " + users_file_));
  EXPECT_THAT(AuditLog(), Not(HasSubstr("API_AUTH")));
}

TEST_F(OpenSSHSignInTest, RefusedSetups) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::string writable_users =
      dir_.Write("writable-users", account_ + " " + theOwner().username + "\n", 0666);
  const std::string down = "http://127.0.0.1:" + std::to_string(web::testing::FreePort());
  struct Case {
    std::string name;
    std::string arguments;
    std::string told;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"the service down", ModuleArguments("url=" + down),
       "QOR-99 sign-in failed: the QOR-99 service cannot be reached.",
       "failed opening the sign-in: 127.0.0.1:"},
      {"a mapping file writable by others", ModuleArguments("users=" + writable_users),
       "QOR-99 sign-in is not available on this host; the system log says why.",
       "mapping file refused: " + writable_users + ": writable by group or others"},
      {"plain http to another host", ModuleArguments("url=http://qor.example:9990"),
       "QOR-99 sign-in is not available on this host; the system log says why.",
       "configuration refused: plain http:// is allowed only for a loopback address"},
  };
  ASSERT_NO_FATAL_FAILURE(StartSSH(cases[0].arguments));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ssh_->SetModuleArguments(c.arguments);
    std::unique_ptr<TerminalSession> session = Login();
    ExpectRefused(*session, c.told);
    EXPECT_THAT(ModuleLog(), HasSubstr(c.logged));
  }
  EXPECT_THAT(AuditLog(), Not(HasSubstr("API_AUTH")));
}

TEST_F(OpenSSHSignInTest, ACertificateThatDoesNotVerifyIsRefused) {
  web::testing::TestCertificate certificate = web::testing::MakeTestCertificate();
  ASSERT_NO_FATAL_FAILURE(StartService(&certificate));
  web::testing::TestCertificate other = web::testing::MakeTestCertificate();
  const std::string other_ca = dir_.Write("other-ca.pem", other.certificate_pem, 0644);
  // Another authority than the one that signed the service's certificate,
  // and the system's authorities, which know nothing of it.
  ASSERT_NO_FATAL_FAILURE(StartSSH(ModuleArguments("ca_file=" + other_ca)));
  for (const std::string& arguments :
       {ModuleArguments("ca_file=" + other_ca),
        "url=https://127.0.0.1:" + std::to_string(service_port_) + " users=" + users_file_ +
            " log_file=" + module_log_ + " server_addr=127.0.0.1:9"}) {
    SCOPED_TRACE(arguments);
    ssh_->SetModuleArguments(arguments);
    std::unique_ptr<TerminalSession> session = Login();
    ExpectRefused(*session,
                  "QOR-99 sign-in failed: the QOR-99 service's certificate is not trusted.");
    EXPECT_THAT(ModuleLog(), HasSubstr("failed opening the sign-in: 127.0.0.1:"));
  }
  // No request got through to the service: no sign-in was opened.
  EXPECT_THAT(AuditLog(), Not(HasSubstr("API_AUTH")));
}

// Approving in Chromium through the real verification page, with the
// person's secret: tests/pam/approve_in_browser.js decodes the QR code of
// the terminal, opens the link and types the secret.
class BrowserSignInTest : public OpenSSHSignInTest {
 protected:
  void SetUp() override {
    OpenSSHSignInTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access(QOR99_CHROMIUM, X_OK) != 0) GTEST_SKIP() << "Chromium missing (scripts/deps test)";
  }

  // Runs the browser script on the session's link; its exit status.
  int ApproveInBrowser(TerminalSession& session, const std::string& link, const std::string& secret,
                       const std::string& expect) {
    const std::string transcript = dir_.Write(
        "terminal.txt", "$ ssh " + account_ + "@127.0.0.1 id\n" + session.Transcript(), 0644);
    const std::string output = dir_.Path() + "/browser.log";
    std::vector<std::string> argv = {
        QOR99_NODE, std::string(QOR99_SOURCE_DIR) + "/tests/pam/approve_in_browser.js", link,
        transcript, expect};
    std::vector<std::string> env = {std::string("CHROMIUM=") + QOR99_CHROMIUM,
                                    std::string("NODE_PATH=") + QOR99_NODE_PATH,
                                    "QOR99_TEST_SECRET=" + secret,
                                    "QOR99_TEST_PASSPHRASE=" + std::string(kPassphrase),
                                    std::string("QOR99_SCREENSHOTS=") + QOR99_SCREENSHOTS,
                                    "HOME=" + dir_.Path(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> environment;
    for (const std::string& entry : env) environment.push_back(const_cast<char*>(entry.c_str()));
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = -1;
    bool ended = test_support::Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                          std::chrono::seconds(300), std::chrono::milliseconds(50));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    browser_output_ = readFile(output);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string browser_output_;
};

TEST_F(BrowserSignInTest, ApprovedOnTheVerificationPage) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(StartSSH(ModuleArguments()));
  std::unique_ptr<TerminalSession> session = Login();
  const std::string link = WaitForLink(*session);
  ASSERT_FALSE(link.empty());
  ASSERT_EQ(ApproveInBrowser(*session, link, std::string(kSecret), "approved"), 0)
      << browser_output_;
  session->Type("\r");
  ExpectShell(*session);
}

TEST_F(BrowserSignInTest, WrongSecretOnThePageEndsWithoutAShell) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  // The wait ends soon after the refusal: the module gives up after 5 s.
  ASSERT_NO_FATAL_FAILURE(StartSSH(ModuleArguments("timeout=5")));
  std::unique_ptr<TerminalSession> session = Login();
  const std::string link = WaitForLink(*session);
  ASSERT_FALSE(link.empty());
  ASSERT_EQ(ApproveInBrowser(*session, link, "somebody else's secret", "refused"), 0)
      << browser_output_;
  session->Type("\r");
  ExpectRefused(*session, "QOR-99 sign-in failed: it was not approved in time.");
  EXPECT_THAT(AuditLog(), HasSubstr("Identity proof mismatch"));
}

}  // namespace
}  // namespace qor99::pam

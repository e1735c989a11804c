/*
 * Signs a local user in through a remote service and reports the outcome as a PAM status.
 * Authenticate gathers the arguments and lets Login::Run read the configuration, map the local
 * user to a service username, open a sign-in and show its link; waitForApproval then polls until
 * the sign-in is approved, expires, times out, fails or is interrupted. Local checks come before
 * the first request, so a refused setup or unmapped user never reaches the service. Only an
 * approval for the mapped username gives PAM_SUCCESS. Finish must follow Run, once logging and
 * cancelling are done.
 */
#include "pam/authenticate.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/format.h"
#include "pam/conversation.h"
#include "pam/failure.h"
#include "pam/http_client.h"
#include "pam/interrupt_watch.h"
#include "pam/module_config.h"
#include "pam/module_log.h"
#include "pam/qr_text.h"
#include "pam/signin_client.h"
#include "pam/trusted_file.h"
#include "pam/user_map.h"

namespace qor99::pam {
namespace {

using Clock = std::chrono::steady_clock;

// The longest pause between two Collect calls; the last one is cut short at the deadline.
constexpr std::chrono::seconds kPollInterval{2};
constexpr size_t kMaxConfigBytes = 64 * 1024;
constexpr size_t kMaxUsersBytes = 1024 * 1024;

// What the user sees.
constexpr std::string_view kIntro =
    "QOR-99 sign-in: open this link and approve it with your secret:";
constexpr std::string_view kScanHint = "or scan this QR code:";
constexpr std::string_view kPrompt = "Press Enter once you have approved the sign-in: ";
constexpr std::string_view kNotAvailable =
    "QOR-99 sign-in is not available on this host; the system log says why.";
constexpr std::string_view kFailed = "QOR-99 sign-in failed: ";
constexpr std::string_view kExpired = "the sign-in expired or was cancelled.";
constexpr std::string_view kTimedOut = "it was not approved in time.";
constexpr std::string_view kOtherUsername = "it was approved for another QOR-99 username.";
constexpr std::string_view kNoAnswer = "the question could not be asked.";

// This host's name, the default server_addr.
Result<std::string> hostName() {
  // Zero-filled, with the last byte withheld from gethostname, so that a truncated name is still
  // terminated.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return Fail("the host name cannot be read; set server_addr=");
  }
  return std::string(name);
}

// One login: the steps of Authenticate with what they share.
class Login {
 public:
  Login(pam_handle_t* pamh, int flags, std::span<const std::string_view> args)
      : pamh_(pamh), args_(args), log_(pamh), conversation_(pamh, (flags & PAM_SILENT) != 0) {
    // Settle the log first, so that even a refused configuration is logged there.
    ModuleConfig early;
    (void)ApplyArguments(early, args_);  // its errors are reported by readConfig
    // Only a log file named in the arguments is known here; one named in the configuration file
    // takes effect in Run.
    if (!early.log_file.empty()) log_.UseFile(early.log_file);
  }

  int Run();

  // Restores the signal mask and hands on a signal that ended the wait.
  void Finish() {
    // There is no watch if Run ended before the wait began, and then nothing to restore.
    if (watch_) watch_->Release();
  }

 private:
  Result<ModuleConfig> readConfig();
  int refuseSetup(std::string_view what, const Error& cause);
  int fail(std::string_view user_text, const std::string& log_text);
  int failOn(const Error& error, std::string_view step);
  void cancel(SignInClient& client, std::string_view code);
  int waitForApproval(SignInClient& client, const OpenedSignIn& opened, Clock::time_point deadline);

  pam_handle_t* pamh_;
  // A view of the caller's vector, which must outlive this object.
  std::span<const std::string_view> args_;
  ModuleLog log_;
  Conversation conversation_;
  std::string local_user_;
  // The service username mapped to local_user_; the approval must be for exactly this name.
  std::string username_;
  // Empty until the wait begins, then kept until Finish, so that a signal is not raised again
  // before the sign-in is cancelled and logged.
  std::optional<InterruptWatch> watch_;
};

int Login::Run() {
  const char* user = nullptr;
  if (pam_get_user(pamh_, &user, nullptr) != PAM_SUCCESS || user == nullptr || *user == '\0') {
    log_.Write(LOG_ERR, "no user name to sign in");
    return PAM_AUTH_ERR;
  }
  local_user_ = user;

  Result<ModuleConfig> config = readConfig();
  if (!config) return refuseSetup("configuration", config.error());
  if (!config->log_file.empty()) log_.UseFile(config->log_file);
  Result<ServiceURL> service = CheckModuleConfig(*config);
  if (!service) return refuseSetup("configuration", service.error());
  if (!config->ca_file.empty()) {
    if (Result<> trusted = CheckTrustedFile(config->ca_file); !trusted) {
      return refuseSetup("ca_file", trusted.error());
    }
  }
  Result<std::string> users = ReadTrustedFile(config->users_file, kMaxUsersBytes);
  if (!users) return refuseSetup("mapping file", users.error());
  Result<std::optional<std::string>> mapped = FindMappedUsername(*users, local_user_);
  if (!mapped) return refuseSetup("mapping file " + config->users_file, mapped.error());
  // Two levels of result: an error above means that the mapping cannot be used, an empty value
  // here that it has no entry for this user, which gets its own PAM status.
  if (!*mapped) {
    log_.Write(LOG_NOTICE, Sprintf("user %s has no QOR-99 username in %s; refused without asking "
                                   "the service",
                                   local_user_.c_str(), config->users_file.c_str()));
    return PAM_USER_UNKNOWN;
  }
  username_ = std::move(**mapped);
  std::string server_addr = config->server_addr;
  if (server_addr.empty()) {
    Result<std::string> host = hostName();
    if (!host) return refuseSetup("configuration", host.error());
    server_addr = std::move(*host);
  }

  // Declared before the HTTP client, and so destroyed after it: libcurl must stay initialised
  // while the client exists.
  CurlSession curl;
  if (!curl.Ok()) return failOn(Error("libcurl cannot be initialised"), "starting");
  Result<std::unique_ptr<HTTPClient>> http = HTTPClient::Create(*service, config->ca_file);
  if (!http) return failOn(http.error(), "connecting");
  SignInClient client(**http);
  // Taken before the request, so that its duration counts. With 300 s of validity, a timeout of
  // 120 s and an answer after 3 s, 117 s remain.
  const Clock::time_point opened_at = Clock::now();
  Result<OpenedSignIn> opened = client.Open(username_, server_addr, config->server_id);
  if (!opened) return failOn(opened.error(), "opening the sign-in");
  log_.Write(LOG_INFO, Sprintf("sign-in opened for user %s as %s at %s", local_user_.c_str(),
                               username_.c_str(), service->HostAndPort().c_str()));
  const Clock::time_point deadline =
      opened_at + std::min<std::chrono::seconds>(opened->expires_in, config->timeout);

  std::vector<SecureString> lines = {SecureString(kIntro), opened->verify_url};
  // The QR code is a convenience: if it cannot be drawn, the link alone is shown and the sign-in
  // goes on.
  if (Result<std::vector<std::string>> qr = DrawQRCode(opened->verify_url); qr) {
    lines.emplace_back(kScanHint);
    for (const std::string& line : *qr) lines.emplace_back(line);
  } else {
    log_.Write(LOG_NOTICE, "no QR code: " + qr.error().Message());
  }
  // Pressing Enter proves nothing by itself; it only starts the polling, and the service's answer
  // decides. Time spent at the prompt counts against the deadline already set.
  if (Result<> answered = conversation_.ShowAndAsk(lines, kPrompt); !answered) {
    cancel(client, opened->code);
    return fail(kNoAnswer, Sprintf("sign-in for user %s cancelled: %s", local_user_.c_str(),
                                   answered.error().Message().c_str()));
  }
  return waitForApproval(client, *opened, deadline);
}

int Login::waitForApproval(SignInClient& client, const OpenedSignIn& opened,
                           Clock::time_point deadline) {
  // Started only after the prompt has returned, and before the first request of the wait.
  watch_.emplace();
  log_.Write(LOG_INFO, "waiting for the approval of user " + local_user_);
  // Shared by the two places that notice a signal. It cancels and logs but shows the user no
  // message; the signal itself is handed on by Finish.
  auto interrupted = [&] {
    cancel(client, opened.code);
    log_.Write(LOG_NOTICE, Sprintf("sign-in for user %s ended by signal %d; cancelled",
                                   local_user_.c_str(), watch_->Signal()));
    return PAM_AUTH_ERR;
  };

  // The time the code has left, by the service's clock.
  Result<SignInOutcome> status = client.Status(opened.code);
  if (!status) {
    cancel(client, opened.code);
    return failOn(status.error(), "asking for the status");
  }
  // An expired or cancelled sign-in is already over, so there is nothing to cancel.
  if (status->state == SignInState::kExpired) {
    return fail(kExpired,
                Sprintf("sign-in for user %s expired or was cancelled", local_user_.c_str()));
  }
  // Can only shorten the wait: with 100 s left here, an answer of 40 s cuts it to 40 s, while one
  // of 200 s changes nothing.
  deadline = std::min(deadline, Clock::now() + status->expires_in);

  // The deadline is checked after Collect, so a user who pressed Enter late still gets one request
  // for the result before the timeout.
  for (;;) {
    if (watch_->Interrupted()) return interrupted();
    Result<SignInOutcome> outcome = client.Collect(opened.code);
    if (!outcome) {
      cancel(client, opened.code);
      return failOn(outcome.error(), "asking for the result");
    }
    // Without the name comparison, anyone with an account at the service could approve a login as
    // another local user.
    if (outcome->state == SignInState::kApproved) {
      // The service hands an approval out once: the sign-in is gone now.
      if (outcome->username == username_) {
        log_.Write(LOG_INFO,
                   Sprintf("user %s signed in as %s", local_user_.c_str(), username_.c_str()));
        return PAM_SUCCESS;
      }
      return fail(kOtherUsername,
                  Sprintf("sign-in for user %s was approved for %s, not %s", local_user_.c_str(),
                          outcome->username.c_str(), username_.c_str()));
    }
    if (outcome->state == SignInState::kExpired) {
      return fail(kExpired,
                  Sprintf("sign-in for user %s expired or was cancelled", local_user_.c_str()));
    }
    // Read once for both the check and the pause, so the time waited for below is always later
    // than this reading.
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      cancel(client, opened.code);
      return fail(kTimedOut, Sprintf("sign-in for user %s was not approved in time; cancelled",
                                     local_user_.c_str()));
    }
    // With 1 s left the pause is 1 s, not 2, and the loop then collects one last time before it
    // times out. True means that a signal came.
    if (watch_->WaitUntil(std::min(now + kPollInterval, deadline))) return interrupted();
  }
}

Result<ModuleConfig> Login::readConfig() {
  ModuleConfig from_args;
  // The arguments are applied twice: here to learn which configuration file to read, and below
  // over that file's values. Nothing else of from_args is used.
  if (Result<> applied = ApplyArguments(from_args, args_); !applied) {
    return Wrap("module arguments", applied.error());
  }
  ModuleConfig config;
  Result<std::string> text = ReadTrustedFile(from_args.config_file, kMaxConfigBytes);
  if (text) {
    // Applied to a fresh configuration, so that values from the arguments reach it only in the
    // later step.
    if (Result<> applied = ApplyConfigText(config, *text); !applied) {
      return Wrap(from_args.config_file, applied.error());
    }
  } else if (from_args.config_file_given ||
             !text.error().Is(std::errc::no_such_file_or_directory)) {
    // Only the default file may be missing.
    return std::unexpected(text.error());
  }
  // The arguments win over the file.
  if (Result<> applied = ApplyArguments(config, args_); !applied) {
    return Wrap("module arguments", applied.error());
  }
  return config;
}

int Login::refuseSetup(std::string_view what, const Error& cause) {
  // The cause goes to the log alone; the user gets a general text that names no file or setting.
  log_.Write(LOG_ERR, std::string(what) + " refused: " + cause.Message());
  conversation_.Tell(kNotAvailable);
  return PAM_AUTH_ERR;
}

int Login::fail(std::string_view user_text, const std::string& log_text) {
  log_.Write(LOG_NOTICE, log_text);
  std::string line(kFailed);
  line.append(user_text);
  conversation_.Tell(line);
  return PAM_AUTH_ERR;
}

int Login::failOn(const Error& error, std::string_view step) {
  std::optional<Failure> kind = FailureOf(error);
  // An error of no known kind is shown to the user as an unreachable service, while the log keeps
  // its own message.
  std::string text(FailureText(kind.value_or(Failure::kUnreachable)));
  text += ".";
  // The step is a view that need not end in a zero, hence the explicit length.
  log_.Write(LOG_ERR, Sprintf("sign-in for user %s failed %.*s: %s", local_user_.c_str(),
                              static_cast<int>(step.size()), step.data(), error.Message().c_str()));
  conversation_.Tell(std::string(kFailed) + text);
  return PAM_AUTH_ERR;
}

void Login::cancel(SignInClient& client, std::string_view code) {
  // A failed cancellation is only logged: the login is ending anyway, and the caller's status
  // stands.
  if (Result<> cancelled = client.Cancel(code); !cancelled) {
    log_.Write(LOG_NOTICE, Sprintf("cancelling the sign-in of user %s failed: %s",
                                   local_user_.c_str(), cancelled.error().Message().c_str()));
  }
}

}  // namespace

int Authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  // Holds views of PAM's strings and must live as long as `login`, which keeps a span of it.
  std::vector<std::string_view> args;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr) args.emplace_back(argv[i]);
  }
  Login login(pamh, flags, args);
  int status = login.Run();
  // Last of all: a signal that ended the wait is raised again here.
  login.Finish();
  return status;
}

}  // namespace qor99::pam

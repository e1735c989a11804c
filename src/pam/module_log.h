// The module's log lines: to syslog with the facility LOG_AUTHPRIV (through
// pam_syslog, which names the module and the PAM service), or, with the
// setting log_file=, appended to that file instead (created with mode 0600;
// a symbolic link is not followed). A line that cannot be written to the file
// goes to syslog.
//
// Lines carry local and QOR-99 user names, outcomes and causes, and never a
// sign-in code, link, secret or token: callers pass texts that hold none.
// Control characters in a line (a user name comes from the client) are
// written as "?", so one event is always one line.
//
// Thread safety: one ModuleLog is used by one thread.
#pragma once

#include <security/pam_modules.h>

#include <string>
#include <string_view>

namespace qor99::pam {

class ModuleLog {
 public:
  explicit ModuleLog(pam_handle_t* pamh) : pamh_(pamh) {}

  // Writes the following lines to `path` (absolute) instead of syslog.
  void UseFile(std::string path) { file_ = std::move(path); }

  // One line with a syslog priority (LOG_ERR, LOG_NOTICE, LOG_INFO).
  void Write(int priority, std::string_view line);

 private:
  void toSyslog(int priority, const std::string& line);

  pam_handle_t* pamh_;
  std::string file_;
};

}  // namespace qor99::pam

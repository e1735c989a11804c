// The module's settings: `key=value` words in the PAM configuration line and,
// optionally, in a configuration file (/etc/qor99/pam.conf unless `config=`
// names another), one setting a line.
//
// The file is read first, then the arguments, which override it. Settings:
//
//   url=          the service, "https://host[:port][/prefix]" (required)
//   ca_file=      PEM file of the certificate authorities to trust instead of
//                 the system's
//   server_id=    this server's ID, sent with the sign-in
//   server_addr=  this server's address, sent with the sign-in and shown on
//                 the approval page (default: the host name)
//   users=        the mapping file (default /etc/qor99/pam-users)
//   timeout=      the longest wait for the approval, 1 to 3600 seconds
//                 (default 300, the life of a sign-in)
//   log_file=     write the module's log lines to this file instead of
//                 syslog (for debugging)
//   config=       the configuration file (module arguments only)
//
// Paths must be absolute. An unknown or malformed setting is an error: the
// module then refuses to run rather than guess. There is no setting that
// turns certificate checks off.
//
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "pam/service_url.h"

namespace qor99::pam {

inline constexpr std::string_view kDefaultConfigFile = "/etc/qor99/pam.conf";
inline constexpr std::string_view kDefaultUsersFile = "/etc/qor99/pam-users";
inline constexpr std::chrono::seconds kDefaultTimeout{300};
inline constexpr std::chrono::seconds kMaxTimeout{3600};
// Longest server_id and server_addr the service accepts, in bytes.
inline constexpr size_t kMaxServerFieldBytes = 256;

struct ModuleConfig {
  std::string url;
  std::string ca_file;
  std::string server_id;
  std::string server_addr;
  std::string users_file = std::string(kDefaultUsersFile);
  std::chrono::seconds timeout = kDefaultTimeout;
  std::string log_file;
  std::string config_file = std::string(kDefaultConfigFile);
  bool config_file_given = false;  // config= was among the arguments
};

// Applies one "key=value" setting. `from_file` refuses `config=`. Errors:
// "unknown setting \"<key>\"", "\"<key>\" needs a value (<key>=...)",
// "<key> must be an absolute path", "timeout must be a whole number of
// seconds from 1 to 3600", "server_id is too long", "server_addr is too
// long", "<key> must not contain blanks or control characters",
// "config= is a module argument, not a setting of the file".
Result<> ApplySetting(ModuleConfig& config, std::string_view setting, bool from_file = false);

// Applies the settings of a configuration file: one "key = value" a line
// (blanks around "=" allowed), blank lines and "#" comments ignored. Errors:
// "line <n>: <cause of ApplySetting>".
Result<> ApplyConfigText(ModuleConfig& config, std::string_view text);

// Applies the module arguments in order (each as ApplySetting).
Result<> ApplyArguments(ModuleConfig& config, std::span<const std::string_view> args);

// Checks what only the whole configuration can tell: the url is set and
// acceptable (see ParseServiceURL). Errors: "url is not set (url=https://...)",
// or ParseServiceURL's.
Result<ServiceURL> CheckModuleConfig(const ModuleConfig& config);

}  // namespace qor99::pam

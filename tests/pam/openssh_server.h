// A real OpenSSH server (Debian's sshd) for the module's end-to-end tests,
// started from a configuration in a temporary directory: its own host key,
// PID file and sshd_config, listening on a free loopback port, with
// keyboard-interactive authentication through PAM only.
//
// sshd names its PAM service after the name it was started under, so each
// server is started through a link named "qor99-pam-test-<pid>" (the test
// process's ID) and its PAM service file, which loads the module from the
// build tree, is /etc/pam.d/qor99-pam-test-<pid>: written when the server is
// made, rewritten by `SetModuleArguments`, removed when the server is
// destroyed (files left by test processes that no longer run are removed
// too). This needs root, as sshd itself does.
//
// Thread safety: one server is used by one thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace qor99::pam::testing {

class OpenSSHServer {
 public:
  // Prepares the server in `directory` (host key, configuration, PAM service
  // file with `module_arguments`); `module` is the path of pam_qor99.so.
  OpenSSHServer(const std::string& directory, const std::string& module,
                const std::string& module_arguments);
  // Stops sshd (SIGTERM) and removes the PAM service file.
  ~OpenSSHServer();
  OpenSSHServer(const OpenSSHServer&) = delete;
  OpenSSHServer& operator=(const OpenSSHServer&) = delete;

  // Starts sshd with `extra_config` lines added to its configuration; true
  // once it listens (false, with its log telling why, if it ended).
  bool Start(const std::string& extra_config = "");
  // Replaces the module's arguments: logins from now on use them.
  void SetModuleArguments(const std::string& module_arguments);

  int Port() const { return port_; }
  // The PAM service name (and the name sshd runs under).
  const std::string& Service() const { return service_; }
  // sshd's own log (-E).
  std::string Log() const;
  // A known_hosts file that names this server's host key.
  const std::string& KnownHosts() const { return known_hosts_; }

 private:
  std::string directory_;
  std::string module_;
  std::string service_;
  std::string pam_file_;
  std::string known_hosts_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The local account the tests log in as ("qor99-pam-test"), created as a
// system account without password or home directory if it does not exist.
// It is left in place for later runs. Returns its name; empty on failure.
std::string EnsureTestAccount();

}  // namespace qor99::pam::testing

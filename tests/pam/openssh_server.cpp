/*
 * Runs a real sshd on a loopback port, with a PAM service file of its own in /etc/pam.d that puts
 * the module under test in charge of authentication. The constructor prepares the host key,
 * known_hosts, a link to sshd and the PAM file; Start writes the configuration, spawns sshd and
 * waits until its log says it listens; the destructor stops it and removes the PAM file. The port
 * is chosen once, in the constructor, and has to match in known_hosts, the configuration and the
 * awaited log line. All this needs the right to write to /etc/pam.d.
 */
#include "openssh_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/eventually.h"

extern char** environ;

namespace qor99::pam::testing {
namespace {

constexpr const char* kSSHD = "/usr/sbin/sshd";
constexpr const char* kPAMDirectory = "/etc/pam.d";
constexpr std::string_view kServicePrefix = "qor99-pam-test-";
constexpr const char* kTestAccount = "qor99-pam-test";

// A file that cannot be opened gives an empty string. Callers count on that for a log not yet
// created and for a process that has just left /proc.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  {
    // The inner block closes the stream, so the text is written out before the mode is set; chmod
    // then gives that exact mode whatever the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// Runs a command to its end, its output to /dev/null; its exit status.
int run(const std::vector<std::string>& argv) {
  // The pointers lead into the strings of `argv`, which outlive the spawn; the list must end in a
  // null pointer.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error directly. A command that did not start and one killed by a
  // signal both give -1, so a nonzero result covers every failure.
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binds to port 0 to have the kernel choose, notes the number and closes the socket so that sshd
// can bind it. Returns 0 on failure.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// PAM service files of test processes that are gone (killed before they
// could clean up).
void removeStaleServiceFiles() {
  DIR* dir = ::opendir(kPAMDirectory);
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(kServicePrefix)) continue;
    long pid = std::strtol(entry->d_name + kServicePrefix.size(), nullptr, 10);
    // "qor99-pam-test-1234" gives 1234; a name without digits gives 0 and is skipped, as kill
    // would take 0 for the caller's own process group. Signal 0 only asks whether the process
    // exists, and only ESRCH means it is gone: EPERM comes from a live process of another user.
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      // Copied, because the next readdir may overwrite the entry; the files are unlinked only
      // after the directory has been read.
      stale.emplace_back(name);
    }
  }
  ::closedir(dir);
  for (const std::string& name : stale) ::unlink((std::string(kPAMDirectory) + "/" + name).c_str());
}

// True when some process has `parent` as its parent.
bool hasChildren(pid_t parent) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    // "/proc/<pid>/stat": "<pid> (<name>) <state> <ppid> ..."; the name may hold blanks.
    std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
    // The name may hold a ")" as well, so the last one counts: "12 (a) b) S 7" leaves " S 7",
    // hence state S and parent 7.
    size_t close = stat.rfind(')');
    // The process ended after its entry was listed, so there was nothing to read.
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::string EnsureTestAccount() {
  // Test processes running at the same time may race to create it (useradd
  // then fails, or finds /etc/passwd locked): try until it exists.
  bool exists = test_support::Eventually(
      [] {
        if (::getpwnam(kTestAccount) != nullptr) return true;
        (void)run({"useradd", "--system", "--no-create-home", "--home-dir", "/", "--shell",
                   "/bin/sh", kTestAccount});
        // The account decides, not the exit status of useradd, which also fails when another
        // process has just created it.
        return ::getpwnam(kTestAccount) != nullptr;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  // An empty name tells the caller that no account appeared within 60 seconds.
  return exists ? kTestAccount : "";
}

// The process id in the service name keeps test processes that run at once apart; two servers
// alive in one process would share a PAM file. `directory` should be fresh, since ssh-keygen asks
// before replacing a key and the link cannot be made twice.
OpenSSHServer::OpenSSHServer(const std::string& directory, const std::string& module,
                             const std::string& module_arguments)
    : directory_(directory),
      module_(module),
      service_(std::string(kServicePrefix) + std::to_string(::getpid())),
      pam_file_(std::string(kPAMDirectory) + "/" + service_),
      known_hosts_(directory + "/known_hosts") {
  removeStaleServiceFiles();
  const std::string key = directory_ + "/host_key";
  if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key}) != 0) {
    // ASSERT macros cannot be used in a constructor, so the failure is recorded and construction
    // goes on.
    ADD_FAILURE() << "ssh-keygen failed";
  }
  port_ = freePort();
  std::istringstream public_key(readFile(key + ".pub"));
  std::string type;
  std::string blob;
  public_key >> type >> blob;
  writeFile(known_hosts_, "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + blob + "\n",
            0644);
  // sshd runs under the service's name: that is the PAM service it uses.
  if (::symlink(kSSHD, (directory_ + "/" + service_).c_str()) != 0) {
    ADD_FAILURE() << "cannot link " << kSSHD;
  }
  // The privilege separation directory, made at boot on a Debian system.
  ::mkdir("/run/sshd", 0755);
  SetModuleArguments(module_arguments);
}

OpenSSHServer::~OpenSSHServer() {
  // pid_ is positive only while there is a child to stop. Start sets it back to -1 otherwise, and
  // kill with -1 would signal every process it may reach.
  if (pid_ > 0) {
    // The connections end first, so that the listener reaps their processes
    // rather than leaving them to init.
    (void)test_support::Eventually([&] { return !hasChildren(pid_); }, std::chrono::seconds(10),
                                   std::chrono::milliseconds(20));
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ::unlink(pam_file_.c_str());
}

// PAM reads the service file when a sign-in begins, so a call while sshd runs takes effect from
// the next connection on.
void OpenSSHServer::SetModuleArguments(const std::string& module_arguments) {
  // The module is the only auth entry, so its result decides; account and session always succeed,
  // and password changes are denied.
  writeFile(pam_file_,
            "# QOR-99 PAM module test (" + directory_ + "); removed after the test.\n" +
                "auth required " + module_ + " " + module_arguments + "\n" +
                "account required pam_permit.so\n"
                "session required pam_permit.so\n"
                "password required pam_deny.so\n",
            0644);
}

bool OpenSSHServer::Start(const std::string& extra_config) {
  const std::string config = directory_ + "/sshd_config";
  const std::string log = directory_ + "/sshd.log";
  // Only keyboard-interactive is left on, so every login goes through PAM. sshd keeps the first
  // value it meets for most keywords, so `extra_config` at the end adds settings rather than
  // replacing these, unless it opens a Match block.
  writeFile(config,
            "Port " + std::to_string(port_) +
                "\n"
                "ListenAddress 127.0.0.1\n"
                "HostKey " +
                directory_ + "/host_key\nPidFile " + directory_ +
                "/sshd.pid\n"
                "UsePAM yes\n"
                "KbdInteractiveAuthentication yes\n"
                "PasswordAuthentication no\n"
                "PubkeyAuthentication no\n"
                "AuthenticationMethods keyboard-interactive\n"
                "PermitRootLogin no\n"
                "AuthorizedKeysFile none\n"
                "UseDNS no\n"
                "PrintMotd no\n"
                "PrintLastLog no\n"
                "LogLevel VERBOSE\n" +
                extra_config,
            0644);
  const std::string program = directory_ + "/" + service_;
  // sshd insists on being started by an absolute path, so `directory` must be absolute. -D keeps
  // it in the foreground, which makes pid_ the listener itself rather than a parent that exits at
  // once.
  std::vector<std::string> argv = {program, "-D", "-f", config, "-E", log};
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Catches what sshd prints before it opens the log itself; appending keeps the two writers from
  // overwriting each other.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // A small fixed environment, so nothing set in the test process reaches sshd or the module.
  char* env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    return false;
  }
  const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_);
  bool ended = false;
  test_support::Eventually([&] {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its number may be reused, so the destructor must not signal
      // it. Returning true ends the wait early, and `ended` marks it as a failure.
      pid_ = -1;
      ended = true;
      return true;
    }
    return readFile(log).find(listening) != std::string::npos;
  });
  // The wait also ends with true when sshd has exited, so its result is not used and the log is
  // read again. After a timeout this gives false, and the destructor still stops the process.
  return !ended && readFile(log).find(listening) != std::string::npos;
}

// Empty before Start has created the log.
std::string OpenSSHServer::Log() const { return readFile(directory_ + "/sshd.log"); }

}  // namespace qor99::pam::testing

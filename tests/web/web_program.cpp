#include "web_program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/eventually.h"

extern char** environ;

namespace qor99::web::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

WebProgram::WebProgram(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& directory, int port, bool wait)
    : port_(port), directory_(directory) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "stdout.txt",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "stderr.txt",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (!wait || pid_ < 0) return;

  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(0, 200000);
  // Until it answers its health probe, or has ended.
  test_support::Eventually(
      [&] {
        if (!running()) return true;
        auto health = client.Get("/health");
        return health && health->status == 200;
      },
      test_support::kEventuallyDeadline, std::chrono::milliseconds(20));
}

WebProgram::~WebProgram() {
  if (running()) Stop();
}

bool WebProgram::running() const {
  if (pid_ < 0) return false;
  if (status_ != -1) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    const_cast<WebProgram*>(this)->status_ = DecodeStatus(status);
    return false;
  }
  return done == 0;
}

std::string WebProgram::Token() const {
  static const std::regex kTokenLine("🔐 Access token: ([0-9a-f]+)\n");
  std::smatch match;
  std::string err = Err();
  return std::regex_search(err, match, kTokenLine) ? match[1].str() : "";
}

std::string WebProgram::Out() const { return ReadFile(directory_ / "stdout.txt"); }
std::string WebProgram::Err() const { return ReadFile(directory_ / "stderr.txt"); }

int WebProgram::Wait(std::chrono::seconds limit) {
  for (auto deadline = Clock::now() + limit; running();) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = -1;
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

int WebProgram::Stop() {
  if (running()) ::kill(pid_, SIGTERM);
  return Wait(std::chrono::seconds(60));
}

httplib::Client WebProgram::Client() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(10);
  client.set_read_timeout(60);
  return client;
}

}  // namespace qor99::web::testing

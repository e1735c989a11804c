#include "support/postgres_cluster.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace qor99::test_support {
namespace {

constexpr const char* kPostgresRoot = "/usr/lib/postgresql";
constexpr const char* kUser = "qor99";
// The account the server runs as when the tests run as root.
constexpr const char* kUnprivileged = "nobody";

// Runs `arguments` (no shell), its output appended to `log`; the exit status.
int run(const std::vector<std::string>& arguments, const std::string& log) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::string> PostgresCluster::BinaryDirectory() {
  std::vector<int> versions;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kPostgresRoot, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }) &&
        ::access((entry.path() / "bin" / "initdb").c_str(), X_OK) == 0) {
      versions.push_back(std::atoi(name.c_str()));
    }
  }
  if (versions.empty()) return std::nullopt;
  return std::string(kPostgresRoot) + "/" + std::to_string(std::ranges::max(versions)) + "/bin";
}

PostgresCluster::PostgresCluster(std::string binaries, std::string directory, std::string account)
    : binaries_(std::move(binaries)),
      directory_(std::move(directory)),
      account_(std::move(account)) {}

int PostgresCluster::runAsOwner(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command;
  if (!account_.empty()) command = {"runuser", "-u", account_, "--"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run(command, directory_ + "/commands.log");
}

std::unique_ptr<PostgresCluster> PostgresCluster::Create(std::string& why) {
  std::optional<std::string> binaries = BinaryDirectory();
  if (!binaries) {
    why =
        "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb; scripts/deps test "
        "installs it)";
    return nullptr;
  }
  char templ[] = "/tmp/qor99-pg-XXXXXX";
  if (::mkdtemp(templ) == nullptr) {
    why = "cannot make a temporary directory";
    return nullptr;
  }
  std::string account;
  if (::geteuid() == 0) {
    const passwd* entry = ::getpwnam(kUnprivileged);
    if (entry == nullptr || ::chown(templ, entry->pw_uid, entry->pw_gid) != 0) {
      why = "cannot hand the cluster's directory to the account nobody";
      std::filesystem::remove_all(templ);
      return nullptr;
    }
    account = kUnprivileged;
  }
  std::unique_ptr<PostgresCluster> cluster(new PostgresCluster(*binaries, templ, account));
  const std::string data = cluster->directory_ + "/data";
  if (cluster->runAsOwner({*binaries + "/initdb", "--pgdata=" + data,
                           std::string("--username=") + kUser, "--auth=trust", "--encoding=UTF8",
                           "--locale=C", "--no-sync"}) != 0) {
    why = "initdb failed: " + readFile(cluster->directory_ + "/commands.log");
    return nullptr;
  }
  if (!cluster->Start()) {
    why = "the PostgreSQL server did not start: " + readFile(cluster->directory_ + "/server.log");
    return nullptr;
  }
  return cluster;
}

PostgresCluster::~PostgresCluster() {
  if (std::filesystem::exists(directory_ + "/data/postmaster.pid")) (void)Stop();
  std::error_code error;
  std::filesystem::remove_all(directory_, error);
}

bool PostgresCluster::Start() {
  // Only the socket in our directory; durability costs nothing in a test.
  const std::string options = "-c listen_addresses='' -k " + directory_ +
                              " -c fsync=off -c full_page_writes=off -c max_connections=100";
  return runAsOwner({binaries_ + "/pg_ctl", "-D", directory_ + "/data", "-l",
                     directory_ + "/server.log", "-o", options, "-w", "-t", "120", "start"}) == 0;
}

bool PostgresCluster::Stop() {
  return runAsOwner({binaries_ + "/pg_ctl", "-D", directory_ + "/data", "-m", "immediate", "-w",
                     "-t", "120", "stop"}) == 0;
}

std::string PostgresCluster::NewDatabase() {
  const std::string name =
      "test_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
  run({binaries_ + "/psql", "-X", "-q", "-h", directory_, "-U", kUser, "-d", "postgres", "-c",
       "CREATE DATABASE " + name},
      directory_ + "/psql.log");
  return "postgresql://" + std::string(kUser) + "@/" + name + "?host=" + directory_;
}

std::string PostgresCluster::Dump(const std::string& uri) const {
  const std::string out = directory_ + "/dump-" + std::to_string(::getpid()) + ".sql";
  ::unlink(out.c_str());
  run({binaries_ + "/pg_dump", "--data-only", "--inserts", "-f", out, uri},
      directory_ + "/dump.log");
  std::string text = readFile(out);
  ::unlink(out.c_str());
  return text;
}

PostgresCluster* SharedPostgresCluster(std::string& why) {
  static std::once_flag once;
  static std::unique_ptr<PostgresCluster> cluster;
  static std::string reason;
  std::call_once(once, [] {
    cluster = PostgresCluster::Create(reason);
    // Removed when the test executable ends.
  });
  why = reason;
  return cluster.get();
}

}  // namespace qor99::test_support

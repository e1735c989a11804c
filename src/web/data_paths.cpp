#include "web/data_paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "audit/logger.h"
#include "registry/token_database.h"
#include "web/registry_api.h"

namespace qor99::web {
namespace {

namespace fs = std::filesystem;

// "./data/identities" is "data/identities" under the base.
fs::path under(const fs::path& base, std::string_view relative) {
  return (base / fs::path(relative)).lexically_normal();
}

Result<> makeDirectory(const fs::path& directory, std::string_view shown) {
  std::error_code error;
  const fs::file_status status = fs::status(directory, error);
  if (fs::is_directory(status)) return {};
  if (fs::exists(status)) return Fail("--data-dir " + std::string(shown) + ": not a directory");
  fs::create_directories(directory, error);
  if (error) return Fail("--data-dir " + std::string(shown) + ": " + error.message());
  ::chmod(directory.c_str(), 0700);
  return {};
}

}  // namespace

Result<DataPaths> ResolveDataPaths(std::string_view data_dir) {
  std::error_code error;
  fs::path base = fs::current_path(error);
  if (error) return Fail("--data-dir: cannot read the working directory: " + error.message());
  if (!data_dir.empty()) {
    base = (base / fs::path(data_dir)).lexically_normal();
    if (Result<> made = makeDirectory(base, data_dir); !made) return std::unexpected(made.error());
  }
  // Without a trailing separator ("/srv/qor99/" names "/srv/qor99").
  if (base.has_relative_path() && !base.has_filename()) base = base.parent_path();

  DataPaths paths;
  paths.base = base.string();
  paths.audit_directory = under(base, audit::kLogDirectory).string();
  paths.audit_log = (under(base, audit::kLogDirectory) / audit::kLogFileName).string();
  paths.token_directory = under(base, registry::kTokenDirectory).string();
  paths.token_database =
      (under(base, registry::kTokenDirectory) / registry::kTokenFileName).string();
  paths.identity_directory = under(base, kIdentityDirectory).string();
  return paths;
}

std::vector<std::string> DataPathLines(const DataPaths& paths) {
  return {"📋 Audit log: " + paths.audit_log, "📋 Token database: " + paths.token_database,
          "📋 Identity files: " + paths.identity_directory + "/"};
}

}  // namespace qor99::web

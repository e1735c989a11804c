// Where the web service keeps its files: the audit log, the token database and
// the identity files, all under one base directory (--data-dir, else the
// working directory), as absolute paths, so that the start-up lines can say
// exactly where they are.
//
// Pure apart from reading the working directory and creating the base
// directory; called once by the web start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qor99::web {

struct DataPaths {
  std::string base;                // the base directory
  std::string audit_directory;     // <base>/log/qor99
  std::string audit_log;           // <base>/log/qor99/audit.log
  std::string token_directory;     // <base>/data/qor99
  std::string token_database;      // <base>/data/qor99/tokens.json
  std::string identity_directory;  // <base>/data/identities
};

// The paths under `data_dir` (empty: the working directory), made absolute
// and normalised. A `data_dir` that does not exist yet is created (mode
// 0700, with its parents). Fails with "--data-dir <dir>: <cause>" when it
// exists but is no directory or cannot be created, or when the working
// directory cannot be read.
Result<DataPaths> ResolveDataPaths(std::string_view data_dir);

// The start-up lines that name the files: "📋 Audit log: <path>",
// "📋 Token database: <path>", "📋 Identity files: <directory>/".
std::vector<std::string> DataPathLines(const DataPaths& paths);

}  // namespace qor99::web

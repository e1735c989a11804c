#include "store/file_name.h"

namespace qor99::store {

std::string IdentityFileName(const engine::Identity& identity) {
  // Built by concatenation rather than printf so that a NUL byte inside an ID
  // stays in the name, where `IsPlainFileName` sees it.
  if (identity.type == engine::kIdentityServer) {
    return "server_" + identity.server_id + std::string(kIdentityFileSuffix);
  }
  std::string user = identity.user_identity;
  for (char& c : user) {
    if (c == ':' || c == '.') c = '_';
  }
  return "user_" + user + "_" + std::to_string(identity.index) + std::string(kIdentityFileSuffix);
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name.size() > kMaxFileNameBytes) return false;
  return name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace qor99::store

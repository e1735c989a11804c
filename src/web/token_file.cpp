#include "web/token_file.h"

#include <system_error>

#include "common/encoding.h"
#include "common/format.h"
#include "store/file_io.h"
#include "web/token.h"

namespace qor99::web {
namespace {

// A token file holds a token and a line feed; nothing larger is read.
constexpr size_t kMaxTokenFileSize = 1024;
constexpr mode_t kTokenFileMode = 0600;

bool isToken(std::string_view text) {
  if (text.size() != 2 * kTokenBytes) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The directory and the name of a path ("." for a bare name).
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Result<TokenFromFile> ReadOrCreateTokenFile(const std::string& path) {
  Result<store::FileContents> contents = store::ReadRegularFile(path, kMaxTokenFileSize);
  if (contents) {
    const unsigned mode = contents->permissions.value_or(0);
    if ((mode & 077) != 0) {
      return Fail(Sprintf(
          "token file %s is open to group or others (mode %04o); make it private: chmod 600 %s",
          path.c_str(), mode, path.c_str()));
    }
    std::string_view text = contents->data.View();
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (!isToken(text)) {
      return Fail(Sprintf("token file %s does not hold an access token (64 lower-case hex digits)",
                          path.c_str()));
    }
    return TokenFromFile{SecureString(text), false};
  }
  if (!contents.error().Is(std::errc::no_such_file_or_directory)) {
    return Wrap("cannot read the token file", contents.error());
  }

  Result<SecureString> token = GenerateToken();
  if (!token) return Wrap("failed to generate token", token.error());
  SecureString line = *token;
  line.push_back('\n');
  auto [directory, name] = splitPath(path);
  std::expected<void, store::WriteFailure> written =
      store::ReplaceFileAtomically(directory, name, AsBytes(line), kTokenFileMode);
  if (!written) return Wrap("cannot write the token file", written.error().error);
  return TokenFromFile{std::move(*token), true};
}

}  // namespace qor99::web

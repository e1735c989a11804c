/*
 * Turns text into a ModuleConfig one setting at a time, through a single function that both the
 * file reader and the argument reader call, so both sources meet the same checks. An accepted
 * setting overwrites its field, so the later one wins, and the file must be applied before the
 * arguments that override it. Work stops at the first error, and settings applied before it stay
 * in the config. CheckModuleConfig belongs after both, as url may come from either source.
 */
#include "pam/module_config.h"

#include <charconv>

#include "common/format.h"

namespace qor99::pam {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Lines are split at '\n', so a file with CRLF line ends leaves a '\r' at the tail, and only
  // this loop strips it.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

bool hasBlankOrControl(std::string_view value) {
  for (char c : value) {
    // Where char is signed, the bytes of UTF-8 text are negative and would pass for control
    // characters without this cast.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return true;
  }
  return false;
}

Result<> setPath(std::string& target, std::string_view key, std::string_view value) {
  if (!value.starts_with('/')) {
    return Fail(std::string(key) + " must be an absolute path");
  }
  target = std::string(value);
  return {};
}

Result<std::chrono::seconds> parseTimeout(std::string_view value) {
  int64_t seconds = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The test of end refuses "30s", which from_chars would otherwise read as 30. A number too large
  // for int64_t sets error.
  if (error != std::errc() || end != value.data() + value.size() || seconds < 1 ||
      seconds > kMaxTimeout.count()) {
    return Fail("timeout must be a whole number of seconds from 1 to 3600");
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

Result<> ApplySetting(ModuleConfig& config, std::string_view setting, bool from_file) {
  size_t equals = setting.find('=');
  std::string_view key = setting.substr(0, equals);
  std::string_view value = equals == std::string_view::npos ? "" : setting.substr(equals + 1);
  if (from_file) {
    key = trim(key);
    value = trim(value);
  }
  const std::string name(key.substr(0, 64));  // a key from outside is shown only so far
  // A key added here needs its own branch below as well, or it would fall into the last one and be
  // read as a timeout.
  const bool known = key == "url" || key == "ca_file" || key == "server_id" ||
                     key == "server_addr" || key == "users" || key == "timeout" ||
                     key == "log_file" || key == "config";
  if (!known) return Fail("unknown setting \"" + name + "\"");
  if (equals == std::string_view::npos || value.empty()) {
    return Fail("\"" + name + "\" needs a value (" + name + "=...)");
  }
  if (hasBlankOrControl(value))
    return Fail(name + " must not contain blanks or control characters");
  if (key == "url") {
    config.url = std::string(value);
  } else if (key == "ca_file") {
    return setPath(config.ca_file, key, value);
  } else if (key == "users") {
    return setPath(config.users_file, key, value);
  } else if (key == "log_file") {
    return setPath(config.log_file, key, value);
  } else if (key == "config") {
    if (from_file) return Fail("config= is a module argument, not a setting of the file");
    config.config_file_given = true;
    return setPath(config.config_file, key, value);
  } else if (key == "server_id" || key == "server_addr") {
    if (value.size() > kMaxServerFieldBytes) {
      return Fail(name + " is too long");
    }
    (key == "server_id" ? config.server_id : config.server_addr) = std::string(value);
  } else {  // timeout
    Result<std::chrono::seconds> timeout = parseTimeout(value);
    if (!timeout) return std::unexpected(timeout.error());
    config.timeout = *timeout;
  }
  return {};
}

Result<> ApplyConfigText(ModuleConfig& config, std::string_view text) {
  int number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A last line without '\n' leaves the text empty, which ends the loop. Skipped lines are
    // counted too, so the number in an error matches the file. A '#' counts only at the start of a
    // line: "timeout=30 # x" fails because its value holds blanks.
    text = end == std::string_view::npos ? "" : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (Result<> applied = ApplySetting(config, line, true); !applied) {
      return Wrap(Sprintf("line %d", number), applied.error());
    }
  }
  return {};
}

Result<> ApplyArguments(ModuleConfig& config, std::span<const std::string_view> args) {
  for (std::string_view arg : args) {
    if (Result<> applied = ApplySetting(config, arg); !applied) return applied;
  }
  return {};
}

Result<ServiceURL> CheckModuleConfig(const ModuleConfig& config) {
  if (config.url.empty()) return Fail("url is not set (url=https://...)");
  return ParseServiceURL(config.url);
}

}  // namespace qor99::pam

/*
 * Checks an identity typed as two words and formats it back as text. Set works on local copies and
 * writes both fields after the last check.
 */
#include "cli/identity_flag.h"

#include <vector>

#include "cli/value_syntax.h"
#include "common/format.h"
#include "common/unicode.h"
#include "engine/constants.h"

namespace qor99::cli {

Result<> IdentityFlag::Set(std::string_view text) {
  std::vector<std::string_view> parts = unicode::Fields(text);
  if (parts.size() != 2)
    return Fail("identity must be in format: user <1-999> or device <1000-9999999>");
  // Parsed before the type is looked at, so "robot x" is reported as a bad number and "robot 5" as
  // a bad type.
  Result<int64_t> number = ParseDecimal(parts[1]);
  if (!number) {
    return Fail(Sprintf("invalid identity value: %.*s", static_cast<int>(parts[1].size()),
                        parts[1].data()));
  }
  if (parts[0] == "device") {
    if (*number < engine::kMinDeviceID || *number > engine::kMaxDeviceID) {
      return Fail("device identity must be between 1000 and 9999999");
    }
  } else if (parts[0] == "user") {
    if (*number < engine::kMinUserIndex || *number > engine::kMaxUserIndex)
      return Fail("user identity must be between 1 and 999");
  } else {
    return Fail("identity type must be 'user' or 'device'");
  }
  type.assign(parts[0]);
  value = *number;
  return {};
}

std::string IdentityFlag::String() const {
  // The widths fit the largest accepted numbers, so 42 becomes "user 042" and 12345 becomes
  // "device 0012345".
  if (type == "user") return Sprintf("user %03lld", static_cast<long long>(value));
  return Sprintf("device %07lld", static_cast<long long>(value));
}

}  // namespace qor99::cli

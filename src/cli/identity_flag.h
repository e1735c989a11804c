// The value of the --identity option: a user index or a device ID.
//
// Written as one argument, the type and the number separated by white space:
// "user 2", "device 1000". Users are numbered 1 to 999, devices 1000 to
// 9999999 (the ranges of engine/constants.h). A plain value type; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qor99::cli {

struct IdentityFlag {
  std::string type;   // "user" or "device"; empty while the option was not given
  int64_t value = 0;  // the user index or device ID; 0 while not given

  // Parses "user <1-999>" or "device <1000-9999999>". Errors, in the order
  // they are checked:
  //   "identity must be in format: user <1-999> or device <1000-9999999>"  (not two words)
  //   "invalid identity value: <second word>"                             (not a decimal integer)
  //   "device identity must be between 1000 and 9999999"
  //   "user identity must be between 1 and 999"
  //   "identity type must be 'user' or 'device'"
  // The flag is left unchanged on error.
  Result<> Set(std::string_view text);

  // "user 007" for a user, otherwise "device 0001000" (an unset flag shows as
  // "device 0000000").
  std::string String() const;
};

}  // namespace qor99::cli

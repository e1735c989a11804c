// The --identity value: any text is taken or refused; what is taken is a user
// index or a device ID in range, and its written form reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "cli/identity_flag.h"
#include "engine/constants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace cli = qor99::cli;
  namespace engine = qor99::engine;
  cli::IdentityFlag flag;
  if (!flag.Set(text)) {
    FUZZ_CHECK(flag.type.empty() && flag.value == 0);
    return 0;
  }
  if (flag.type == "user") {
    FUZZ_CHECK(flag.value >= engine::kMinUserIndex && flag.value <= engine::kMaxUserIndex);
  } else {
    FUZZ_CHECK(flag.type == "device");
    FUZZ_CHECK(flag.value >= engine::kMinDeviceID && flag.value <= engine::kMaxDeviceID);
  }
  cli::IdentityFlag again;
  FUZZ_CHECK(again.Set(flag.String()));
  FUZZ_CHECK(again.type == flag.type && again.value == flag.value);
  return 0;
}

// The program's identity and its generation modes.
//
// Fixed values only: what the command line chooses (the generation mode, the
// debug switch) is handed by the entry point to the path it takes, and from
// there to every operation as a parameter; nothing here changes at run time.
#pragma once

#include <string_view>

namespace qor99 {

inline constexpr std::string_view kProgramName = "QOR-99";
inline constexpr std::string_view kVersion = "2.0.0";

// Generation modes.
inline constexpr std::string_view kModeQor99 = "qor99";
inline constexpr std::string_view kModeBip39 = "bip39";

}  // namespace qor99

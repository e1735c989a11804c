// The mapping from local accounts to QOR-99 usernames (/etc/qor99/pam-users):
// one "localuser username" pair a line, separated by blanks, where username
// is a QOR-99 user identity ("firstname.lastname:word1-word2-word3.kavo").
// Blank lines and everything from a "#" on are ignored.
//
// The whole file is checked on every look-up: one malformed line, or a local
// user named twice, refuses the file (and every login with it), since a
// half-understood mapping is no basis for letting anybody in.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qor99::pam {

// Longest QOR-99 username the service accepts, in bytes.
inline constexpr size_t kMaxUsernameBytes = 256;

// The QOR-99 username form: at most 256 bytes, contains ":" and ends with
// ".kavo" (case-sensitive), printable ASCII or UTF-8 without blanks.
bool IsQOR99Username(std::string_view username);

// The username mapped to `local_user`, or nothing when the file does not name
// it. Errors: "line <n>: expected a local user and a QOR-99 username",
// "line <n>: \"<text>\" is not a QOR-99 username
// (firstname.lastname:word1-word2-word3.kavo)", "line <n>: local user
// \"<name>\" is mapped twice".
Result<std::optional<std::string>> FindMappedUsername(std::string_view text,
                                                      std::string_view local_user);

}  // namespace qor99::pam

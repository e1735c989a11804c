// The names of identity files.
//
// Every identity is kept in one file directly inside the store's directory.
// Its name is built from the identity itself, so a name that could reach
// outside that directory (or that the operating system would read as a
// different name) is refused wherever the store builds or accepts one.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "engine/identity.h"

namespace qor99::store {

// Every identity file name ends in this.
inline constexpr std::string_view kIdentityFileSuffix = ".enc.json";

// "server_<server ID>.enc.json" for an identity of type "server";
// "user_<user identity>_<index>.enc.json" for every other one, with each ":"
// and "." of the user identity written as "_". The result is not checked
// (see `IsPlainFileName`).
std::string IdentityFileName(const engine::Identity& identity);

// The longest name a directory entry may have, in bytes.
inline constexpr size_t kMaxFileNameBytes = 255;

// Why a name is refused: the text of every refusal of `IsPlainFileName`.
inline constexpr std::string_view kInvalidFileNameMessage =
    "invalid filename: must be a plain name inside the store directory";

// True when `name` can only mean an entry directly inside a directory: it is
// not empty and not ".", holds no "/", no ".." and no NUL byte (which the
// system would read as the end of the name), and is at most
// `kMaxFileNameBytes` long.
bool IsPlainFileName(std::string_view name);

}  // namespace qor99::store

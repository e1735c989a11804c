// The kinds of failure a sign-in can meet on its way to the service, carried
// as the system code of an `Error` (so that wrapping keeps them), and the one
// line the user is told for each.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace qor99::pam {

enum class Failure {
  kUnreachable = 1,  // no connection, no answer in time, or the transfer broke off
  kUntrusted,        // TLS: the service's certificate does not verify, or the handshake failed
  kBadReply,         // an answer that is not what the service sends
  kRefused,          // the service answered with an error status
};

// An Error with `message` and the kind as its system code.
Error FailureError(Failure kind, std::string message);

// The kind an error carries, if any.
std::optional<Failure> FailureOf(const Error& error);

// What the user is told about a failure of that kind (a fixed text, no
// detail from outside): "the QOR-99 service cannot be reached", "the QOR-99
// service's certificate is not trusted", "the QOR-99 service gave an answer
// that cannot be read", "the QOR-99 service refused the sign-in".
std::string_view FailureText(Failure kind);

}  // namespace qor99::pam

// What an operation of the registry or the token database answers: the HTTP
// status, the JSON body and, when the event is audited, the audit record. The
// web layer sends the body with the status (after writing the audit record)
// and nothing else; the operations themselves neither log nor audit.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace qor99::registry {

// One audit event: type, message and details (see audit::Logger).
struct AuditRecord {
  std::string event;
  std::string message;
  std::string details;

  bool operator==(const AuditRecord&) const = default;
};

struct Outcome {
  int status = 200;
  // The reply value: a record, {"error": message}, or the null literal.
  json::Value body;
  // To be written to the audit log before the reply is sent.
  std::optional<AuditRecord> audit;
  // The body carries key material, a pepper or a mnemonic: send it with the
  // wiping reply and wipe every copy.
  bool secret = false;
};

// {"error": message} with `status`.
inline Outcome ErrorOutcome(int status, std::string message,
                            std::optional<AuditRecord> audit = std::nullopt) {
  json::Value body = json::Value::object();
  body["error"] = std::move(message);
  return Outcome{status, std::move(body), std::move(audit), false};
}

}  // namespace qor99::registry

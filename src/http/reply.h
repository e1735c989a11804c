// Replies: JSON values, the {"error": ...} envelope, plain-text
// errors, and JSON replies that carry secrets.
//
// JSON replies are compact, end with one line feed and follow the program's
// conventions (common/json.h). Writing to a connection the client has closed
// is not an error anyone notices. Functions only touch the given response, so
// they are safe to call from concurrent handlers.
#pragma once

#include <string_view>

#include "common/json.h"
#include "http/message.h"

namespace qor99::http {

inline constexpr const char* kJSONContentType = "application/json";
inline constexpr const char* kPlainTextContentType = "text/plain; charset=utf-8";
inline constexpr const char* kHTMLContentType = "text/html; charset=utf-8";

// Status `status`, "Content-Type: application/json", the value as JSON.
void sendAPIResponse(Response& response, const json::Value& value, int status);

// {"error": message} with the given status.
void SendAPIError(Response& response, std::string_view message, int status);

// A plain-text error: the message and a line feed, "text/plain;
// charset=utf-8" and "X-Content-Type-Options: nosniff" (e.g. "404 page not
// found", "Method not allowed").
void SendPlainTextError(Response& response, std::string_view message, int status);

// A JSON reply whose values include a secret (a mnemonic): the value's texts
// and every copy of the encoded body are wiped, the last one once the reply
// has been sent and dropped. `content_type` is application/json, or text/plain for the
// older reply style.
void SendSecretJSON(Response& response, json::Value value, int status,
                    const char* content_type = kJSONContentType);

}  // namespace qor99::http

/*
 * Fills a Response with status, body and content type; sending is left to others. SendAPIError
 * wraps its message and goes through sendAPIResponse, while SendSecretJSON encodes on its own path
 * so that it can wipe the value and mark the body secret.
 */
#include "http/reply.h"

#include <string>

#include "common/secure.h"

namespace qor99::http {

void sendAPIResponse(Response& response, const json::Value& value, int status) {
  response.status = status;
  response.SetContent(json::Encode(value), kJSONContentType);
}

void SendAPIError(Response& response, std::string_view message, int status) {
  json::Value envelope = json::Value::object();
  envelope["error"] = std::string(message);
  sendAPIResponse(response, envelope, status);
}

void SendPlainTextError(Response& response, std::string_view message, int status) {
  std::string body(message);
  body.push_back('\n');
  response.status = status;
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.SetContent(body, kPlainTextContentType);
}

void SendSecretJSON(Response& response, json::Value value, int status, const char* content_type) {
  SecureString encoded = json::EncodeSecret(value);
  // Must follow the encoding, which still reads these texts.
  json::WipeTexts(value);
  // One copy of exactly the right size, which the response wipes once it has
  // been sent and dropped.
  response.status = status;
  response.SetSecretContent(std::string(encoded.View()), content_type);
}

}  // namespace qor99::http

#include "web/reply.h"

#include <string>

#include "common/secure.h"

namespace qor99::web {
namespace {

void WipeTexts(json::Value& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    SecureWipe(text.data(), text.capacity());
  } else if (value.is_structured()) {
    for (json::Value& item : value) WipeTexts(item);
  }
}

}  // namespace

void sendAPIResponse(Response& response, const json::Value& value, int status) {
  response.status = status;
  response.set_content(json::Encode(value), kJSONContentType);
}

void sendAPIError(Response& response, std::string_view message, int status) {
  json::Value envelope = json::Value::object();
  envelope["error"] = std::string(message);
  sendAPIResponse(response, envelope, status);
}

void sendPlainTextError(Response& response, std::string_view message, int status) {
  std::string body(message);
  body.push_back('\n');
  response.status = status;
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_content(body, kPlainTextContentType);
}

void sendSecretJSON(Response& response, json::Value value, int status, const char* content_type) {
  std::string encoded = json::Marshal(value);
  encoded.push_back('\n');
  // The response wipes its body once it has been sent and dropped.
  WipeTexts(value);
  response.status = status;
  response.set_secret_content(std::move(encoded), content_type);
}

}  // namespace qor99::web

#include "web/reply.h"

#include <memory>
#include <string>

#include "common/secure.h"

namespace qor99::web {
void sendAPIResponse(httplib::Response& response, const json::Value& value, int status) {
  response.status = status;
  response.set_content(json::Encode(value), kJSONContentType);
}

void sendAPIError(httplib::Response& response, std::string_view message, int status) {
  json::Value envelope = json::Value::object();
  envelope["error"] = std::string(message);
  sendAPIResponse(response, envelope, status);
}

void sendPlainTextError(httplib::Response& response, std::string_view message, int status) {
  std::string body(message);
  body.push_back('\n');
  response.status = status;
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_content(body, kPlainTextContentType);
}

void sendSecretJSON(httplib::Response& response, json::Value value, int status,
                    const char* content_type) {
  std::string encoded = json::Marshal(value);
  encoded.push_back('\n');
  // The reply keeps its own wiping copy alive until the response is destroyed,
  // after it has been written.
  auto body = std::make_shared<const SecureString>(encoded);
  SecureWipe(encoded.data(), encoded.capacity());
  json::WipeTexts(value);
  response.status = status;
  response.set_content_provider(body->size(), content_type,
                                [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                  return sink.write(body->data() + offset, length);
                                });
}

}  // namespace qor99::web

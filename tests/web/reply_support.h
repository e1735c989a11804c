// Reading back a response as the client would receive it.
#pragma once

#include <string>

#include "web/handler.h"

namespace qor99::web::testing {

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
  std::string nosniff;
  std::string location;
};

inline Reply Read(Response& response) {
  Reply reply;
  reply.status = response.status;
  reply.content_type = response.GetHeaderValue("Content-Type");
  reply.nosniff = response.GetHeaderValue("X-Content-Type-Options");
  reply.location = response.GetHeaderValue("Location");
  reply.body = response.body;
  return reply;
}

}  // namespace qor99::web::testing

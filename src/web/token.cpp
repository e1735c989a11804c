#include "web/token.h"

#include "common/secure.h"

namespace qor99::web {

std::string TokenCandidate(const HttpRequest& request) {
  std::string candidate = request.get_param_value(kTokenQueryParameter);
  if (candidate.empty()) candidate = request.get_header_value(kTokenHeader);
  return candidate;
}

bool HasValidToken(const HttpRequest& request, std::string_view token) {
  std::string candidate = TokenCandidate(request);
  if (candidate.empty() || token.empty()) return false;
  return ConstantTimeEquals(candidate, token);
}

}  // namespace qor99::web

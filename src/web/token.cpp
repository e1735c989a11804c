#include "web/token.h"

#include "common/secure.h"

namespace qor99::web {

std::string TokenCandidate(const HTTPRequest& request) {
  std::string candidate = request.GetParamValue(kTokenQueryParameter);
  if (candidate.empty()) candidate = request.GetHeaderValue(kTokenHeader);
  return candidate;
}

bool HasValidToken(const HTTPRequest& request, std::string_view token) {
  std::string candidate = TokenCandidate(request);
  if (candidate.empty() || token.empty()) return false;
  return ConstantTimeEquals(candidate, token);
}

}  // namespace qor99::web

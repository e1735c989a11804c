#include "http/router.h"

#include "http/path.h"

namespace qor99::http {

void Router::Handle(std::string pattern, Handler handler) {
  routes_[std::move(pattern)] = std::move(handler);
}

Router::Route Router::Resolve(std::string_view path) const {
  std::string clean = CleanRequestPath(path);
  // "/static" when only the subtree "/static/" exists: send the client to it.
  if (!clean.ends_with('/') && !routes_.contains(clean) && routes_.contains(clean + "/")) {
    return Route{.redirect = clean + "/"};
  }
  if (clean != path) return Route{.redirect = clean};

  if (auto exact = routes_.find(path); exact != routes_.end())
    return Route{.handler = &exact->second, .redirect = {}, .pattern = exact->first};
  // The longest subtree pattern that is a prefix of the path.
  const Handler* best = nullptr;
  std::string_view best_pattern;
  for (const auto& [pattern, handler] : routes_) {
    if (pattern.ends_with('/') && path.starts_with(pattern) &&
        pattern.size() > best_pattern.size()) {
      best = &handler;
      best_pattern = pattern;
    }
  }
  return Route{.handler = best, .redirect = {}, .pattern = best_pattern};
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> patterns;
  for (const auto& [pattern, handler] : routes_) patterns.push_back(pattern);
  return patterns;
}

}  // namespace qor99::http

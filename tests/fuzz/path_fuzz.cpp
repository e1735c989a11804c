// The router's path cleaning and resolution: any request path is cleaned to
// a rooted path without empty, "." or ".." segments, cleaning is stable, and
// resolution either finds a handler for a clean path or redirects to a path
// that resolves without a further redirect of the same kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "http/path.h"
#include "http/router.h"

namespace {

bool HasBadSegment(std::string_view path) {
  return path.find("//") != std::string_view::npos || path.find("/./") != std::string_view::npos ||
         path.find("/../") != std::string_view::npos || path.ends_with("/.") ||
         path.ends_with("/..");
}

const qor99::http::Router& ServiceRoutes() {
  static const qor99::http::Router* router = [] {
    auto* routes = new qor99::http::Router;
    // The handlers are never called; a generic lambda fits any handler type.
    for (const char* pattern : {"/", "/health", "/static/", "/verify/", "/api/generate",
                                "/api/identity", "/api/identity/register", "/register-server"}) {
      routes->Handle(pattern, [](const auto&, auto&) {});
    }
    return routes;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  namespace http = qor99::http;

  std::string lexical = http::LexicalClean(path);
  FUZZ_CHECK(http::LexicalClean(lexical) == lexical);
  FUZZ_CHECK(!lexical.empty());

  std::string clean = http::CleanRequestPath(path);
  FUZZ_CHECK(clean.starts_with('/'));
  FUZZ_CHECK(!HasBadSegment(clean));
  FUZZ_CHECK(http::CleanRequestPath(clean) == clean);

  http::Router::Route route = ServiceRoutes().Resolve(path);
  if (route.handler != nullptr) {
    // Handlers only ever see clean paths.
    FUZZ_CHECK(route.redirect.empty());
    FUZZ_CHECK(clean == path);
  } else if (!route.redirect.empty()) {
    FUZZ_CHECK(route.redirect.starts_with('/'));
    FUZZ_CHECK(!HasBadSegment(route.redirect));
    // At most one more redirect (to a subtree's slash form), then a handler.
    http::Router::Route next = ServiceRoutes().Resolve(route.redirect);
    if (!next.redirect.empty()) {
      FUZZ_CHECK(next.redirect == route.redirect + "/");
      next = ServiceRoutes().Resolve(next.redirect);
    }
    FUZZ_CHECK(next.redirect.empty() && next.handler != nullptr);
  }
  return 0;
}

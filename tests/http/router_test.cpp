#include "http/router.h"

#include <gtest/gtest.h>

#include <string>

namespace qor99::http {
namespace {

// A router whose handlers write their own pattern into the response body.
Router NamedRouter() {
  Router router;
  for (const char* pattern :
       {"/", "/health", "/api/generate", "/static/", "/verify/", "/static/deep/"}) {
    router.Handle(pattern,
                  [pattern](const Request&, Response& response) { response.body = pattern; });
  }
  return router;
}

std::string Outcome(const Router& router, std::string_view path) {
  Router::Route route = router.Resolve(path);
  if (!route.redirect.empty()) return "301 " + route.redirect;
  if (route.handler == nullptr) return "none";
  HTTPRequest http;
  Response response;
  (*route.handler)(Request{http, {}}, response);
  return response.body;
}

TEST(Router, MatchesExactPathsSubtreesAndRedirectsUncleanPaths) {
  const Router router = NamedRouter();
  struct Case {
    const char* path;
    const char* outcome;
  };
  const Case cases[] = {
      // Exact patterns match only themselves; everything else reaches "/".
      {"/", "/"},
      {"/health", "/health"},
      {"/health/", "/"},
      {"/api/generate", "/api/generate"},
      {"/api/generate/x", "/"},
      {"/index.html", "/"},
      {"/x", "/"},
      // Subtrees match themselves and everything below; the longest wins.
      {"/static/", "/static/"},
      {"/static/qor.css", "/static/"},
      {"/static/a/b/c.js", "/static/"},
      {"/static/deep/x", "/static/deep/"},
      {"/verify/0123abcd", "/verify/"},
      // A subtree named without its slash is redirected to it.
      {"/static", "301 /static/"},
      {"/verify", "301 /verify/"},
      {"/static/deep", "301 /static/deep/"},
      // Unclean paths are redirected to their clean form.
      {"//health", "301 /health"},
      {"/static/./qor.css", "301 /static/qor.css"},
      {"/static/../health", "301 /health"},
      {"/static/x/..", "301 /static/"},  // cleaned, then given its slash, in one step
      {"/static/x/../", "301 /static/"},
      {"/a/../static", "301 /static/"},
      {"/api//generate", "301 /api/generate"},
      {"/..", "301 /"},
      {"", "301 /"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(router, c.path), c.outcome) << '"' << c.path << '"';
}

TEST(Router, WithoutACatchAllUnknownPathsMatchNothing) {
  Router router;
  router.Handle("/health", [](const Request&, Response&) {});
  EXPECT_EQ(Outcome(router, "/other"), "none");
  EXPECT_EQ(Outcome(router, "/health/"), "none");
}

TEST(Router, AnExactPatternBeatsTheSlashRedirect) {
  Router router;
  router.Handle("/static", [](const Request&, Response& r) { r.body = "exact"; });
  router.Handle("/static/", [](const Request&, Response& r) { r.body = "subtree"; });
  EXPECT_EQ(Outcome(router, "/static"), "exact");
  EXPECT_EQ(Outcome(router, "/static/x"), "subtree");
  EXPECT_EQ((std::vector<std::string>{"/static", "/static/"}), router.Patterns());
}

}  // namespace
}  // namespace qor99::http

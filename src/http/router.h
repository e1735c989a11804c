// A route table.
//
// A pattern without a trailing "/" ("/api/generate") matches only that exact
// path; a pattern ending in "/" ("/static/") matches it and every path below
// it, the longest such pattern winning ("/" catches everything else). Before
// matching, a path that is not clean ("." or ".." segments, repeated slashes)
// is answered with a permanent redirect to its clean form, and a path that
// names a subtree without its slash ("/static") with a redirect to the form
// with the slash, unless the path is itself registered.
//
// Thread safety: register every route before the first request; afterwards
// the router is read-only and `Resolve` may run on any number of threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace qor99::http {

class Router {
 public:
  // The outcome of looking up a path: a handler, a redirect, or neither.
  struct Route {
    const Handler* handler = nullptr;  // the matching handler, when there is one
    std::string redirect;              // otherwise, when non-empty: the path to redirect to (301)
    // The matching pattern (the router's own text, valid as long as the router).
    std::string_view pattern = {};
  };

  // Registers `handler` for `pattern` (which starts with "/"); registering a
  // pattern again replaces its handler.
  void Handle(std::string pattern, Handler handler);

  // Looks up a request path (URL-decoded, without the query).
  Route Resolve(std::string_view path) const;

  // The registered patterns, in ascending order.
  std::vector<std::string> Patterns() const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace qor99::http

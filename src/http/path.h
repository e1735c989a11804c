// URL path cleaning for the router.
//
// A request path is clean when it starts with "/", has no empty, "." or ".."
// segments, and ends in "/" only if it names a subtree. The router answers an
// unclean path with a permanent redirect to its clean form instead of serving
// it, so handlers only ever see clean paths and a file name taken from a path
// cannot climb out of its directory. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qor99::http {

// The shortest path equivalent to `path` by purely lexical processing: repeated
// slashes become one, "." segments go, ".." removes the segment before it (or
// goes, at the root). A trailing slash is dropped except for "/" itself; an
// empty result is ".". For example "a//b/./c/.." gives "a/b".
std::string LexicalClean(std::string_view path);

// The canonical form of a request path: rooted at "/", lexically cleaned, and
// keeping its trailing slash when it had one. "" gives "/", "/a/../b/" gives
// "/b/", "//x" gives "/x".
std::string CleanRequestPath(std::string_view path);

}  // namespace qor99::http

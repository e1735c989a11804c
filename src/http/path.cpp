/*
 * Cleans URL paths purely as text. LexicalClean splits at slashes and keeps a stack of segments
 * from which ".." pops; CleanRequestPath roots the path first, so ".." cannot climb above "/", and
 * then puts back the trailing slash that LexicalClean drops.
 */
#include "http/path.h"

#include <vector>

namespace qor99::http {

std::string LexicalClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." that was kept is not popped by the next one, so "../../a" stays as it is.
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(segment);  // a relative path may climb; a rooted one stops at "/"
      }
      continue;
    }
    segments.push_back(segment);
  }
  std::string clean = rooted ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) clean.push_back('/');
    clean.append(segments[i]);
  }
  if (clean.empty()) return ".";
  return clean;
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') rooted.push_back('/');
  rooted.append(path);
  std::string clean = LexicalClean(rooted);
  // The root already ends in a slash; adding another would give "//".
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

}  // namespace qor99::http
